// PLATFORM_FLAGS_PROTOCOL: the platform's byte record of feature flags, in a
// core memory block of exactly its size that module code may write, so that
// a write past it is caught.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "board/platform_flags.h"
#include "sim/dxe_core.h"

namespace sim {

class PlatformFlags {
 public:
  explicit PlatformFlags(std::vector<uint8_t> initial = std::vector<uint8_t>(16, 0));

  uint8_t *Record() { return record_.bytes(); }
  std::vector<uint8_t> Bytes() const { return {record_.bytes(), record_.bytes() + size_}; }
  PLATFORM_FLAGS_PROTOCOL *Protocol() { return protocol_.as<PLATFORM_FLAGS_PROTOCOL>(); }
  EFI_STATUS Install(DxeCore &dxe) { return dxe.Install(gPlatformFlagsProtocolGuid, Protocol()); }

 private:
  size_t size_;
  CoreBlock record_, protocol_;
};

}  // namespace sim
