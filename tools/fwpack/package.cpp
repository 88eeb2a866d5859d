#include "package.h"

#include <algorithm>
#include <stdexcept>

#include "depex.h"
#include "host/file_io.h"
#include "host/pe_image.h"

namespace fw {

namespace {

Bytes Layout(const PackageInput &input, const Bytes &image, const host::PeImage &pe, size_t *imageOffset) {
  FfsBuilder b;
  bool peim = input.fileType == FV_FILETYPE_PEIM;
  b.Add(peim ? SECTION_PEI_DEPEX : SECTION_DXE_DEPEX, input.depex);
  uint8_t type = input.te ? SECTION_TE : SECTION_PE32;
  if (peim) {
    // In place, RVA 0 lies `Shift` bytes before a TE image's first byte.
    uint32_t shift = input.te ? pe.sectionTableOffset - uint32_t(host::TE_HEADER_SIZE) : 0;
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

// The flash addresses at which the file can lie with its image rebased
// there: the whole file and the image as loaded (from its base to
// SizeOfImage) within the image's address space, and no base below 0.
void CheckXipBase(uint64_t xip, const FfsFile &file, const host::PeImage &pe, bool te, size_t imageOffset) {
  using Wide = __int128;
  uint32_t shift = te ? pe.sectionTableOffset - uint32_t(host::TE_HEADER_SIZE) : 0;
  bool wide = pe.machine == host::MACHINE_X64;
  Wide limit = Wide(1) << (wide ? 64 : 32);
  Wide toBase = Wide(file.headerSize) + Wide(imageOffset) - shift;  // base = xip + toBase
  Wide lowest = toBase < 0 ? -toBase : 0;
  Wide highest = std::min(limit - Wide(file.size), limit - (toBase + pe.sizeOfImage));
  uint32_t alignment = DataAlignment(file.attributes);
  uint64_t phase = (alignment - file.headerSize % alignment) % alignment;
  auto text = [](Wide v) { return host::Hex(uint64_t(v)); };
  if (Wide(xip) < lowest || Wide(xip) > highest)
    throw host::UsageError("--xip-base " + host::Hex(xip) + " is out of range: this " + std::to_string(file.size) +
                     "-byte file with its " + (wide ? "x64" : "32-bit") + " image fits at " + text(lowest) +
                     " to " + text(highest));
  if (xip % alignment != phase)
    throw host::UsageError("--xip-base " + host::Hex(xip) + " puts the file data at " + host::Hex(xip + file.headerSize) +
                     ", not on the " + std::to_string(alignment) + "-byte boundary it needs (the address must be " +
                     host::Hex(phase) + " more than a multiple of " + host::Hex(alignment) + ")");
}

}  // namespace

Bytes PackageModule(const PackageInput &input) {
  if (input.fileType != FV_FILETYPE_PEIM && input.fileType != FV_FILETYPE_DRIVER)
    throw std::invalid_argument("only PEIM and DRIVER files are packaged");
  bool peim = input.fileType == FV_FILETYPE_PEIM;
  try {
    CheckDepex(input.depex, peim ? DepexKind::Pei : DepexKind::Dxe);
  } catch (const host::FormatError &e) {
    throw e.In("--depex");
  }
  host::PeImage pe = host::ParsePe(input.image);
  host::CheckLoadable(pe, 0, peim ? input.rules.peiMachine : input.rules.dxeMachine);
  // Data alignments a file can ask for: 1 byte to 16 MiB, in powers of two.
  if (peim && (pe.sectionAlignment & (pe.sectionAlignment - 1) || pe.sectionAlignment > (16u << 20)))
    throw host::FormatError("SectionAlignment " + host::Hex(pe.sectionAlignment) + " at offset " +
                              host::Hex(pe.optionalHeaderOffset + 32) +
                              " is no power of two up to 16 MiB, which a file could keep in place",
                          "SectionAlignment", pe.optionalHeaderOffset + 32);
  Bytes image = input.te ? host::MakeTe(pe) : input.image;

  size_t imageOffset = 0;
  Bytes file = Layout(input, image, pe, &imageOffset);
  if (input.xipBase) {
    FfsFile parsed = ParseFfs(file);
    CheckXipBase(*input.xipBase, parsed, pe, input.te, imageOffset);
    uint64_t imageAddress = *input.xipBase + parsed.headerSize + imageOffset;
    if (input.te)
      host::RebaseTeFile(image, imageAddress);
    else
      host::RebasePeFile(image, imageAddress);
    file = Layout(input, image, pe, &imageOffset);
  }
  // What is written passes the same checks as `fwpack inspect`.
  CheckFile(ParseFfs(file), input.rules);
  return file;
}

}  // namespace fw
