#include "sim/platform_flags.h"

#include <cstring>

namespace sim {

PlatformFlags::PlatformFlags(std::vector<uint8_t> initial)
    : size_(initial.size()), record_(new uint8_t[initial.size()]) {
  std::memcpy(record_.get(), initial.data(), initial.size());
  protocol_.Record = record_.get();
}

}  // namespace sim
