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
  static boot::BootBackend backend(boot::ImagesIn(host::kImageDir));
  return backend;
}

}  // namespace boottest
