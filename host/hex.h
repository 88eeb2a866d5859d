// Hexadecimal numbers as host tools, the simulator and the tests print them:
// "0x" and upper-case digits, padded with zeros to at least `digits` digits.
// Host code only; the modules do not format text.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

inline std::string Hex(uint64_t value, int digits = 0) {
  char out[24];
  std::snprintf(out, sizeof out, "0x%0*llX", digits < 0 ? 0 : digits > 16 ? 16 : digits,
                static_cast<unsigned long long>(value));
  return out;
}

}  // namespace host
