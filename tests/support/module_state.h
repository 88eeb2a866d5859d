// Each module's module-wide state, forgotten as a fresh load of its image would
// have it. Tests and fuzz targets run a module's code many times in one process;
// without this, pointers into an earlier run's simulated core, or the PCH series
// detected on an earlier board, survive into the next run. One function per
// module, for the module the including program is built with.
#pragma once

#if defined(BOARD_MODULE_PEI) || defined(BOARD_MODULE_BOARD_DXE)
#include "gpio/pch_series.h"

// The GPIO services' cache of the PCH series, in BoardInitPei and BoardInitDxe.
inline void ForgetGpioState() { gPchSeriesCache = PCH_SERIES_UNKNOWN; }
#else
// A program that links neither (the image programs) has no series cache of
// its own: BoardInitPei.efi keeps its cache in flash, which never holds a
// write, and each test loads the image anew.
inline void ForgetGpioState() {}
#endif

#if defined(BOARD_MODULE_PEI)
inline void ForgetBoardInitPeiState() { ForgetGpioState(); }
#endif

#if defined(BOARD_MODULE_BOARD_DXE) || defined(BOARD_MODULE_SETUP_ITEM_DXE)
#include "dxe/common/dxe_startup.h"

// The firmware tables and HOB list the DXE start-up keeps, in both DXE drivers.
inline void ForgetDxeStartupState() {
  gSystemTable = nullptr;
  gBootServices = nullptr;
#if defined(BOARD_MODULE_BOARD_DXE)
  gRuntimeServices = nullptr;
#endif
  gHobList = nullptr;
}
#endif

#if defined(BOARD_MODULE_BOARD_DXE)
#include "dxe/board/board_init_dxe.h"

inline void ForgetBoardInitDxeState() {
  ForgetDxeStartupState();
  gPcdProtocol = nullptr;
  gOnboardDevicesPruned = FALSE;
  ForgetGpioState();
}
#endif

#if defined(BOARD_MODULE_SETUP_ITEM_DXE)
inline void ForgetSetupItemDxeState() { ForgetDxeStartupState(); }
#endif

// The module this program is built with.
inline void ForgetModuleState() {
#if defined(BOARD_MODULE_PEI)
  ForgetBoardInitPeiState();
#elif defined(BOARD_MODULE_BOARD_DXE)
  ForgetBoardInitDxeState();
#elif defined(BOARD_MODULE_SETUP_ITEM_DXE)
  ForgetSetupItemDxeState();
#endif
}
