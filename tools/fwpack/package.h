// One module as a firmware file: dependency expression, image, name, version.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "ffs.h"

namespace fw {

struct PackageInput {
  Guid guid;
  uint8_t fileType = FV_FILETYPE_DRIVER;
  std::string name;
  std::string version;
  uint16_t build = 0;
  Bytes depex;             // opcode stream
  Bytes image;             // PE32/PE32+ file
  bool te = false;         // carry the image in its TE form
  std::optional<uint64_t> xipBase;  // flash address of the file, to run in place there
  ModuleRules rules;                // what the result must pass, as `inspect` checks it
};

// A PEIM's image is placed at its section alignment from the start of the
// file data, so that it can execute in place; a driver's image is copied to
// memory by the core and needs no placement. Faults of the dependency
// expression or image are host::FormatError; an xipBase that does not suit the
// file is a host::UsageError naming --xip-base and the addresses it accepts.
Bytes PackageModule(const PackageInput &input);

}  // namespace fw
