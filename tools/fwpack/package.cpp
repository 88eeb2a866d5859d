#include "package.h"

#include <algorithm>
#include <stdexcept>

#include "depex.h"
#include "pe_image.h"

namespace fw {

namespace {

Bytes Layout(const PackageInput &input, const Bytes &image, const pe::Image &pe, size_t *imageOffset) {
  FfsBuilder b;
  bool peim = input.fileType == FV_FILETYPE_PEIM;
  b.Add(peim ? SECTION_PEI_DEPEX : SECTION_DXE_DEPEX, input.depex);
  uint8_t type = input.te ? SECTION_TE : SECTION_PE32;
  if (peim) {
    // In place, RVA 0 lies `Shift` bytes before a TE image's first byte.
    uint32_t shift = input.te ? pe.sectionTableOffset - uint32_t(pe::TE_HEADER_SIZE) : 0;
    uint32_t alignment = std::max<uint32_t>(pe.sectionAlignment, 4);
    b.AddAligned(type, image, alignment, shift % alignment);
  } else {
    b.Add(type, image);
  }
  *imageOffset = b.LastContentOffset();
  b.Add(SECTION_USER_INTERFACE, Utf16z(input.name));
  Bytes version{uint8_t(input.build), uint8_t(input.build >> 8)};
  Bytes text = Utf16z(input.version);
  version.insert(version.end(), text.begin(), text.end());
  b.Add(SECTION_VERSION, version);
  return b.Finish(input.guid, input.fileType);
}

}  // namespace

Bytes PackageModule(const PackageInput &input) {
  if (input.fileType != FV_FILETYPE_PEIM && input.fileType != FV_FILETYPE_DRIVER)
    throw std::invalid_argument("only PEIM and DRIVER files are packaged");
  DecodeDepex(input.depex, input.fileType == FV_FILETYPE_PEIM ? DepexKind::Pei : DepexKind::Dxe);
  pe::Image pe = pe::ParsePe(input.image);
  Bytes image = input.te ? pe::MakeTe(pe) : input.image;

  size_t imageOffset = 0;
  Bytes file = Layout(input, image, pe, &imageOffset);
  if (!input.xipBase) return file;

  FfsFile parsed = ParseFfs(file);
  uint64_t dataAddress = *input.xipBase + parsed.headerSize;
  uint32_t alignment = DataAlignment(parsed.attributes);
  if (dataAddress % alignment != 0)
    throw std::invalid_argument("file at " + pe::Hex(*input.xipBase) + " puts its data at " +
                                pe::Hex(dataAddress) + ", not on the " + std::to_string(alignment) +
                                "-byte boundary the file needs");
  uint64_t imageAddress = dataAddress + imageOffset;
  if (input.te)
    pe::RebaseTeFile(image, imageAddress);
  else
    pe::RebasePeFile(image, imageAddress);
  return Layout(input, image, pe, &imageOffset);
}

}  // namespace fw
