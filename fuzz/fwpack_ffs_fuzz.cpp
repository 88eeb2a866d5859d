// fwpack's firmware-file parser, checks and description on arbitrary bytes:
// once as given, once with both checksums made right so that the sections
// behind them are reached. Malformed input must end in host::FormatError; a
// file that parses must also check and describe without any other failure.
#include <cstddef>
#include <cstdint>

#include "ffs.h"
#include "host/pe_image.h"

namespace {

uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = uint8_t(sum + p[i]);
  return sum;
}

void FixChecksums(fw::Bytes &b) {
  if (b.size() < fw::FFS_HEADER_SIZE) return;
  size_t header = (b[19] & fw::FFS_ATTRIB_LARGE_FILE) && b.size() >= fw::FFS_HEADER2_SIZE ? fw::FFS_HEADER2_SIZE
                                                                                         : fw::FFS_HEADER_SIZE;
  uint8_t state = b[23];
  b[16] = b[17] = b[23] = 0;
  b[16] = uint8_t(-Sum8(b.data(), header));
  b[23] = state;
  b[17] = (b[19] & fw::FFS_ATTRIB_CHECKSUM) ? uint8_t(-Sum8(b.data() + header, b.size() - header))
                                             : fw::FFS_FIXED_CHECKSUM;
}

void Exercise(const fw::Bytes &bytes) {
  fw::FfsFile file;
  try {
    file = fw::ParseFfs(bytes);
  } catch (const host::FormatError &) {
    return;
  }
  for (bool inverted : {false, true}) {
    fw::ModuleRules rules;
    rules.erasePolarityOne = inverted;
    try {
      fw::CheckFile(file, rules);
    } catch (const host::FormatError &) {
    }
    fw::Describe(file, rules);  // throws nothing for a file that parsed
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fw::Bytes bytes(data, data + size);
  Exercise(bytes);
  FixChecksums(bytes);
  Exercise(bytes);
  return 0;
}
