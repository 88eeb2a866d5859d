// PLATFORM_FLAGS_PROTOCOL: the platform's byte record of feature flags, in
// memory of exactly its size so that a write past it is caught.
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

  uint8_t *Record() { return record_.get(); }
  std::vector<uint8_t> Bytes() const { return {record_.get(), record_.get() + size_}; }
  PLATFORM_FLAGS_PROTOCOL *Protocol() { return &protocol_; }
  EFI_STATUS Install(DxeCore &dxe) { return dxe.Install(gPlatformFlagsProtocolGuid, &protocol_); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> record_;
  PLATFORM_FLAGS_PROTOCOL protocol_{};
};

}  // namespace sim
