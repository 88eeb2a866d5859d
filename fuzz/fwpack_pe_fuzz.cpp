// The PE/COFF and TE reader and what fwpack builds on it, on arbitrary bytes:
// parsing, the loader checks, the TE form, compacted headers and rebasing.
// Malformed input must end in host::FormatError and nothing else.
#include <cstddef>
#include <cstdint>

#include "host/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const host::Bytes bytes(data, data + size);
  auto guarded = [](auto work) {
    try {
      work();
    } catch (const host::FormatError &) {
    }
  };
  guarded([&] {
    host::PeImage image = host::ParsePe(bytes);
    guarded([&] { host::CheckLoadable(image); });
    guarded([&] { host::ParseTe(host::MakeTe(image)); });
    guarded([&] { host::ParsePe(host::CompactHeaders(image)); });
    guarded([&] {
      host::Bytes copy = bytes;
      host::RebasePeFile(copy, image.imageBase + 0x10000);
    });
  });
  guarded([&] {
    host::TeImage te = host::ParseTe(bytes);
    guarded([&] { host::CheckLoadable(te); });
    guarded([&] {
      host::Bytes copy = bytes;
      host::RebaseTeFile(copy, 0xFFF81000);
    });
  });
  return 0;
}
