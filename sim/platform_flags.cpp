#include "sim/platform_flags.h"

#include <cstring>

namespace sim {

PlatformFlags::PlatformFlags(std::vector<uint8_t> initial)
    : size_(initial.size()),
      record_(Region::Protocols, initial.size(), kReadWrite),
      protocol_(Region::Protocols, sizeof(PLATFORM_FLAGS_PROTOCOL), kRead) {
  std::memcpy(record_.bytes(), initial.data(), initial.size());
  Protocol()->Record = record_.bytes();
}

}  // namespace sim
