// The two boot back-ends on this build's host builds and images, for a program
// built with add_boot_program (cmake/Host.cmake), which gives it their paths.
#pragma once
#include "host/build_paths.h"
#include "sim/board/backend.h"

namespace boottest {

inline boot::HostBackend &HostBuilds() {
  static boot::HostBackend backend({build_paths::kQemuI386, build_paths::kPeiProgram, build_paths::kBoardInitDxe,
                                         build_paths::kSetupItemDxe});
  return backend;
}

inline boot::ImageBackend &Images() {
  static boot::ImageBackend backend(build_paths::kImageDir);
  return backend;
}

}  // namespace boottest
