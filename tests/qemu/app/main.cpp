// Test application booted by OVMF: sets up the board the drivers expect, runs
// the scenario that the runner put into fw_cfg, reports what it saw as
// key=value lines on the debug console and switches the machine off.
#include "board.h"
#include "board/guids.h"
#include "board/pci_address.h"
#include "board/setup_config.h"
#include "drivers.h"
#include "hal/hal.h"
#include "platform.h"
#include "stand_ins.h"
#include "uefi/smbios.h"
#include "uefi_app.h"

namespace {

EFI_BOOT_SERVICES *gBs;
EFI_RUNTIME_SERVICES *gRt;
EFI_SMBIOS_PROTOCOL *gSmbios;
char gScenario[256];

constexpr const CHAR16 *SETUP_ITEM_DXE_FILE = u"\\SetupItemDxe.efi";
constexpr const CHAR16 *BOARD_INIT_DXE_FILE = u"\\BoardInitDxe.efi";

constexpr UINT32 SETUP_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Root port 00:1C.6; OVMF leaves its bus numbers to the driver.
constexpr UINT32 ROOT_PORT_DEVICE = 0x1C, ROOT_PORT_FUNCTION = 6;
constexpr UINT32 PCI_BUS_NUMBERS = 0x18;

// ---- scenario options: "key=value" words separated by spaces

bool Option(const char *Key, char *Value, UINTN Capacity) {
  UINTN KeyLength = TextLength(Key);
  for (const char *P = gScenario; *P;) {
    while (*P == ' ') P++;
    const char *Word = P;
    while (*P && *P != ' ') P++;
    bool Match = (UINTN)(P - Word) > KeyLength && Word[KeyLength] == '=';
    for (UINTN I = 0; Match && I < KeyLength; I++) Match = Word[I] == Key[I];
    if (!Match) continue;
    UINTN N = 0;
    for (const char *V = Word + KeyLength + 1; V < P && N + 1 < Capacity; V++) Value[N++] = *V;
    Value[N] = 0;
    return true;
  }
  return false;
}

bool OptionIs(const char *Key, const char *Expected) {
  char Value[64];
  return Option(Key, Value, sizeof(Value)) && TextEqual(Value, Expected);
}

// Parses hexadecimal numbers separated by commas; returns how many.
UINTN ParseHexList(const char *Text, UINT64 *Values, UINTN Capacity) {
  UINTN Count = 0;
  while (*Text && Count < Capacity) {
    UINT64 V = 0;
    for (; *Text && *Text != ','; Text++) {
      char C = *Text;
      V = V << 4 | (UINT64)(C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10);
    }
    Values[Count++] = V;
    if (*Text == ',') Text++;
  }
  return Count;
}

StartupWait WaitOption() {
  if (OptionIs("wait", "skiphob")) return StartupWait::SkipHob;
  if (OptionIs("wait", "none")) return StartupWait::None;
  return StartupWait::Timer;
}

// ---- SMBIOS views through OVMF's own protocol

const char *SmbiosString(const EFI_SMBIOS_TABLE_HEADER *Record, UINTN Number) {
  if (Number == 0) return NULL;
  const char *S = (const char *)Record + Record->Length;
  for (UINTN I = 1; I < Number; I++) {
    if (!*S) return NULL;
    while (*S) S++;
    S++;
  }
  return *S ? S : NULL;
}

EFI_SMBIOS_TABLE_HEADER *FirstRecord(EFI_SMBIOS_TYPE Type) {
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = NULL;
  if (EFI_ERROR(gSmbios->GetNext(gSmbios, &Handle, &Type, &Record, NULL))) return NULL;
  return Record;
}

// Byte 5 of types 1 and 2 numbers the product string.
constexpr UINTN SMBIOS_PRODUCT_FIELD = 5;

const char *ProductString(EFI_SMBIOS_TYPE Type) {
  EFI_SMBIOS_TABLE_HEADER *Record = FirstRecord(Type);
  return Record ? SmbiosString(Record, ((const UINT8 *)Record)[SMBIOS_PRODUCT_FIELD]) : NULL;
}

void ReportProducts(const char *Stage) {
  for (EFI_SMBIOS_TYPE Type = 1; Type <= 2; Type++) {
    TextBuffer Key;
    Key.Add("smbios.type").Dec(Type).Add(".product.").Add(Stage);
    const char *Product = ProductString(Type);
    ReportText(Key.Get(), Product ? Product : "(none)");
  }
}

void ReportHandles(EFI_SMBIOS_TYPE Type, const char *Stage) {
  TextBuffer Key, Value;
  Key.Add("smbios.type").Dec(Type).Add(".handles.").Add(Stage);
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = NULL;
  while (!EFI_ERROR(gSmbios->GetNext(gSmbios, &Handle, &Type, &Record, NULL))) {
    if (!Value.Empty()) Value.Char(',');
    Value.Hex(Record->Handle);
  }
  ReportText(Key.Get(), Value.Get());
}

// Puts a product string back the way QEMU delivered it.
void RestoreProduct(EFI_SMBIOS_TYPE Type, const char *Original) {
  EFI_SMBIOS_TABLE_HEADER *Record = FirstRecord(Type);
  const char *Current = ProductString(Type);
  if (!Record || !Current || TextEqual(Current, Original)) return;
  EFI_SMBIOS_HANDLE Handle = Record->Handle;
  UINTN Number = ((const UINT8 *)Record)[SMBIOS_PRODUCT_FIELD];
  gSmbios->UpdateString(gSmbios, &Handle, &Number, (CHAR8 *)Original);
}

EFI_STATUS InstallSmbiosAgain() {
  EFI_HANDLE Handle = NULL;
  EFI_GUID Guid = gEfiSmbiosProtocolGuid;
  return gBs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, gSmbios);
}

