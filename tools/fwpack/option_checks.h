// Checks of option values shared by fwpack's commands: CLI11 reports a
// failed one as a usage error naming the option.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "host/file_io.h"
#include "host/pe_image.h"

namespace fw {

inline CLI::Validator NonEmpty() {
  return CLI::Validator([](std::string &value) { return value.empty() ? std::string("the value is empty") : ""; },
                        "");
}

// A number as host::ParseNumber reads it, from `lowest` to `highest`; CLI11 then
// converts the decimal text this leaves.
inline CLI::Validator NumberIn(uint64_t lowest, uint64_t highest, const std::string &what) {
  std::string range = host::Hex(lowest) + " to " + host::Hex(highest);
  return CLI::Validator(
      [=](std::string &value) -> std::string {
        uint64_t v;
        if (!host::ParseNumber(value, v))
          return host::Quote(value) + " is not " + what + " (decimal, or hexadecimal after 0x)";
        if (v < lowest || v > highest) return host::Quote(value) + " is out of range: " + range;
        value = std::to_string(v);
        return "";
      },
      host::Hex(lowest) + ".." + host::Hex(highest));
}

}  // namespace fw
