#include "ffs.h"

#include <map>
#include <sstream>

#include "depex.h"
#include "pe_image.h"

namespace fw {

using pe::FormatError;
using pe::Hex;

namespace {

constexpr size_t SECTION_HEADER_SIZE = 4;
constexpr size_t SECTION_HEADER2_SIZE = 8;
constexpr uint32_t SIZE24_MAX = 0xFFFFFF;
constexpr uint8_t FV_FILETYPE_RAW = 0x01;
constexpr uint8_t FV_FILETYPE_FFS_PAD = 0xF0;

// Files whose data is not made of sections.
bool HoldsSections(uint8_t fileType) { return fileType != FV_FILETYPE_RAW && fileType != FV_FILETYPE_FFS_PAD; }

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = uint8_t(sum + p[i]);
  return sum;
}

uint32_t Size24(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16;
}

void PutSize24(Bytes &b, size_t at, uint32_t v) {
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8), b[at + 2] = uint8_t(v >> 16);
}

// Header checksum over the header with State and the file checksum as zero.
uint8_t HeaderChecksumFor(const Bytes &file, size_t headerSize) {
  Bytes h(file.begin(), file.begin() + headerSize);
  h[17] = 0;  // IntegrityCheck.Checksum.File
  h[23] = 0;  // State
  h[16] = 0;
  return uint8_t(-Sum8(h.data(), h.size()));
}

// Smallest encodable data alignment of at least `bytes`: the attribute bits.
uint8_t AlignmentAttributes(uint32_t bytes) {
  for (uint8_t bits = 0; bits < 16; bits++) {
    uint8_t attributes = uint8_t((bits & 7) << 3 | (bits >= 8 ? FFS_ATTRIB_DATA_ALIGNMENT_2 : 0));
    if (DataAlignment(attributes) >= bytes) return attributes;
  }
  throw std::invalid_argument("data alignment of " + std::to_string(bytes) + " bytes is not encodable");
}

