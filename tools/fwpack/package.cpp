#include "package.h"

#include <algorithm>
#include <stdexcept>

#include "depex.h"
#include "pe_image.h"

namespace fw {

namespace {

Bytes Layout(const PackageSpec &spec, const Bytes &image, const pe::Image &pe, size_t *imageOffset) {
  FfsBuilder b;
  bool peim = spec.fileType == FV_FILETYPE_PEIM;
  b.Add(peim ? SECTION_PEI_DEPEX : SECTION_DXE_DEPEX, spec.depex);
  uint8_t type = spec.te ? SECTION_TE : SECTION_PE32;
  if (peim) {
    // In place, RVA 0 lies `Shift` bytes before a TE image's first byte.
    uint32_t shift = spec.te ? pe.sectionTableOffset - uint32_t(pe::TE_HEADER_SIZE) : 0;
    uint32_t alignment = std::max<uint32_t>(pe.sectionAlignment, 4);
    b.AddAligned(type, image, alignment, shift % alignment);
  } else {
    b.Add(type, image);
  }
  *imageOffset = b.LastContentOffset();
  b.Add(SECTION_USER_INTERFACE, Utf16z(spec.name));
  Bytes version{uint8_t(spec.build), uint8_t(spec.build >> 8)};
  Bytes text = Utf16z(spec.version);
  version.insert(version.end(), text.begin(), text.end());
  b.Add(SECTION_VERSION, version);
  return b.Finish(spec.guid, spec.fileType);
}

}  // namespace

Bytes PackageModule(const PackageSpec &spec) {
  if (spec.fileType != FV_FILETYPE_PEIM && spec.fileType != FV_FILETYPE_DRIVER)
    throw std::invalid_argument("only PEIM and DRIVER files are packaged");
  DecodeDepex(spec.depex, spec.fileType == FV_FILETYPE_PEIM ? DepexKind::Pei : DepexKind::Dxe);
  pe::Image pe = pe::ParsePe(spec.image);
  Bytes image = spec.te ? pe::MakeTe(pe) : spec.image;

  size_t imageOffset = 0;
  Bytes file = Layout(spec, image, pe, &imageOffset);
  if (!spec.xipBase) return file;

  FfsFile parsed = ParseFfs(file);
  uint64_t dataAddress = *spec.xipBase + parsed.headerSize;
  uint32_t alignment = DataAlignment(parsed.attributes);
  if (dataAddress % alignment != 0)
    throw std::invalid_argument("file at " + pe::Hex(*spec.xipBase) + " puts its data at " +
                                pe::Hex(dataAddress) + ", not on the " + std::to_string(alignment) +
                                "-byte boundary the file needs");
  uint64_t imageAddress = dataAddress + imageOffset;
  if (spec.te)
    pe::RebaseTeFile(image, imageAddress);
  else
    pe::RebasePeFile(image, imageAddress);
  return Layout(spec, image, pe, &imageOffset);
}

}  // namespace fw
