// BoardInitDxe's module-wide state, forgotten as a fresh load of the driver
// would have it: otherwise pointers into an earlier run's simulated core
// survive into the next.
#pragma once
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "gpio/pch_series.h"

inline void ForgetBoardDxeState() {
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
  gHobList = nullptr;
  gPcdProtocol = nullptr;
  gOnboardDevicesPruned = FALSE;
  gPchSeriesCache = PCH_SERIES_UNKNOWN;
}
