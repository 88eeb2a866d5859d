// The PE/COFF and TE reader and what fwpack builds on it, on arbitrary bytes:
// parsing, the loader checks, the TE form, compacted headers and rebasing.
// Malformed input must end in pe::FormatError and nothing else.
#include <cstddef>
#include <cstdint>

#include "pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const pe::Bytes bytes(data, data + size);
  auto guarded = [](auto work) {
    try {
      work();
    } catch (const pe::FormatError &) {
    }
  };
  guarded([&] {
    pe::Image image = pe::ParsePe(bytes);
    guarded([&] { pe::CheckLoadable(image); });
    guarded([&] { pe::ParseTe(pe::MakeTe(image)); });
    guarded([&] { pe::ParsePe(pe::CompactHeaders(image)); });
    guarded([&] {
      pe::Bytes copy = bytes;
      pe::RebasePeFile(copy, image.imageBase + 0x10000);
    });
  });
  guarded([&] {
    pe::TeImage te = pe::ParseTe(bytes);
    guarded([&] { pe::CheckLoadable(te); });
    guarded([&] {
      pe::Bytes copy = bytes;
      pe::RebaseTeFile(copy, 0xFFF81000);
    });
  });
  return 0;
}
