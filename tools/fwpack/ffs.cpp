#include "ffs.h"

#include <map>
#include <sstream>

#include "depex.h"
#include "fd.h"
#include "host/pe_image.h"

namespace fw {

using host::FormatError;
using host::Hex;

namespace {

// Reads UTF-16LE text that starts at `from` and must end in a NUL unit. The size is compared
// first, so the subtraction cannot wrap and `end` is never below `from`. The bytes 41 00 42 00 00
// 00 put `end` at 4 and give "AB"; a lone terminator gives an empty string.
std::string Utf16Text(const Bytes &content, size_t from, const std::string &where) {
  if (content.size() < from + 2 || (content.size() - from) % 2 != 0)
    throw FormatFault("", where + ": string has an odd or empty length");
  std::string text;
  size_t end = content.size() - 2;
  if (content[end] != 0 || content[end + 1] != 0) throw FormatFault("", where + ": string is not NUL-terminated");
  for (size_t i = from; i < end; i += 2) {
    uint16_t c = uint16_t(content[i] | content[i + 1] << 8);
    if (c == 0) throw FormatFault("", where + ": NUL inside the string");
    // Control characters and units outside ASCII become '?', which keeps the text printable on one
    // line; a surrogate pair gives two.
    text += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  return text;
}

void CheckContent(const FfsSection &s, const std::string &where) {
  try {
    switch (s.type) {
      case SECTION_PE32:
        host::ParsePe(s.content);
        break;
      case SECTION_TE:
        host::ParseTe(s.content);
        break;
      case SECTION_PEI_DEPEX:
        CheckDepex(s.content, DepexKind::Pei);
        break;
      case SECTION_DXE_DEPEX:
      case SECTION_MM_DEPEX:
        CheckDepex(s.content, DepexKind::Dxe);
        break;
      case SECTION_USER_INTERFACE:
        Utf16Text(s.content, 0, "name");
        break;
      case SECTION_VERSION:
        Utf16Text(s.content, 2, "version");
        break;
      default:
        break;
    }
  } catch (const FormatError &e) {
    throw FormatFault(where, e.what());
  }
}

std::string Where(const FfsSection &s) {
  return "section at offset " + Hex(s.offset) + " (" + SectionTypeName(s.type) + ")";
}

}  // namespace

Bytes Utf16z(const std::string &ascii) {
  Bytes out;
  for (char c : ascii) out.push_back(uint8_t(c)), out.push_back(0);
  out.push_back(0), out.push_back(0);
  return out;
}

// Section headers start on 4-byte boundaries. The zeros added in front belong to no section: a
// body of 10 bytes grows to 12, and the section before keeps its size. Nothing is padded after the
// content.
void FfsBuilder::Add(uint8_t type, const Bytes &content) {
  body_.resize(AlignUp(body_.size(), 4), 0);
  Bytes header = SectionHeader(type, content.size());
  body_.insert(body_.end(), header.begin(), header.end());
  lastContent_ = body_.size();
  body_.insert(body_.end(), content.begin(), content.end());
}

// An alignment of 0 is refused too, as no phase is below it, and so never reaches the modulo.
// Sections start at multiples of 4 and the arithmetic counts on a header of SECTION_HEADER_SIZE, 4
// bytes, so no other phase could be met.
void FfsBuilder::AddAligned(uint8_t type, const Bytes &content, uint32_t alignment, uint32_t phase) {
  if (alignment % 4 != 0 || phase % 4 != 0 || phase >= alignment)
    throw std::invalid_argument("section content cannot be placed at " + std::to_string(phase) +
                                " modulo " + std::to_string(alignment));
  size_t at = AlignUp(body_.size(), 4);
  size_t contentAt = at + SECTION_HEADER_SIZE;
  // A pad section moves the content by its own header plus a filler. With an empty body, alignment
  // 32 and phase 0, the content would lie at 4; the filler is (0 + 64 - 8) % 32 = 24, the pad
  // section takes 28 bytes and the content moves to 32. Adding the alignment before subtracting
  // keeps the unsigned value from wrapping.
  if (contentAt % alignment != phase) {
    // A pad section is at least its own header long.
    size_t pad = SECTION_HEADER_SIZE + (phase + 2 * alignment - (contentAt + SECTION_HEADER_SIZE) % alignment) % alignment;
    Add(SECTION_RAW, Bytes(pad - SECTION_HEADER_SIZE, 0));
  }
  Add(type, content);
  // The file keeps the largest alignment asked for. With powers of two this covers the smaller
  // ones: a multiple of 64 is also a multiple of 16.
  alignment_ = std::max(alignment_, alignment);
}

Bytes FfsBuilder::Finish(const Guid &name, uint8_t fileType) const {
  uint8_t attributes = FFS_ATTRIB_CHECKSUM | AlignmentAttributes(alignment_);
  return MakeFile(name, fileType, attributes, body_.data(), body_.size(), FFS_STATE_COMPLETE, true);
}

const FfsSection *FfsFile::Find(uint8_t sectionType) const {
  for (const FfsSection &s : sections)
    if (s.type == sectionType) return &s;
  return nullptr;
}

FfsFile ParseFfs(const Bytes &b) {
  FdFile parsed = ParseLoneFile(b);
  FfsFile f;
  f.name = parsed.name;
  f.type = parsed.type;
  f.attributes = parsed.attributes;
  f.state = parsed.state;
  f.headerChecksum = parsed.headerChecksum;
  f.fileChecksum = parsed.fileChecksum;
  f.headerSize = parsed.headerSize;
  f.size = parsed.size;
  for (const FdSection &s : parsed.sections) {
    // The parser counts section offsets from the end of the file header, FfsSection from the start
    // of the file: a 24-byte header and stream offset 0x10 give 0x28. Sections nested in
    // s.sections are not taken over, so CheckFile() sees only the outermost ones.
    size_t at = parsed.headerSize + s.offset;
    FfsSection section{at, s.headerSize, s.type, Bytes(b.begin() + long(at + s.headerSize), b.begin() + long(at + s.size))};
    CheckContent(section, Where(section));
    f.sections.push_back(std::move(section));
  }
  return f;
}

namespace {

// The state with the erase polarity taken out: set bits are the steps done.
uint8_t PositiveState(const FfsFile &f, const ModuleRules &rules) {
  return rules.erasePolarityOne ? uint8_t(~f.state) : f.state;
}

// What is wrong with the state, or nullptr for a valid file's.
const char *StateFault(uint8_t state) {
  // Expects the state from PositiveState(). A stored 0xF8 read with erase polarity 0 has both top
  // bits set and is reported here; with polarity 1 it reads as 0x07.
  if (state & 0xC0) return "sets reserved bits";
  if (state & FFS_STATE_HEADER_INVALID) return "marks the header invalid";
  if (state & FFS_STATE_DELETED) return "marks the file deleted";
  if ((state & FFS_STATE_COMPLETE) != FFS_STATE_COMPLETE) return "marks a file not completely written";
  return nullptr;
}

bool IsExecutable(uint8_t sectionType) {
  return sectionType == SECTION_PE32 || sectionType == SECTION_TE || sectionType == SECTION_PIC;
}

bool IsEncapsulation(uint8_t sectionType) {
  return sectionType == SECTION_COMPRESSION || sectionType == SECTION_GUID_DEFINED ||
         sectionType == SECTION_DISPOSABLE || sectionType == SECTION_FIRMWARE_VOLUME_IMAGE;
}

}  // namespace

std::vector<std::string> CheckFile(const FfsFile &f, const ModuleRules &rules) {
  std::vector<std::string> notes;
  if (const char *fault = StateFault(PositiveState(f, rules)))
    throw FormatFault("", "state " + Hex(f.state) + " at offset " + Hex(FFS_STATE_OFFSET) + " " + fault +
                      " (a valid file has " + Hex(FFS_STATE_COMPLETE) + " with erase polarity 0, " +
                      Hex(uint8_t(~FFS_STATE_COMPLETE)) + " with erase polarity 1)");
  const char *typeName = FileTypeName(f.type);
  if (!typeName)
    throw FormatFault("", "file type " + Hex(f.type) + " at offset " + Hex(FFS_TYPE_OFFSET) +
                      " is no type a firmware core knows");

  bool pei = f.type == FV_FILETYPE_PEIM || f.type == FV_FILETYPE_PEI_CORE ||
             f.type == FV_FILETYPE_COMBINED_PEIM_DRIVER;
  bool dxe = f.type == FV_FILETYPE_DRIVER || f.type == FV_FILETYPE_DXE_CORE ||
             f.type == FV_FILETYPE_APPLICATION || f.type == FV_FILETYPE_COMBINED_PEIM_DRIVER;
  if (!pei && !dxe) return notes;

  const FfsSection *executable = nullptr;
  const FfsSection *encapsulation = nullptr;
  std::map<uint8_t, const FfsSection *> once;  // sections a module holds at most one of
  for (const FfsSection &s : f.sections) {
    if (IsExecutable(s.type)) {
      if (executable)
        throw FormatFault("", "second executable section at offset " + Hex(s.offset) + " (" + SectionTypeName(s.type) +
                          "); the first is at " + Hex(executable->offset) + " (" +
                          SectionTypeName(executable->type) + ")");
      executable = &s;
    }
    if (IsEncapsulation(s.type) && !encapsulation) encapsulation = &s;
    bool single = s.type == SECTION_USER_INTERFACE || s.type == SECTION_VERSION || s.type == SECTION_PEI_DEPEX ||
                  s.type == SECTION_DXE_DEPEX || s.type == SECTION_MM_DEPEX;
    if (!single) continue;
    if (auto first = once.find(s.type); first != once.end())
      throw FormatFault("", "second " + std::string(SectionTypeName(s.type)) + " section at offset " + Hex(s.offset) +
                        "; the first is at " + Hex(first->second->offset));
    once[s.type] = &s;
    if ((s.type == SECTION_PEI_DEPEX && !pei) || (s.type == SECTION_DXE_DEPEX && !dxe) ||
        s.type == SECTION_MM_DEPEX)
      throw FormatFault("", Where(s) + " in a " + typeName + " file, which takes " +
                        (pei && dxe ? "PEI_DEPEX and DXE_DEPEX" : pei ? "PEI_DEPEX" : "DXE_DEPEX") +
                        " for its dependencies");
  }

  if (!executable) {
    if (!encapsulation)
      throw FormatFault("", std::string(typeName) + " file has no executable section (PE32, TE or PIC)");
    notes.push_back("no executable section outside the " + std::string(SectionTypeName(encapsulation->type)) +
                    " section at offset " + Hex(encapsulation->offset) +
                    ", which inspect does not open: the image in it is not checked");
    return notes;
  }
  uint16_t machine = pei && dxe ? 0 : pei ? rules.peiMachine : rules.dxeMachine;
  size_t base = executable->offset + executable->headerSize;
  try {
    if (executable->type == SECTION_PE32)
      host::CheckLoadable(host::ParsePe(executable->content), base, machine);
    else if (executable->type == SECTION_TE)
      host::CheckLoadable(host::ParseTe(executable->content), base, machine);
  } catch (const FormatError &e) {
    throw FormatFault("", Where(*executable) + ": " + e.what());
  }
  return notes;
}

std::string Describe(const FfsFile &f, const ModuleRules &rules) {
  std::ostringstream out;
  const char *typeName = FileTypeName(f.type);
  uint8_t state = PositiveState(f, rules);
  out << "file " << ToString(f.name) << "  " << f.size << " bytes (offsets in the file, sizes with headers)\n"
      << "  type " << (typeName ? typeName : "unknown") << " (" << Hex(f.type) << ")"
      << ", attributes " << Hex(f.attributes) << " (data alignment " << DataAlignment(f.attributes)
      << (f.attributes & FFS_ATTRIB_CHECKSUM ? ", data checksum" : "") << ")"
      << ", state " << Hex(f.state)
      << (StateFault(state) ? " (not valid)" : state & FFS_STATE_MARKED_FOR_UPDATE ? " (valid, marked for update)" : " (valid)")
      << "\n"
      << "  header checksum " << Hex(f.headerChecksum) << " ok, data checksum " << Hex(f.fileChecksum)
      << " ok\n";
  for (const FfsSection &s : f.sections) {
    out << "  " << Hex(s.offset) << " " << SectionTypeName(s.type) << ", " << s.headerSize + s.content.size()
        << " bytes";
    switch (s.type) {
      case SECTION_PE32: {
        host::PeImage img = host::ParsePe(s.content);
        out << ": " << (img.pe32plus ? "PE32+" : "PE32") << " machine " << Hex(img.machine)
            << ", subsystem " << img.subsystem << ", entry " << Hex(img.entryPoint) << ", base "
            << Hex(img.imageBase) << ", " << img.fixups.size() << " fixups";
        break;
      }
      case SECTION_TE: {
        host::TeImage te = host::ParseTe(s.content);
        out << ": machine " << Hex(te.machine) << ", subsystem " << unsigned(te.subsystem)
            << ", stripped " << te.strippedSize << ", entry " << Hex(te.entryPoint) << ", base "
            << Hex(te.imageBase) << ", " << te.fixups.size() << " fixups";
        break;
      }
      case SECTION_PEI_DEPEX:
        out << ": " << DecodeDepex(s.content, DepexKind::Pei);
        break;
      case SECTION_DXE_DEPEX:
      case SECTION_MM_DEPEX:
        out << ": " << DecodeDepex(s.content, DepexKind::Dxe);
        break;
      case SECTION_USER_INTERFACE:
        out << ": \"" << Utf16Text(s.content, 0, "name") << "\"";
        break;
      case SECTION_VERSION:
        out << ": build " << (s.content[0] | s.content[1] << 8) << ", \""
            << Utf16Text(s.content, 2, "version") << "\"";
        break;
      default:
        break;
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace fw