// ---- the Setup variable

UINT8 gSetup[SETUP_CONFIG_SIZE];
const UINTN kSetupOffsets[] = {SETUP_SWAP_OPTION_A, SETUP_SWAP_OPTION_B,
                               SETUP_ROOT_PORT_DEVICE_OPTION};

UINT8 SetupPattern(UINTN Offset) { return (UINT8)(Offset * 7 + 3); }

bool IsWatchedSetupByte(UINTN Offset) {
  for (UINTN W : kSetupOffsets)
    if (W == Offset) return true;
  return false;
}

void WriteSetup(const UINT64 *Values) {
  for (UINTN I = 0; I < SETUP_CONFIG_SIZE; I++) gSetup[I] = SetupPattern(I);
  for (UINTN I = 0; I < 3; I++) gSetup[kSetupOffsets[I]] = (UINT8)Values[I];
  EFI_GUID Guid = gSetupVariableGuid;
  ReportHex("setup.write", gRt->SetVariable((CHAR16 *)kSetupVariableName, &Guid,
                                            SETUP_ATTRIBUTES, SETUP_CONFIG_SIZE, gSetup));
}

void ReportSetup(const char *Stage) {
  TextBuffer K;
  auto Key = [&](const char *Name) {
    K.Clear();
    return K.Add("setup.").Add(Stage).Add(".").Add(Name).Get();
  };
  EFI_GUID Guid = gSetupVariableGuid;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(gSetup);
  for (UINT8 &B : gSetup) B = 0;
  EFI_STATUS Status =
      gRt->GetVariable((CHAR16 *)kSetupVariableName, &Guid, &Attributes, &Size, gSetup);
  ReportHex(Key("status"), Status);
  if (EFI_ERROR(Status)) return;
  ReportHex(Key("size"), Size);
  ReportHex(Key("attributes"), Attributes);
  ReportHex(Key("b9a"), gSetup[SETUP_SWAP_OPTION_A]);
  ReportHex(Key("d32"), gSetup[SETUP_SWAP_OPTION_B]);
  ReportHex(Key("124f"), gSetup[SETUP_ROOT_PORT_DEVICE_OPTION]);
  UINTN Changed = 0;
  for (UINTN I = 0; I < SETUP_CONFIG_SIZE; I++)
    if (!IsWatchedSetupByte(I) && gSetup[I] != SetupPattern(I)) Changed++;
  ReportDec(Key("others_changed"), Changed);
}

// ---- ready-to-boot

VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}

void SignalReadyToBoot() {
  EFI_EVENT Event = NULL;
  EFI_GUID Group = gEfiEventReadyToBootGuid;
  if (EFI_ERROR(gBs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreEvent, NULL, &Group,
                                   &Event)))
    return;
  gBs->SignalEvent(Event);
  gBs->CloseEvent(Event);
}

// ---- onboard LAN protocol

typedef EFI_STATUS(EFIAPI *LAN_MAC_GET)(UINT8 *Buffer1, UINT8 *List2);
typedef BOOLEAN(EFIAPI *LAN_MAC_FALSE)(UINTN, UINTN, UINTN);

