// GUIDs in registry form ("A0E5A45F-5374-46B3-B51E-D310B2C48AAE") and in the
// byte order firmware stores them, plus the names packaging knows.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Guid &) const = default;
};

std::optional<Guid> ParseGuid(std::string_view text);
std::string ToString(const Guid &guid);

// A GUID given by registry form or by one of the known names; throws
// std::invalid_argument naming the token otherwise.
Guid GuidFromToken(std::string_view token);
// The known name of a GUID, or its registry form.
std::string GuidText(const Guid &guid);

}  // namespace fw
