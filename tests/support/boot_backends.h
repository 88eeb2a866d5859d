// The two boot back-ends on this build's host builds and images, for a program
// built with add_boot_program (cmake/Host.cmake), which gives it their paths.
#pragma once
#include "host/build_paths.h"
#include "sim/board/backend.h"

namespace boottest {

inline boot::BootBackend &HostBuilds() {
  static boot::BootBackend backend(boot::HostBuildsOfThisBuild());
  return backend;
}

inline boot::BootBackend &Images() {
  static boot::BootBackend backend([] {
    boot::ModuleSource source = boot::ImagesIn(host::kImageDir);
    // No board these programs boot makes a long sideband wait: BoardInitPei's
    // longest call here runs some 8e3 instructions.
    source.peiCallBudget = 1ull << 24;
    return source;
  }());
  return backend;
}

}  // namespace boottest
