#include "host/debug_twin.h"

#include <algorithm>

namespace host {

std::string DebugTwinPath(const std::string &imagePath) {
  const std::string ext = ".efi";
  bool efi = imagePath.size() >= ext.size() && imagePath.compare(imagePath.size() - ext.size(), ext.size(), ext) == 0;
  return (efi ? imagePath.substr(0, imagePath.size() - ext.size()) : imagePath) + ".debug.efi";
}

namespace {

// The section as a loader lays it out: its file bytes, then zeros.
Bytes Loaded(const PeImage &image, const PeSection &s) {
  Bytes b(s.virtualSize ? s.virtualSize : s.rawSize, 0);
  std::copy_n(image.file.begin() + s.rawOffset, s.LoadedSize(), b.begin());
  return b;
}

}  // namespace

void CheckDebugTwin(const PeImage &image, const PeImage &twin) {
  if (twin.machine != image.machine)
    throw FormatError("machine " + Hex(twin.machine) + " is not the image's " + Hex(image.machine), "Machine");
  if (twin.imageBase != image.imageBase)
    throw FormatError("image base " + Hex(twin.imageBase) + " is not the image's " + Hex(image.imageBase), "ImageBase");
  if (twin.entryPoint != image.entryPoint)
    throw FormatError("entry point " + Hex(twin.entryPoint) + " is not the image's " + Hex(image.entryPoint),
                      "AddressOfEntryPoint");
  if (twin.sections.size() < image.sections.size())
    throw FormatError("has " + std::to_string(twin.sections.size()) + " sections, fewer than the image's " +
                          std::to_string(image.sections.size()),
                      "NumberOfSections");
  for (size_t i = 0; i < image.sections.size(); i++) {
    const PeSection &a = image.sections[i], &b = twin.sections[i];
    if (a.name != b.name)
      throw FormatError("section " + std::to_string(i + 1) + " is " + b.name + ", not the image's " + a.name, b.name);
    if (a.virtualAddress != b.virtualAddress || a.virtualSize != b.virtualSize)
      throw FormatError("section " + b.name + " lies at RVA " + Hex(b.virtualAddress) + " (" + Hex(b.virtualSize) +
                            " bytes), the image's at " + Hex(a.virtualAddress) + " (" + Hex(a.virtualSize) + ")",
                        b.name);
    if (a.characteristics != b.characteristics)
      throw FormatError("section " + b.name + " has flags " + Hex(b.characteristics) + ", the image's " +
                            Hex(a.characteristics),
                        b.name);
    Bytes x = Loaded(image, a), y = Loaded(twin, b);
    auto diff = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    if (diff.first != x.end() || diff.second != y.end())
      throw FormatError("section " + b.name + " differs from the image's at RVA " +
                            Hex(a.virtualAddress + uint32_t(diff.first - x.begin())),
                        b.name);
  }
  bool info = false;
  for (size_t i = image.sections.size(); i < twin.sections.size(); i++) {
    const PeSection &s = twin.sections[i];
    if (s.name.rfind(".debug_", 0) != 0 || !(s.characteristics & SCN_MEM_DISCARDABLE))
      throw FormatError("section " + s.name + " is neither the image's nor a discardable debug section", s.name);
    info = info || s.name == ".debug_info";
  }
  if (!info) throw FormatError("has no .debug_info section", ".debug_info");
}

}  // namespace host