void CheckLanProtocol(EFI_HANDLE DriverImage, bool CallGet) {
  EFI_GUID Guid = gOnboardLanMacProtocolGuid;
  VOID **Members = NULL;
  ReportHex("lan.locate", gBs->LocateProtocol(&Guid, NULL, (VOID **)&Members));
  VOID *OnImage = NULL;
  ReportHex("lan.on_driver_image", gBs->HandleProtocol(DriverImage, &Guid, &OnImage));
  if (!Members) return;
  ReportHex("lan.member1", (UINTN)Members[1]);
  ReportHex("lan.member0", ((LAN_MAC_FALSE)Members[0])(0x11, 0x22, 0x33));
  ReportHex("lan.member3", ((LAN_MAC_FALSE)Members[3])(0x11, 0x22, 0x33));
  if (!CallGet) return;
  // Counts left over from an earlier call must not survive.
  UINT8 Buffer1[16], List2[16];
  for (UINTN I = 0; I < 16; I++) {
    Buffer1[I] = 0xEE;
    List2[I] = 0xDD;
  }
  Buffer1[3] = 5;
  List2[0] = 7;
  ReportHex("lan.get", ((LAN_MAC_GET)Members[2])(Buffer1, List2));
  ReportBytes("lan.buffer1", Buffer1, sizeof(Buffer1));
  ReportBytes("lan.list2", List2, sizeof(List2));
  ReportDec("lan.pcd_reads", PcdLanTokenReads());
}

// ---- scenarios

void RunSetupItem() {
  // Installed before the driver starts: it must not be acted on.
  ReportHex("setup_item.install0", InstallSetupItemStandIn());
  DriverStart Start = StartDriver(SETUP_ITEM_DXE_FILE, WaitOption(), "setup_item");
  if (EFI_ERROR(Start.StartStatus)) return;
  ReportDec("setup_item.calls.after_start", SetupItemCalls().Count);
  ReportHex("setup_item.install1", InstallSetupItemStandIn());
  const SetupItemLog &Log = SetupItemCalls();
  ReportDec("setup_item.calls.after_install1", Log.Count);
  TextBuffer Items, Names;
  bool SamePointer = true;
  for (UINTN I = 0; I < Log.Count && I < 32; I++) {
    if (I) {
      Items.Char(',');
      Names.Char(',');
    }
    Items.Hex(Log.Calls[I].Item);
    Names.Add(Log.Calls[I].NameText);
    SamePointer = SamePointer && Log.Calls[I].Name == Log.Calls[0].Name;
  }
  ReportText("setup_item.items", Items.Get());
  ReportText("setup_item.names", Names.Get());
  ReportDec("setup_item.same_name_pointer", SamePointer);
  ReportHex("setup_item.install2", InstallSetupItemStandIn());
  ReportDec("setup_item.calls.after_install2", SetupItemCalls().Count);
}

void RunStartup() {
  struct Mode {
    StartupWait Wait;
    const char *Name;
  };
  const Mode Modes[] = {{StartupWait::Timer, "timer"},
                        {StartupWait::SkipHob, "skiphob"},
                        {StartupWait::None, "none"}};
  struct Driver {
    const CHAR16 *File;
    const char *Name;
  };
  const Driver Drivers[] = {{SETUP_ITEM_DXE_FILE, "setup_item"},
                            {BOARD_INIT_DXE_FILE, "board"}};
  for (const Driver &D : Drivers)
    for (const Mode &M : Modes) {
      TextBuffer Prefix;
      Prefix.Add("startup.").Add(D.Name).Add(".").Add(M.Name);
      StartDriver(D.File, M.Wait, Prefix.Get());
    }
}

