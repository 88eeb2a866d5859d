// GUIDs in registry form ("A0E5A45F-5374-46B3-B51E-D310B2C48AAE") and in the
// byte order firmware stores them (the first three fields little-endian).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Guid &) const = default;
};

std::optional<Guid> ParseGuid(std::string_view text);
std::string ToString(const Guid &guid);

}  // namespace host
