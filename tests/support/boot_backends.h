// The two boot back-ends on this build's host builds and images, for a program
// built with add_boot_program (cmake/Host.cmake), which gives it their paths.
#pragma once
#include "host/build_paths.h"
#include "sim/board/backend.h"

namespace boottest {

inline boot::HostBackend &HostBuilds() {
  static boot::HostBackend backend({host::kQemuI386, host::kPeiProgram, host::kBoardInitDxe,
                                         host::kSetupItemDxe});
  return backend;
}

inline boot::ImageBackend &Images() {
  static boot::ImageBackend backend = [] {
    boot::ImageBackend b(host::kImageDir);
    // No board these programs boot makes a long sideband wait: BoardInitPei's
    // longest call here runs some 8e3 instructions.
    b.peiCallBudget = 1ull << 24;
    return b;
  }();
  return backend;
}

}  // namespace boottest
