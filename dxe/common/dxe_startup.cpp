// DXE start-up shared by both DXE drivers; each driver links its own copy.
#include "dxe/common/dxe_startup.h"

#include "board/guids.h"
#include "hal/hal.h"

EFI_SYSTEM_TABLE *gSystemTable;
EFI_BOOT_SERVICES *gBootServices;
#if defined(BOARD_MODULE_BOARD_DXE)
EFI_RUNTIME_SERVICES *gRuntimeServices;
#endif
VOID *gHobList;

namespace {

// The PM timer counts at 3.579545 MHz: 364 ticks are about 101.7 us.
constexpr UINT32 STARTUP_WAIT_TICKS = 364;
constexpr UINT32 PM_TIMER_COUNT_MASK = 0xFFFFFF;
// Bit 23 of (Start + ticks - 1 - Now) turns on once Now has passed the target,
// and stays on for half the 24-bit period.
constexpr UINT32 PM_TIMER_TARGET_PASSED = 1u << 23;
// A live timer ends the wait after a few hundred reads; a stuck or absent one
// (all ones) never does. At 0.5-1.3 us per port read this caps the wait near 1 s.
constexpr UINT32 STARTUP_WAIT_MAX_TIMER_READS = 1000000;

// GUIDs compared as two 64-bit words, as they lie in memory.
bool GuidMatches(const void *Candidate, const EFI_GUID &Guid) {
  UINT64 A[2];
  UINT64 B[2];
  __builtin_memcpy(A, Candidate, sizeof A);
  __builtin_memcpy(B, &Guid, sizeof B);
  return A[0] == B[0] && A[1] == B[1];
}

}  // namespace

void DxeDriverStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gSystemTable = SystemTable;
  gBootServices = SystemTable->BootServices;
#if defined(BOARD_MODULE_BOARD_DXE)
  gRuntimeServices = SystemTable->RuntimeServices;
#endif
  GetCachedHobList();
  if (FindStartupWaitSkipHob() == NULL) StartupPmTimerWait();
}

VOID *GetCachedHobList() {
  if (gHobList != NULL) return gHobList;
  const EFI_CONFIGURATION_TABLE *Table = gSystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < gSystemTable->NumberOfTableEntries; Index++) {
    if (GuidMatches(&Table[Index].VendorGuid, gEfiHobListGuid)) {
      gHobList = Table[Index].VendorTable;
      return gHobList;
    }
  }
  return NULL;
}

VOID *FindStartupWaitSkipHob() {
  const UINT8 *Hob = static_cast<const UINT8 *>(GetCachedHobList());
  // Without a HOB list there is nothing to skip the wait.
  if (Hob == NULL) return NULL;
  while (true) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    // A length shorter than a header would never move the walk on.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        GuidMatches(Hob + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name), gStartupWaitSkipHobGuid)) {
      return const_cast<UINT8 *>(Hob);
    }
    Hob += Header->HobLength;
  }
}

void StartupPmTimerWait() {
  const bool InterruptsWereEnabled = (ReadFlags() & FLAGS_INTERRUPT_ENABLE) != 0;
  DisableInterrupts();
  const UINT32 Start = IoRead32(PM_TIMER_PORT) & PM_TIMER_COUNT_MASK;
  for (UINT32 Reads = 1; Reads < STARTUP_WAIT_MAX_TIMER_READS; Reads++) {
    const UINT32 Now = IoRead32(PM_TIMER_PORT);
    if (((Start + STARTUP_WAIT_TICKS - 1 - Now) & PM_TIMER_TARGET_PASSED) != 0) break;
    CpuPause();
  }
  if (InterruptsWereEnabled) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
}
