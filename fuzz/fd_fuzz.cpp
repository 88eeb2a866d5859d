// fwpack's whole-image parser and listing on arbitrary bytes; where the bytes
// read as an image, a small PEIM is placed into it (through any LZMA section
// around the chosen volume) and the result read back, and the first file is
// extracted, put back in its own place and removed. Only the refusals the
// tool reports (host::FormatError) are expected; anything else is a fault.
#include <cstddef>
#include <cstdint>

#include "edit.h"
#include "fd.h"
#include "ffs.h"
#include "host/pe_image.h"

namespace {

const fw::Bytes &Peim() {
  static const fw::Bytes file = [] {
    fw::FfsBuilder b;
    b.Add(fw::SECTION_PEI_DEPEX, {0x06, 0x08});
    b.AddAligned(fw::SECTION_RAW, fw::Bytes(40, 0x5A), 16, 0);
    return b.Finish(*host::ParseGuid("0C000000-0000-4000-8000-0000000000F0"), fw::FV_FILETYPE_PEIM);
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fw::Bytes image(data, data + size);
  fw::FdLimits limits;
  limits.decodedSection = 1 << 20;
  limits.decodedTotal = 4 << 20;
  try {
    fw::FdImage parsed = fw::ParseImage(image, limits);
    (void)fw::DescribeImage(parsed);
  } catch (const host::FormatError &) {
    return 0;
  }
  fw::InsertOptions options;
  options.limits = limits;
  options.lzmaPreset = 0;
  options.apriori = size % 2;
  try {
    fw::InsertFiles(image, {{"peim.ffs", Peim()}}, options);
  } catch (const host::FormatError &) {
  }
  // The other changes, on the first file the image holds (and the listing
  // that reads on after faults).
  limits.keepGoing = true;
  fw::FdImage tolerant = fw::ParseImage(image, limits);
  (void)fw::DescribeImage(tolerant);
  for (const fw::FdVolume *v : fw::AllVolumes(tolerant))
    for (const fw::FdFile &f : v->files) {
      if (!f.Valid() || f.IsPad()) continue;
      try {
        fw::Bytes file = fw::ExtractFile(image, f.name, options.limits);
        fw::ReplaceFiles(image, {{"same.ffs", file}}, options);
        fw::RemoveFiles(image, {f.name}, options);
      } catch (const host::FormatError &) {
      }
      return 0;
    }
  return 0;
}