std::string Utf16Text(const Bytes &content, size_t from, const std::string &where) {
  if (content.size() < from + 2 || (content.size() - from) % 2 != 0)
    throw FormatError(where + ": string has an odd or empty length");
  std::string text;
  size_t end = content.size() - 2;
  if (content[end] != 0 || content[end + 1] != 0) throw FormatError(where + ": string is not NUL-terminated");
  for (size_t i = from; i < end; i += 2) {
    uint16_t c = uint16_t(content[i] | content[i + 1] << 8);
    if (c == 0) throw FormatError(where + ": NUL inside the string");
    text += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  return text;
}

void CheckContent(const FfsSection &s, const std::string &where) {
  try {
    switch (s.type) {
      case SECTION_PE32:
        pe::ParsePe(s.content);
        break;
      case SECTION_TE:
        pe::ParseTe(s.content);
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
    throw FormatError(where + ": " + e.what());
  }
}

std::string Where(const FfsSection &s) {
  return "section at offset " + Hex(s.offset) + " (" + SectionTypeName(s.type) + ")";
}

}  // namespace

const char *SectionTypeName(uint8_t type) {
  switch (type) {
    case SECTION_COMPRESSION: return "COMPRESSION";
    case SECTION_GUID_DEFINED: return "GUID_DEFINED";
    case SECTION_DISPOSABLE: return "DISPOSABLE";
    case SECTION_PE32: return "PE32";
    case SECTION_PIC: return "PIC";
    case SECTION_TE: return "TE";
    case SECTION_DXE_DEPEX: return "DXE_DEPEX";
    case SECTION_VERSION: return "VERSION";
    case SECTION_USER_INTERFACE: return "USER_INTERFACE";
    case SECTION_COMPATIBILITY16: return "COMPATIBILITY16";
    case SECTION_FIRMWARE_VOLUME_IMAGE: return "FIRMWARE_VOLUME_IMAGE";
    case SECTION_FREEFORM_SUBTYPE_GUID: return "FREEFORM_SUBTYPE_GUID";
    case SECTION_RAW: return "RAW";
    case SECTION_PEI_DEPEX: return "PEI_DEPEX";
    case SECTION_MM_DEPEX: return "MM_DEPEX";
    default: return nullptr;
  }
}

const char *FileTypeName(uint8_t type) {
  static const char *const names[] = {
      nullptr, "RAW", "FREEFORM", "SECURITY_CORE", "PEI_CORE", "DXE_CORE", "PEIM", "DRIVER",
      "COMBINED_PEIM_DRIVER", "APPLICATION", "MM", "FIRMWARE_VOLUME_IMAGE", "COMBINED_MM_DXE",
      "MM_CORE", "MM_STANDALONE", "MM_CORE_STANDALONE"};
  if (type < sizeof names / sizeof names[0]) return names[type];
  if (type >= 0xC0 && type <= 0xDF) return "OEM";
  if (type >= 0xE0 && type <= 0xEF) return "DEBUG";
  return type == FV_FILETYPE_FFS_PAD ? "FFS_PAD" : nullptr;
}

uint32_t DataAlignment(uint8_t attributes) {
  static const uint32_t table[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  uint32_t a = table[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
  if (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) a = 128 * 1024u << ((attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3);
  return a;
}

Bytes Utf16z(const std::string &ascii) {
  Bytes out;
  for (char c : ascii) out.push_back(uint8_t(c)), out.push_back(0);
  out.push_back(0), out.push_back(0);
  return out;
}

void FfsBuilder::Add(uint8_t type, const Bytes &content) {
  body_.resize(AlignUp(body_.size(), 4), 0);
  size_t total = content.size() + SECTION_HEADER_SIZE;
  bool large = total >= SIZE24_MAX;
  if (large) total = content.size() + SECTION_HEADER2_SIZE;
  size_t at = body_.size();
  body_.resize(at + (large ? SECTION_HEADER2_SIZE : SECTION_HEADER_SIZE), 0);
  PutSize24(body_, at, large ? SIZE24_MAX : uint32_t(total));
  body_[at + 3] = type;
  if (large) pe::Write32(body_, at + 4, uint32_t(total));
  lastContent_ = body_.size();
  body_.insert(body_.end(), content.begin(), content.end());
}

void FfsBuilder::AddAligned(uint8_t type, const Bytes &content, uint32_t alignment, uint32_t phase) {
  if (alignment % 4 != 0 || phase % 4 != 0 || phase >= alignment)
    throw std::invalid_argument("section content cannot be placed at " + std::to_string(phase) +
                                " modulo " + std::to_string(alignment));
  size_t at = AlignUp(body_.size(), 4);
  size_t contentAt = at + SECTION_HEADER_SIZE;
  if (contentAt % alignment != phase) {
    // A pad section is at least its own header long.
    size_t pad = SECTION_HEADER_SIZE + (phase + 2 * alignment - (contentAt + SECTION_HEADER_SIZE) % alignment) % alignment;
    Add(SECTION_RAW, Bytes(pad - SECTION_HEADER_SIZE, 0));
  }
  Add(type, content);
  alignment_ = std::max(alignment_, alignment);
}

Bytes FfsBuilder::Finish(const Guid &name, uint8_t fileType) const {
  uint8_t attributes = FFS_ATTRIB_CHECKSUM | AlignmentAttributes(alignment_);
  bool large = body_.size() + FFS_HEADER_SIZE > SIZE24_MAX;
  size_t headerSize = large ? FFS_HEADER2_SIZE : FFS_HEADER_SIZE;
  Bytes file(headerSize, 0);
  std::copy(name.bytes.begin(), name.bytes.end(), file.begin());
  file[18] = fileType;
  file[19] = attributes | (large ? FFS_ATTRIB_LARGE_FILE : 0);
  size_t size = headerSize + body_.size();
  PutSize24(file, 20, large ? 0 : uint32_t(size));
  if (large) pe::Write64(file, 24, size);
  file[16] = HeaderChecksumFor(file, headerSize);
  file[17] = uint8_t(-Sum8(body_.data(), body_.size()));
  file[23] = FFS_STATE_COMPLETE;
  file.insert(file.end(), body_.begin(), body_.end());
  return file;
}

const FfsSection *FfsFile::Find(uint8_t sectionType) const {
  for (const FfsSection &s : sections)
    if (s.type == sectionType) return &s;
  return nullptr;
}

FfsFile ParseFfs(const Bytes &b) {
  FfsFile f;
  if (b.size() < FFS_HEADER_SIZE)
    throw FormatError("truncated: " + std::to_string(b.size()) + " bytes, a file header needs 24");
  std::copy_n(b.begin(), 16, f.name.bytes.begin());
  f.headerChecksum = b[16];
  f.fileChecksum = b[17];
  f.type = b[18];
  f.attributes = b[19];
  f.state = b[23];
  f.headerSize = FFS_HEADER_SIZE;
  f.size = Size24(b, 20);
  if (f.attributes & FFS_ATTRIB_LARGE_FILE) {
    if (b.size() < FFS_HEADER2_SIZE)
      throw FormatError("truncated: " + std::to_string(b.size()) + " bytes, a large-file header needs 32");
    f.headerSize = FFS_HEADER2_SIZE;
    f.size = pe::Read64(b, 24, "extended size");
  }
  if (f.size < f.headerSize)
    throw FormatError("file size " + std::to_string(f.size) + " is smaller than its header");
  if (f.size > b.size())
    throw FormatError("file header gives " + std::to_string(f.size) + " bytes but only " +
                      std::to_string(b.size()) + " are present (truncated)");
  if (f.size < b.size())
    throw FormatError(std::to_string(b.size() - f.size) + " bytes follow the end of the file");

  uint8_t expected = HeaderChecksumFor(b, f.headerSize);
  if (f.headerChecksum != expected)
    throw FormatError("header checksum " + Hex(f.headerChecksum) + " is wrong (the header needs " +
                      Hex(expected) + ")");
  if (f.attributes & FFS_ATTRIB_CHECKSUM) {
    uint8_t data = uint8_t(-Sum8(b.data() + f.headerSize, f.size - f.headerSize));
    if (f.fileChecksum != data)
      throw FormatError("data checksum " + Hex(f.fileChecksum) + " is wrong (the data needs " +
                        Hex(data) + ")");
  } else if (f.fileChecksum != FFS_FIXED_CHECKSUM) {
    throw FormatError("data checksum " + Hex(f.fileChecksum) + " must be 0xAA when the file has no checksum");
  }

  size_t at = f.headerSize;
  while (HoldsSections(f.type)) {
    at = AlignUp(at, 4);
    if (at >= f.size) break;
    if (f.sections.size() == MAX_FILE_SECTIONS)
      throw FormatError("more than " + std::to_string(MAX_FILE_SECTIONS) + " sections (the next at offset " +
                        Hex(at) + "); no module file has that many");
    size_t left = f.size - at;
    if (left < SECTION_HEADER_SIZE)
      throw FormatError("truncated section header at offset " + Hex(at) + " (" + std::to_string(left) +
                        " bytes left)");
    FfsSection s{at, SECTION_HEADER_SIZE, b[at + 3], {}};
    size_t length = Size24(b, at);
    if (length == SIZE24_MAX) {
      if (left < SECTION_HEADER2_SIZE)
        throw FormatError("truncated extended section header at offset " + Hex(at));
      s.headerSize = SECTION_HEADER2_SIZE;
      length = pe::Read32(b, at + 4, "extended section size");
    }
    if (!SectionTypeName(s.type))
      throw FormatError("section at offset " + Hex(at) + " has unknown type " + Hex(s.type));
    if (length < s.headerSize)
      throw FormatError(Where(s) + " has a length of " + std::to_string(length) + ", shorter than its header");
    if (length > left)
      throw FormatError(Where(s) + " has a length of " + std::to_string(length) +
                        " that runs past the end of the file (" + std::to_string(left) + " bytes left)");
    s.content.assign(b.begin() + at + s.headerSize, b.begin() + at + length);
    CheckContent(s, Where(s));
    f.sections.push_back(std::move(s));
    at += length;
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
    throw FormatError("state " + Hex(f.state) + " at offset " + Hex(FFS_STATE_OFFSET) + " " + fault +
                      " (a valid file has " + Hex(FFS_STATE_COMPLETE) + " with erase polarity 0, " +
                      Hex(uint8_t(~FFS_STATE_COMPLETE)) + " with erase polarity 1)");
  const char *typeName = FileTypeName(f.type);
  if (!typeName)
    throw FormatError("file type " + Hex(f.type) + " at offset " + Hex(FFS_TYPE_OFFSET) +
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
        throw FormatError("second executable section at offset " + Hex(s.offset) + " (" + SectionTypeName(s.type) +
                          "); the first is at " + Hex(executable->offset) + " (" +
                          SectionTypeName(executable->type) + ")");
      executable = &s;
    }
    if (IsEncapsulation(s.type) && !encapsulation) encapsulation = &s;
    bool single = s.type == SECTION_USER_INTERFACE || s.type == SECTION_VERSION || s.type == SECTION_PEI_DEPEX ||
                  s.type == SECTION_DXE_DEPEX || s.type == SECTION_MM_DEPEX;
    if (!single) continue;
    if (auto first = once.find(s.type); first != once.end())
      throw FormatError("second " + std::string(SectionTypeName(s.type)) + " section at offset " + Hex(s.offset) +
                        "; the first is at " + Hex(first->second->offset));
    once[s.type] = &s;
    if ((s.type == SECTION_PEI_DEPEX && !pei) || (s.type == SECTION_DXE_DEPEX && !dxe) ||
        s.type == SECTION_MM_DEPEX)
      throw FormatError(Where(s) + " in a " + typeName + " file, which takes " +
                        (pei && dxe ? "PEI_DEPEX and DXE_DEPEX" : pei ? "PEI_DEPEX" : "DXE_DEPEX") +
                        " for its dependencies");
  }

  if (!executable) {
    if (!encapsulation)
      throw FormatError(std::string(typeName) + " file has no executable section (PE32, TE or PIC)");
    notes.push_back("no executable section outside the " + std::string(SectionTypeName(encapsulation->type)) +
                    " section at offset " + Hex(encapsulation->offset) +
                    ", which inspect does not open: the image in it is not checked");
    return notes;
  }
  uint16_t machine = pei && dxe ? 0 : pei ? rules.peiMachine : rules.dxeMachine;
  size_t base = executable->offset + executable->headerSize;
  try {
    if (executable->type == SECTION_PE32)
      pe::CheckLoadable(pe::ParsePe(executable->content), base, machine);
    else if (executable->type == SECTION_TE)
      pe::CheckLoadable(pe::ParseTe(executable->content), base, machine);
  } catch (const FormatError &e) {
    throw FormatError(Where(*executable) + ": " + e.what());
  }
  return notes;
}

std::string Describe(const FfsFile &f, const ModuleRules &rules) {
  std::ostringstream out;
  const char *typeName = FileTypeName(f.type);
  uint8_t state = PositiveState(f, rules);
  out << "file " << ToString(f.name) << "  " << f.size << " bytes\n"
      << "  type " << (typeName ? typeName : "unknown") << " (" << Hex(f.type) << ")"
      << ", attributes " << Hex(f.attributes) << " (data alignment " << DataAlignment(f.attributes)
      << (f.attributes & FFS_ATTRIB_CHECKSUM ? ", data checksum" : "") << ")"
      << ", state " << Hex(f.state)
      << (StateFault(state) ? " (not valid)" : state & FFS_STATE_MARKED_FOR_UPDATE ? " (valid, marked for update)" : " (valid)")
      << "\n"
      << "  header checksum " << Hex(f.headerChecksum) << " ok, data checksum " << Hex(f.fileChecksum)
      << " ok\n";
  for (const FfsSection &s : f.sections) {
    out << "  " << Hex(s.offset) << " " << SectionTypeName(s.type) << ", " << s.content.size()
        << " bytes";
    switch (s.type) {
      case SECTION_PE32: {
        pe::Image img = pe::ParsePe(s.content);
        out << ": " << (img.pe32plus ? "PE32+" : "PE32") << " machine " << Hex(img.machine)
            << ", subsystem " << img.subsystem << ", entry " << Hex(img.entryPoint) << ", base "
            << Hex(img.imageBase) << ", " << img.fixups.size() << " fixups";
        break;
      }
      case SECTION_TE: {
        pe::TeImage te = pe::ParseTe(s.content);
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
