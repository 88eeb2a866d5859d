// PEI module of the tests, packaged to wait for BOARD_INFO_PPI like any other
// consumer of the platform: it locates the PPI, makes the emulated q35 machine
// answer where the board module looks (PCI Express window at 0xE0000000, an
// ivshmem device as the PCH private configuration space), calls both PPI
// functions, reports key=value lines on the debug console and ends QEMU.
#include "../app/platform.h"
#include "board/guids.h"
#include "board/pci_address.h"
#include "hal/hal.h"
#include "pei/board_info_ppi.h"

namespace {

// PCIEXBAR: base 0xE0000000, 256 MiB, enabled.
constexpr UINT32 PCIEXBAR_BOARD = PCIE_ECAM_BASE | 1u;

// 00:1F.0 vendor and device through the moved window.
constexpr UINTN WINDOW_LPC_ID = PciEcamAddress(PCI_CFG_ADDRESS(0, 31, 0, PCI_ID_OFFSET));

// isa-debug-exit: a write ends QEMU at once.
constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;

constexpr UINT32 UNTOUCHED32 = 0xDEADBEEF;
constexpr UINT8 UNTOUCHED8 = 0xEE;

[[noreturn]] void EndQemu() {
  IoWrite8(DEBUG_EXIT_PORT, 0);
  for (;;) CpuPause();
}

// Broken boots for the runner's own tests.
void FollowOrders() {
  char Orders[64];
  if (!FwCfgReadFile("opt/board/pei", Orders, sizeof(Orders))) return;
  ReportText("orders", Orders);
  if (TextEqual(Orders, "run=hang")) {
    ReportHex("hanging", 1);
    for (;;) CpuPause();
  }
  if (TextEqual(Orders, "run=fault")) {
    ReportHex("faulting", 1);
    __builtin_trap();
  }
  if (TextEqual(Orders, "run=silent")) EndQemu();
}

struct SavedDevice {
  UINT32 PciExBar;
  UINT32 Command, Bar2Low, Bar2High;
  bool Ivshmem;
};

void BoardWindowOpen(SavedDevice &Saved) {
  Saved.PciExBar = LegacyPciRead32(0, 0, 0, MCH_PCIEXBAR);
  ReportHex("pciexbar.before", Saved.PciExBar);
  LegacyPciWrite32(0, 0, 0, MCH_PCIEXBAR, PCIEXBAR_BOARD);
  ReportHex("window.lpc_id", MmioRead32(WINDOW_LPC_ID));

  UINT32 Id = LegacyPciRead32(0, PCR_IVSHMEM_DEVICE, 0, 0);
  ReportHex("ivshmem.id", Id);
  if (Id != IVSHMEM_ID) return;
  Saved.Command = LegacyPciRead32(0, PCR_IVSHMEM_DEVICE, 0, PCI_COMMAND_OFFSET) & 0xFFFF;
  Saved.Bar2Low = LegacyPciRead32(0, PCR_IVSHMEM_DEVICE, 0, IVSHMEM_BAR2);
  Saved.Bar2High = LegacyPciRead32(0, PCR_IVSHMEM_DEVICE, 0, IVSHMEM_BAR2 + 4);
  Saved.Ivshmem = PlaceIvshmem(PCR_IVSHMEM_DEVICE, PCR_WINDOW_BASE);
}

// The rest of the boot finds the machine as the platform left it.
void BoardWindowClose(const SavedDevice &Saved) {
  if (Saved.Ivshmem) {
    LegacyPciWrite32(0, PCR_IVSHMEM_DEVICE, 0, PCI_COMMAND_OFFSET, Saved.Command & ~PCI_COMMAND_MEMORY_SPACE);
    LegacyPciWrite32(0, PCR_IVSHMEM_DEVICE, 0, IVSHMEM_BAR2, Saved.Bar2Low);
    LegacyPciWrite32(0, PCR_IVSHMEM_DEVICE, 0, IVSHMEM_BAR2 + 4, Saved.Bar2High);
    LegacyPciWrite32(0, PCR_IVSHMEM_DEVICE, 0, PCI_COMMAND_OFFSET, Saved.Command);
  }
  LegacyPciWrite32(0, 0, 0, MCH_PCIEXBAR, Saved.PciExBar);
}

void CallBoardInfo(const BOARD_INFO_PPI *Ppi) {
  SavedDevice Saved = {};
  BoardWindowOpen(Saved);
  if (Ppi->GetBoardValue) {
    UINT32 Value = UNTOUCHED32;
    UINT8 Flag = UNTOUCHED8;
    // Leading arguments the function must not read.
    EFI_STATUS Status = Ppi->GetBoardValue(0x5A5A5A5A, 0xA5A5A5A5, &Value, &Flag);
    ReportHex("board_value.status", Status);
    ReportHex("board_value.value", Value);
    ReportHex("board_value.flag", Flag);
  }
  if (Ppi->GetVariantStrap) ReportHex("strap", Ppi->GetVariantStrap());
  BoardWindowClose(Saved);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI QemuPeiProbeEntry(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  ConsoleWrite("\n");
  ReportHex("probe.entry", (UINTN)&QemuPeiProbeEntry);
  // Temporary RAM before memory is installed, permanent memory after.
  volatile UINT32 StackMark = 0;
  ReportHex("probe.stack", (UINTN)&StackMark);
  FollowOrders();

  // At this point the board module has run: the core dispatched this file on
  // its PPI alone.
  VOID *Variable = NULL;
  ReportHex("variable_ppi.locate",
            (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL,
                                      &Variable));

  EFI_PEI_PPI_DESCRIPTOR *Descriptor = NULL;
  VOID *Found = NULL;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &gBoardInfoPpiGuid, 0, &Descriptor, &Found);
  ReportHex("ppi.locate", Status);
  auto *Ppi = (const BOARD_INFO_PPI *)Found;
  if (!EFI_ERROR(Status) && Descriptor && Ppi) {
    ReportHex("ppi.flags", Descriptor->Flags);
    ReportHex("ppi.same_record", Descriptor->Ppi == Found);
    ReportHex("ppi.reserved0", Ppi->Reserved0);
    ReportHex("ppi.reserved1", Ppi->Reserved1);
    ReportHex("ppi.get_board_value", (UINTN)Ppi->GetBoardValue);
    ReportHex("ppi.get_variant_strap", (UINTN)Ppi->GetVariantStrap);
    CallBoardInfo(Ppi);
  }
  ReportHex("done", 1);
  EndQemu();
}
