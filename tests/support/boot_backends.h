// The two boot back-ends on this build's host builds and images, for a program
// built with add_boot_program (cmake/Host.cmake), which gives it their paths.
#pragma once
#include "sim/board/backend.h"

namespace boottest {

inline boot::HostBackend &HostBuilds() {
  static boot::HostBackend backend({BOOT_QEMU, BOOT_PEI_PROGRAM, BOOT_BOARD_INIT_DXE, BOOT_SETUP_ITEM_DXE});
  return backend;
}

inline boot::ImageBackend &Images() {
  static boot::ImageBackend backend(BOOT_IMAGE_DIR);
  return backend;
}

}  // namespace boottest