void RunBoard() {
  char Value[128];
  UINT64 Numbers[4];
  if (Option("setup", Value, sizeof(Value)) && ParseHexList(Value, Numbers, 4) == 3)
    WriteSetup(Numbers);
  ReportSetup("before");
  bool Lan = Option("pcd", Value, sizeof(Value)) && ParseHexList(Value, Numbers, 4) == 2;
  if (Lan) ReportHex("pcd.install", InstallPcdStandIn((UINT32)Numbers[0], (UINT32)Numbers[1]));

  char Product1[64] = {}, Product2[64] = {};
  for (EFI_SMBIOS_TYPE Type = 1; Type <= 2; Type++) {
    const char *P = ProductString(Type);
    char *Copy = Type == 1 ? Product1 : Product2;
    for (UINTN I = 0; P && P[I] && I + 1 < sizeof(Product1); I++) Copy[I] = P[I];
  }
  ReportProducts("before");
  ReportHandles(41, "before");
  ReportHandles(8, "before");

  DriverStart Start = StartDriver(BOARD_INIT_DXE_FILE, WaitOption(), "board");
  // A failed start unloads the image: its notifications must not be triggered.
  if (EFI_ERROR(Start.LoadStatus) || EFI_ERROR(Start.StartStatus)) return;

  ReportSetup("after");
  ReportHex("rootport.bus_numbers",
            LegacyPciRead32(0, ROOT_PORT_DEVICE, ROOT_PORT_FUNCTION, PCI_BUS_NUMBERS));
  ReportHex("rootport.command",
            LegacyPciRead32(0, ROOT_PORT_DEVICE, ROOT_PORT_FUNCTION, 4) & 0xFF);
  CheckLanProtocol(Start.Image, Lan);

  ReportHex("smbios.install1", InstallSmbiosAgain());
  ReportProducts("after_install1");
  RestoreProduct(1, Product1);
  RestoreProduct(2, Product2);
  ReportHex("smbios.install2", InstallSmbiosAgain());
  ReportProducts("after_install2");

  WatchFreePool(true);
  ReportHex("edit.install1", InstallSmbiosEditStandIn());
  WatchFreePool(false);
  const EditLog &Edit = SmbiosEditCalls();
  TextBuffer Calls;
  for (UINTN I = 0; I < Edit.Count && I < 32; I++) {
    const EditCall &C = Edit.Calls[I];
    if (I) Calls.Char(' ');
    Calls.Char(C.Kind).Char('(').Hex(C.A);
    if (C.Kind == 'g') Calls.Char(',').Hex(C.B);
    Calls.Add(")=").Hex(C.Result);
  }
  ReportText("edit.calls", Calls.Get());
  ReportDec("edit.copies", Edit.Copies);
  ReportDec("edit.copies_freed", Edit.CopiesFreed);
  ReportHandles(41, "after");
  ReportHandles(8, "after");
  ReportHex("edit.install2", InstallSmbiosEditStandIn());
  ReportDec("edit.calls.after_install2", SmbiosEditCalls().Count);

  UINT8 *Flags = FlagsRecord();
  const UINT8 Initial[FLAGS_RECORD_SIZE] = {0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0x11, 0x22};
  for (UINTN I = 0; I < FLAGS_RECORD_SIZE; I++) Flags[I] = Initial[I];
  ReportHex("flags.install", InstallFlagsStandIn());
  SignalReadyToBoot();
  ReportBytes("flags.after_signal1", Flags, FLAGS_RECORD_SIZE);
  for (UINTN I = 0; I < FLAGS_RECORD_SIZE; I++) Flags[I] = Initial[I];
  SignalReadyToBoot();
  ReportBytes("flags.after_signal2", Flags, FLAGS_RECORD_SIZE);
  // Bus numbers as the ready-to-boot test left them.
  ReportHex("rootport.bus_numbers.end",
            LegacyPciRead32(0, ROOT_PORT_DEVICE, ROOT_PORT_FUNCTION, PCI_BUS_NUMBERS));
  if (Lan) RemovePcdStandIn();
}

// The board's fixed addresses, as every scenario leaves them to the drivers.
void ReportBoard() {
  ReportHex("board.window_lpc_id", MmioRead32(PciEcamAddress(PCI_CFG_ADDRESS(0, 31, 0, 0))));
  ReportHex("board.pcr_placed", PlaceIvshmem(PCR_IVSHMEM_DEVICE, PCR_WINDOW_BASE));
  ReportHex("board.lan_placed", PlaceIvshmem(LAN_IVSHMEM_DEVICE, LAN_WINDOW_BASE));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI QemuProbeEntry(EFI_HANDLE ImageHandle,
                                            EFI_SYSTEM_TABLE *SystemTable) {
  gBs = SystemTable->BootServices;
  gRt = SystemTable->RuntimeServices;
  if (!FwCfgReadFile("opt/board/scenario", gScenario, sizeof(gScenario))) gScenario[0] = 0;
  ReportText("scenario", gScenario);
  EFI_GUID SmbiosGuid = gEfiSmbiosProtocolGuid;
  ReportHex("smbios.locate", gBs->LocateProtocol(&SmbiosGuid, NULL, (VOID **)&gSmbios));
  DriversInit(ImageHandle, SystemTable);
  StandInsInit(gBs, gSmbios);

  BoardWindowOpen();
  ReportBoard();
  if (OptionIs("run", "setup_item")) RunSetupItem();
  if (OptionIs("run", "startup")) RunStartup();
  if (OptionIs("run", "board") && gSmbios) RunBoard();
  if (OptionIs("run", "hang")) {
    ReportText("hanging", "1");
    for (;;) CpuPause();
  }
  if (OptionIs("run", "silent")) gRt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  if (OptionIs("run", "fault")) {
    ReportText("faulting", "1");
    *(volatile UINT64 *)0x8000000000000000ull = 1;
  }
  BoardWindowClose();

  ReportText("done", "1");
  gRt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}
