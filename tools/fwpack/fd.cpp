#include "fd.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "depex.h"
#include "lzma_alone.h"
#include "pe_image.h"

namespace fw {

using pe::FormatError;
using pe::Hex;

const Guid PEI_APRIORI_FILE = *ParseGuid("1B45CC0A-156A-428A-AF62-49864DA0E6E6");
const Guid DXE_APRIORI_FILE = *ParseGuid("FC510EE7-FFDC-11D4-BD41-0080C73C8881");

namespace {

const Guid FFS2_GUID = *ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
const Guid FFS3_GUID = *ParseGuid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
const Guid LZMA_GUID = *ParseGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");

struct KnownGuided {
  const char *name;
  Guid guid;
};
const KnownGuided GUIDED[] = {
    {"LZMA", LZMA_GUID},
    {"LZMA with x86 branch filter", *ParseGuid("D42AE6BD-1352-4BFB-909A-CA72A6EAE889")},
    {"CRC32", *ParseGuid("FC1BCDB0-7D31-49AA-936A-A4600D9DD083")},
    {"Tiano compression", *ParseGuid("A31280AD-481E-41B6-95E8-127F4C984779")},
    {"Brotli", *ParseGuid("3D532050-5CDA-4FD0-879E-0F7F630D5AFB")},
};

constexpr size_t FV_HEADER_MIN = 56 + 16;  // fixed part and a block map of one entry and its end
constexpr uint32_t FVB2_ERASE_POLARITY = 0x00000800;
constexpr uint16_t GUIDED_PROCESSING_REQUIRED = 0x01;
constexpr uint8_t FILETYPE_RAW = 0x01;
constexpr uint8_t FILETYPE_FREEFORM = 0x02;
constexpr uint8_t FILETYPE_PEI_CORE = 0x04;
constexpr uint8_t FILETYPE_DXE_CORE = 0x05;
constexpr uint8_t FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr uint8_t FILETYPE_PAD = 0xF0;
constexpr uint8_t STATE_HEADER_CONSTRUCTION = 0x01;
constexpr uint8_t STATE_HEADER_VALID = 0x02;
constexpr uint8_t STATE_DATA_VALID = 0x04;
constexpr uint8_t STATE_MARKED_FOR_UPDATE = 0x08;
constexpr uint8_t STATE_DELETED = 0x10;
constexpr uint8_t STATE_HEADER_INVALID = 0x20;
constexpr uint32_t SIZE24_MAX = 0xFFFFFF;
// Files, sections and volumes one image may hold: bounds the memory a
// crafted image of tiny sections can make the listing take.
constexpr size_t MAX_NODES = 250000;

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

uint16_t Rd16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Rd32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Rd64(const uint8_t *p) { return Rd32(p) | uint64_t(Rd32(p + 4)) << 32; }
uint32_t Rd24(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
void Wr24(uint8_t *p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16); }
void Wr32(uint8_t *p, uint32_t v) { Wr24(p, v), p[3] = uint8_t(v >> 24); }
void Wr64(uint8_t *p, uint64_t v) { Wr32(p, uint32_t(v)), Wr32(p + 4, uint32_t(v >> 32)); }

Guid GuidAt(const uint8_t *p) {
  Guid g;
  std::copy_n(p, 16, g.bytes.begin());
  return g;
}

uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}

uint16_t Sum16(const uint8_t *p, size_t n) {
  uint16_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s = uint16_t(s + Rd16(p + i));
  return s;
}

bool IsErased(const uint8_t *p, size_t n, uint8_t erased) {
  return std::all_of(p, p + n, [&](uint8_t b) { return b == erased; });
}

uint8_t ErasedByte(bool polarity) { return polarity ? 0xFF : 0x00; }
uint8_t CompleteState(bool polarity) { return polarity ? uint8_t(~FFS_STATE_COMPLETE) : FFS_STATE_COMPLETE; }

uint8_t HighestBit(uint8_t v) {
  uint8_t bit = 0x80;
  while (bit && !(v & bit)) bit >>= 1;
  return bit;
}

// Thousands separated, as people read sizes.
std::string Count(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

const char *StateName(uint8_t bits) {
  switch (HighestBit(bits)) {
    case STATE_HEADER_CONSTRUCTION: return "header under construction";
    case STATE_HEADER_VALID: return "header valid, data not";
    case STATE_DATA_VALID: return "valid";
    case STATE_MARKED_FOR_UPDATE: return "marked for update";
    case STATE_DELETED: return "deleted";
    case STATE_HEADER_INVALID: return "header invalid";
    default: return "no valid state";
  }
}

// Types whose data is a section stream.
bool Sectioned(uint8_t type) {
  return type != FILETYPE_RAW && type != FILETYPE_PAD && type >= 0x02 && type <= 0x0F;
}

uint8_t HeaderChecksum(const uint8_t *header, size_t size) {
  uint8_t h[FFS_HEADER2_SIZE];
  std::copy_n(header, size, h);
  h[16] = h[17] = h[23] = 0;  // the checksum itself, the data checksum and State do not count
  return uint8_t(-Sum8(h, size));
}

std::string Utf16(const uint8_t *p, size_t n) {
  std::string text;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint16_t c = Rd16(p + i);
    if (c == 0) break;
    text += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  return text;
}

std::string GuidedName(const Guid &g) {
  for (const KnownGuided &k : GUIDED)
    if (k.guid == g) return k.name;
  return ToString(g);
}

// ---------------------------------------------------------------------------
// Reading

class Parser {
 public:
  explicit Parser(const FdLimits &limits) : limits_(limits) {}

  // `shown` is the offset the listing and messages give: for a nested volume,
  // where its FV image section's content starts in the enclosing stream.
  FdVolume Volume(const uint8_t *buf, size_t size, size_t off, const FdPath &parent, unsigned depth,
                  const std::optional<Guid> &container, size_t shown);
  FdFile File(const uint8_t *vol, size_t volLength, size_t off, bool polarity, bool ffs3, const std::string &where,
              const FdPath &parent, unsigned depth);

 private:
  std::vector<FdSection> Stream(const uint8_t *s, size_t n, size_t base, const FdPath &parent, unsigned depth,
                                const std::string &where, const Guid &file);
  void Content(FdSection &sec, const uint8_t *c, size_t n, size_t shown, const FdPath &path, unsigned depth,
               const std::string &where, const Guid &file);
  void Enter(unsigned depth) {
    if (depth > limits_.depth)
      throw FormatError("volumes, files and sections nest deeper than " + std::to_string(limits_.depth) + " levels");
    if (++nodes_ > MAX_NODES) throw FormatError("more than " + Count(MAX_NODES) + " volumes, files and sections");
  }

  FdLimits limits_;
  uint64_t decoded_ = 0;
  size_t nodes_ = 0;
};

FdPath With(const FdPath &p, FdStepKind kind, size_t offset) {
  FdPath out = p;
  out.push_back({kind, offset});
  return out;
}

FdVolume Parser::Volume(const uint8_t *buf, size_t size, size_t off, const FdPath &parent, unsigned depth,
                        const std::optional<Guid> &container, size_t shown) {
  Enter(depth);
  FdVolume v;
  v.offset = shown;
  v.container = container;
  v.path = With(parent, FdStepKind::Volume, off);
  const std::string label = v.Label();
  if (off > size || size - off < FV_HEADER_MIN)
    throw FormatError(label + ": truncated, " + std::to_string(off > size ? 0 : size - off) +
                      " bytes where a volume header needs " + std::to_string(FV_HEADER_MIN));
  const uint8_t *h = buf + off;
  if (std::memcmp(h + 40, "_FVH", 4) != 0) throw FormatError(label + ": no volume header signature (_FVH)");
  v.fileSystem = GuidAt(h + 16);
  v.length = Rd64(h + 32);
  v.attributes = Rd32(h + 44);
  v.headerLength = Rd16(h + 48);
  v.checksum = Rd16(h + 50);
  uint16_t ext = Rd16(h + 52);
  v.revision = h[55];
  if (v.length > size - off)
    throw FormatError(label + ": length " + Hex(v.length) + " runs past the end of its buffer (" + Hex(size - off) +
                      " bytes left, truncated)");
  if (v.headerLength < FV_HEADER_MIN || v.headerLength % 2 || v.headerLength > v.length)
    throw FormatError(label + ": header length " + std::to_string(v.headerLength) + " is not valid");
  if (uint16_t sum = Sum16(h, v.headerLength); sum != 0)
    throw FormatError(label + ": header checksum " + Hex(v.checksum, 4) + " is wrong (the header needs " +
                      Hex(uint16_t(v.checksum - sum), 4) + ")");
  uint64_t covered = 0;
  for (size_t at = 56;; at += 8) {
    if (at + 8 > v.headerLength) throw FormatError(label + ": block map has no end entry within the header");
    uint32_t blocks = Rd32(h + at), blockSize = Rd32(h + at + 4);
    if (blocks == 0 && blockSize == 0) break;
    if (blocks == 0 || blockSize == 0) throw FormatError(label + ": block map entry at " + Hex(at) + " has a zero field");
    covered += uint64_t(blocks) * blockSize;
    if (covered > v.length) break;
  }
  if (covered != v.length)
    throw FormatError(label + ": block map covers " + Hex(covered) + (covered > v.length ? "+" : "") +
                      " bytes but the volume length is " + Hex(v.length));
  v.polarity = v.attributes & FVB2_ERASE_POLARITY;
  v.ffs3 = v.fileSystem == FFS3_GUID;
  v.ffs = v.ffs3 || v.fileSystem == FFS2_GUID;
  v.filesStart = AlignUp(v.headerLength, 8);
  if (ext != 0) {
    if (ext < v.headerLength || ext + 20u > v.length)
      throw FormatError(label + ": extended header offset " + Hex(ext) + " lies outside the volume body");
    uint32_t extSize = Rd32(h + ext + 16);
    if (extSize < 20 || extSize > v.length - ext)
      throw FormatError(label + ": extended header size " + std::to_string(extSize) + " is not valid");
    v.name = GuidAt(h + ext);
    v.extHeader = ext;
    v.filesStart = AlignUp(ext + extSize, 8);
  }
  if (!v.ffs) {
    v.freeStart = v.length;
    return v;
  }
  const uint8_t erased = ErasedByte(v.polarity);
  size_t at = v.filesStart;
  while (true) {
    if (at >= v.length) {
      v.freeStart = size_t(v.length);
      break;
    }
    size_t left = size_t(v.length) - at;
    if (left < FFS_HEADER_SIZE || IsErased(h + at, FFS_HEADER_SIZE, erased)) {
      const uint8_t *end = h + v.length;
      const uint8_t *bad = std::find_if(h + at, end, [&](uint8_t b) { return b != erased; });
      if (bad != end)
        throw FormatError(label + ": byte at " + Hex(size_t(bad - h)) + " in the free space from " + Hex(at) +
                          " is not erased (" + Hex(erased, 2) + ")");
      v.freeStart = at;
      break;
    }
    FdFile f = File(h, size_t(v.length), at, v.polarity, v.ffs3, label, v.path, depth + 1);
    at = AlignUp(at + f.size, 8);
    v.files.push_back(std::move(f));
  }
  return v;
}

FdFile Parser::File(const uint8_t *vol, size_t volLength, size_t off, bool polarity, bool ffs3,
                    const std::string &where, const FdPath &parent, unsigned depth) {
  Enter(depth);
  const uint8_t *h = vol + off;
  FdFile f;
  f.offset = off;
  f.name = GuidAt(h);
  f.headerChecksum = h[16];
  f.fileChecksum = h[17];
  f.type = h[18];
  f.attributes = h[19];
  f.state = h[23];
  f.stateBits = polarity ? uint8_t(~f.state) : f.state;
  f.headerSize = FFS_HEADER_SIZE;
  const std::string label = where + ", file at " + Hex(off) + " (" + ToString(f.name) + ")";
  uint8_t state = HighestBit(f.stateBits);
  if (state == STATE_HEADER_CONSTRUCTION || state == STATE_HEADER_INVALID) {
    // The header cannot be trusted; a core steps over the header alone.
    f.size = FFS_HEADER_SIZE;
    return f;
  }
  if (state != STATE_HEADER_VALID && state != STATE_DATA_VALID && state != STATE_MARKED_FOR_UPDATE &&
      state != STATE_DELETED)
    throw FormatError(label + ": state " + Hex(f.state, 2) + " is no state a file can be in (erase polarity " +
                      (polarity ? "1" : "0") + ")");
  f.size = Rd24(h + 20);
  if (f.attributes & FFS_ATTRIB_LARGE_FILE) {
    if (!ffs3) throw FormatError(label + ": large-file header in a volume that is not FFS3");
    if (volLength - off < FFS_HEADER2_SIZE) throw FormatError(label + ": truncated large-file header");
    f.headerSize = FFS_HEADER2_SIZE;
    f.size = size_t(std::min<uint64_t>(Rd64(h + 24), SIZE_MAX));
  }
  if (f.size < f.headerSize)
    throw FormatError(label + ": size " + std::to_string(f.size) + " is smaller than its header");
  if (f.size > volLength - off)
    throw FormatError(label + ": size " + Hex(f.size) + " runs past the end of the volume (" + Hex(volLength - off) +
                      " bytes left)");
  if (uint8_t want = HeaderChecksum(h, f.headerSize); want != f.headerChecksum)
    throw FormatError(label + ": header checksum " + Hex(f.headerChecksum, 2) + " is wrong (the header needs " +
                      Hex(want, 2) + ")");
  if (!f.Valid()) return f;
  const uint8_t *data = h + f.headerSize;
  size_t dataSize = f.size - f.headerSize;
  if (f.attributes & FFS_ATTRIB_CHECKSUM) {
    if (uint8_t want = uint8_t(-Sum8(data, dataSize)); want != f.fileChecksum)
      throw FormatError(label + ": data checksum " + Hex(f.fileChecksum, 2) + " is wrong (the data needs " +
                        Hex(want, 2) + ")");
  } else if (f.fileChecksum != FFS_FIXED_CHECKSUM) {
    throw FormatError(label + ": data checksum " + Hex(f.fileChecksum, 2) +
                      " must be 0xAA when the file has no checksum");
  }
  f.sectioned = Sectioned(f.type);
  if (f.sectioned && limits_.descend)
    f.sections = Stream(data, dataSize, f.headerSize, With(parent, FdStepKind::File, off), depth + 1, label, f.name);
  if (f.name == PEI_APRIORI_FILE || f.name == DXE_APRIORI_FILE)
    for (FdSection &s : f.sections)
      if (s.type == SECTION_RAW) {
        s.what = f.name == PEI_APRIORI_FILE ? "PEI a-priori list" : "DXE a-priori list";
        for (size_t i = s.headerSize; i + 16 <= s.size; i += 16) {
          f.listed.push_back(GuidAt(data + s.offset + i));
          s.what += std::string(i == s.headerSize ? ": " : ", ") + GuidText(f.listed.back());
        }
      }
  return f;
}

std::vector<FdSection> Parser::Stream(const uint8_t *s, size_t n, size_t base, const FdPath &parent,
                                      unsigned depth, const std::string &where, const Guid &file) {
  std::vector<FdSection> out;
  size_t at = 0;
  while (true) {
    at = AlignUp(at, 4);
    if (at >= n) break;
    Enter(depth);
    size_t left = n - at;
    if (left < 4)
      throw FormatError(where + ": truncated section header at " + Hex(at) + " (" + std::to_string(left) +
                        " bytes left)");
    FdSection sec;
    sec.offset = at;
    sec.type = s[at + 3];
    sec.headerSize = 4;
    size_t length = Rd24(s + at);
    if (length == SIZE24_MAX) {
      if (left < 8) throw FormatError(where + ": truncated extended section header at " + Hex(at));
      sec.headerSize = 8;
      length = Rd32(s + at + 4);
    }
    const char *typeName = SectionTypeName(sec.type);
    std::string label = where + ", section at " + Hex(base + at) + " (" + (typeName ? typeName : Hex(sec.type, 2)) + ")";
    if (length < sec.headerSize)
      throw FormatError(label + ": length " + std::to_string(length) + " is shorter than its header");
    if (length > left)
      throw FormatError(label + ": length " + Hex(length) + " runs past the end of its stream (" + Hex(left) +
                        " bytes left)");
    sec.size = length;
    Content(sec, s + at + sec.headerSize, length - sec.headerSize, base + at + sec.headerSize,
            With(parent, FdStepKind::Section, at), depth + 1, label, file);
    out.push_back(std::move(sec));
    at += length;
  }
  return out;
}

void Parser::Content(FdSection &sec, const uint8_t *c, size_t n, size_t shown, const FdPath &path, unsigned depth,
                     const std::string &where, const Guid &file) {
  auto need = [&](size_t bytes) {
    if (n < bytes)
      throw FormatError(where + ": " + std::to_string(n) + " bytes of content, its header fields need " +
                        std::to_string(bytes));
  };
  std::ostringstream what;
  switch (sec.type) {
    case SECTION_COMPRESSION: {
      need(5);
      uint32_t expanded = Rd32(c);
      uint8_t kind = c[4];
      if (kind == 0) {
        if (expanded != n - 5)
          throw FormatError(where + ": uncompressed length " + std::to_string(expanded) + " differs from the " +
                            std::to_string(n - 5) + " bytes it holds");
        what << "not compressed, " << Count(expanded) << " bytes";
        sec.encapsulates = true;
        sec.streamBase = 5;
        sec.sections = Stream(c + 5, n - 5, 0, path, depth, where, file);
      } else if (kind == 1) {
        what << "standard compression, " << Count(expanded) << " bytes uncompressed (not opened)";
      } else {
        throw FormatError(where + ": compression type " + std::to_string(kind) + " is not defined");
      }
      break;
    }
    case SECTION_GUID_DEFINED: {
      need(20);
      sec.definition = GuidAt(c);
      sec.dataOffset = Rd16(c + 16);
      uint16_t attributes = Rd16(c + 18);
      if (sec.dataOffset < sec.headerSize + 20 || sec.dataOffset > sec.size)
        throw FormatError(where + ": data offset " + std::to_string(sec.dataOffset) + " is not valid");
      const uint8_t *data = c - sec.headerSize + sec.dataOffset;
      size_t dataSize = sec.size - sec.dataOffset;
      what << GuidedName(sec.definition) << ", attributes " << Hex(attributes, 4);
      if (sec.definition == LZMA_GUID) {
        uint64_t declared;
        try {
          declared = LzmaDeclaredSize(data, dataSize);
          if (declared != LZMA_SIZE_UNKNOWN && decoded_ + declared > limits_.decodedTotal)
            throw FormatError("compressed sections of this image decompress to more than " +
                              Count(limits_.decodedTotal) + " bytes together");
          Bytes decoded = LzmaDecode(data, dataSize, limits_.decodedSection);
          decoded_ += decoded.size();
          sec.lzma = true;
          sec.encapsulates = true;
          what << ", " << Count(dataSize) << " bytes compressed, " << Count(decoded.size()) << " decompressed";
          sec.sections = Stream(decoded.data(), decoded.size(), 0, path, depth, where + " (decompressed)", file);
        } catch (const FormatError &e) {
          if (std::string(e.what()).rfind(where, 0) == 0) throw;
          throw FormatError(where + ": " + e.what());
        }
      } else if (!(attributes & GUIDED_PROCESSING_REQUIRED)) {
        what << ", content needs no processing";
        sec.encapsulates = true;
        sec.streamBase = sec.dataOffset - sec.headerSize;
        sec.sections = Stream(data, dataSize, 0, path, depth, where, file);
      } else {
        what << ", " << Count(dataSize) << " bytes (not opened)";
      }
      break;
    }
    case SECTION_FIRMWARE_VOLUME_IMAGE: {
      sec.volumes.push_back(Volume(c, n, 0, path, depth, file, shown));
      if (n > sec.volumes[0].length) what << Count(n - sec.volumes[0].length) << " bytes behind the volume";
      break;
    }
    case SECTION_PE32:
      try {
        pe::Image img = pe::ParsePe(Bytes(c, c + n));
        what << (img.pe32plus ? "PE32+" : "PE32") << " machine " << Hex(img.machine) << ", subsystem "
             << img.subsystem << ", entry " << Hex(img.entryPoint) << ", base " << Hex(img.imageBase);
      } catch (const std::exception &e) {
        what << "image not read: " << e.what();
      }
      break;
    case SECTION_TE:
      try {
        pe::TeImage te = pe::ParseTe(Bytes(c, c + n));
        what << "TE machine " << Hex(te.machine) << ", entry " << Hex(te.entryPoint) << ", base "
             << Hex(te.imageBase);
      } catch (const std::exception &e) {
        what << "image not read: " << e.what();
      }
      break;
    case SECTION_PEI_DEPEX:
    case SECTION_DXE_DEPEX:
    case SECTION_MM_DEPEX:
      try {
        what << DecodeDepex(Bytes(c, c + n), sec.type == SECTION_PEI_DEPEX ? DepexKind::Pei : DepexKind::Dxe);
      } catch (const std::exception &e) {
        what << "expression not read: " << e.what();
      }
      break;
    case SECTION_USER_INTERFACE:
      what << '"' << Utf16(c, n) << '"';
      break;
    case SECTION_VERSION:
      need(2);
      what << "build " << Rd16(c) << ", \"" << Utf16(c + 2, n - 2) << '"';
      break;
    case SECTION_FREEFORM_SUBTYPE_GUID:
      need(16);
      what << ToString(GuidAt(c));
      break;
    default:
      break;
  }
  sec.what = what.str();
}

// ---------------------------------------------------------------------------
// Listing

void Line(std::ostringstream &out, unsigned level, const std::string &text) {
  out << std::string(2 * level, ' ') << text << "\n";
}

void DescribeVolume(std::ostringstream &out, const FdVolume &v, unsigned level);

void DescribeSections(std::ostringstream &out, const std::vector<FdSection> &sections, size_t base, unsigned level) {
  for (const FdSection &s : sections) {
    const char *name = SectionTypeName(s.type);
    std::string text = "section at " + Hex(base + s.offset) + " " + (name ? name : "type " + Hex(s.type, 2)) +
                       ", " + Count(s.size - s.headerSize) + " bytes";
    if (!s.what.empty()) text += ": " + s.what;
    Line(out, level, text);
    DescribeSections(out, s.sections, 0, level + 1);
    for (const FdVolume &v : s.volumes) DescribeVolume(out, v, level + 1);
  }
}

void DescribeVolume(std::ostringstream &out, const FdVolume &v, unsigned level) {
  std::ostringstream head;
  head << "volume at " << Hex(v.offset) << ": " << Hex(v.length) << " bytes, "
       << (v.ffs3 ? "FFS3" : v.ffs ? "FFS2" : "file system " + ToString(v.fileSystem)) << ", attributes "
       << Hex(v.attributes, 8) << " (erase polarity " << (v.polarity ? 1 : 0) << ", alignment " << v.Alignment()
       << "), revision " << unsigned(v.revision) << ", header checksum ok";
  if (v.name) head << ", name " << ToString(*v.name) << " (extended header at " << Hex(v.extHeader) << ")";
  Line(out, level, head.str());
  if (!v.ffs) return;
  Line(out, level + 1,
       std::to_string(v.files.size()) + (v.files.size() == 1 ? " file" : " files") + ", free space " +
           Count(v.Free()) + " bytes from " + Hex(v.freeStart));
  for (const FdFile &f : v.files) {
    const char *type = FileTypeName(f.type);
    std::ostringstream line;
    line << "file at " << Hex(f.offset) << " " << ToString(f.name) << " " << (type ? type : "type") << " ("
         << Hex(f.type, 2) << "), " << Count(f.size) << " bytes, state " << Hex(f.state, 2) << " ("
         << StateName(f.stateBits) << "), attributes " << Hex(f.attributes, 2) << " (data alignment "
         << DataAlignment(f.attributes) << ")";
    if (f.Valid() || HighestBit(f.stateBits) == STATE_HEADER_VALID || HighestBit(f.stateBits) == STATE_DELETED)
      line << ", checksums ok";
    Line(out, level + 1, line.str());
    DescribeSections(out, f.sections, f.headerSize, level + 2);
  }
}

// ---------------------------------------------------------------------------
// Writing

Bytes SectionHeader(uint8_t type, size_t contentSize) {
  if (contentSize + 4 < SIZE24_MAX) {
    Bytes h(4);
    Wr24(h.data(), uint32_t(contentSize + 4));
    h[3] = type;
    return h;
  }
  if (contentSize + 8 > UINT32_MAX) throw FormatError("a section of " + Count(contentSize) + " bytes is too large");
  Bytes h(8);
  Wr24(h.data(), SIZE24_MAX);
  h[3] = type;
  Wr32(h.data() + 4, uint32_t(contentSize + 8));
  return h;
}

// A file with its checksums; `state` as stored.
Bytes MakeFile(const Guid &name, uint8_t type, uint8_t attributes, const uint8_t *data, size_t n, uint8_t state,
               bool ffs3, size_t headerSize = 0) {
  attributes &= uint8_t(~FFS_ATTRIB_LARGE_FILE);
  bool large = headerSize == FFS_HEADER2_SIZE || n + FFS_HEADER_SIZE > SIZE24_MAX;
  if (large && !ffs3)
    throw FormatError("file " + ToString(name) + " would be " + Count(n + FFS_HEADER_SIZE) +
                      " bytes, more than a volume that is not FFS3 holds in one file");
  size_t h = large ? FFS_HEADER2_SIZE : FFS_HEADER_SIZE;
  Bytes f(h + n);
  std::copy(name.bytes.begin(), name.bytes.end(), f.begin());
  f[18] = type;
  f[19] = attributes | (large ? FFS_ATTRIB_LARGE_FILE : 0);
  if (large)
    Wr64(f.data() + 24, f.size());
  else
    Wr24(f.data() + 20, uint32_t(f.size()));
  std::copy_n(data, n, f.begin() + long(h));
  f[16] = HeaderChecksum(f.data(), h);
  f[17] = (attributes & FFS_ATTRIB_CHECKSUM) ? uint8_t(-Sum8(data, n)) : FFS_FIXED_CHECKSUM;
  f[23] = state;
  return f;
}

// Pad files carry no name of their own; all-ones marks them as nothing a
// search by name can find.
const Guid PAD_NAME = *ParseGuid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");

Bytes PadFile(size_t size, const FdVolume &v, bool large = false) {
  size_t h = large || size > SIZE24_MAX ? FFS_HEADER2_SIZE : FFS_HEADER_SIZE;
  Bytes data(size - h, ErasedByte(v.polarity));
  return MakeFile(PAD_NAME, FILETYPE_PAD, 0, data.data(), data.size(), CompleteState(v.polarity), v.ffs3, h);
}

void Put(Bytes &out, size_t at, const Bytes &what) { std::copy(what.begin(), what.end(), out.begin() + long(at)); }

const FdFile *FileAt(const FdVolume &v, size_t offset) {
  for (const FdFile &f : v.files)
    if (f.offset == offset) return &f;
  return nullptr;
}

const FdSection *SectionAt(const std::vector<FdSection> &sections, size_t offset, size_t *index = nullptr) {
  for (size_t i = 0; i < sections.size(); i++)
    if (sections[i].offset == offset) {
      if (index) *index = i;
      return &sections[i];
    }
  return nullptr;
}

// The volume bytes with file `f` replaced by `file`, which may be longer or
// shorter. The files behind it stay where they are: pad files and free space
// right behind it give the room, and a pad file fills what is left before the
// next file. nullopt (and `why`) when there is not room enough.
std::optional<Bytes> ResizeFile(const uint8_t *vol, const FdVolume &v, const FdFile &f, const Bytes &file,
                                std::string *why) {
  size_t next = size_t(v.length);
  bool more = false;
  for (const FdFile &g : v.files)
    if (g.offset > f.offset && !g.IsPad()) {
      next = g.offset;
      more = true;
      break;
    }
  size_t end = f.offset + file.size();
  size_t padAt = AlignUp(end, 8);
  if (end > next) {
    *why = "file " + ToString(f.name) + " in " + v.Label() + " needs " + Count(file.size()) + " bytes but has " +
           Count(next - f.offset) + " before " + (more ? "the next file" : "the end of the volume");
    return std::nullopt;
  }
  if (more && padAt != next && next - padAt < FFS_HEADER_SIZE) {
    *why = "file " + ToString(f.name) + " in " + v.Label() + " would leave " + Count(next - padAt) +
           " bytes before the next file, too few for a pad file";
    return std::nullopt;
  }
  Bytes out(vol, vol + v.length);
  std::fill(out.begin() + long(f.offset), out.begin() + long(next), ErasedByte(v.polarity));
  Put(out, f.offset, file);
  if (more && padAt < next) Put(out, padAt, PadFile(next - padAt, v));
  return out;
}

struct Rebuilder {
  const FdPath &path;
  uint32_t preset;
  std::function<Bytes(const uint8_t *, const FdVolume &)> leaf;

  Bytes Volume(const uint8_t *vol, const FdVolume &v, size_t i) {
    if (i + 1 == path.size()) return leaf(vol, v);
    const FdFile *f = FileAt(v, path[i + 1].offset);
    if (!f) throw std::logic_error("volume path names no file");
    Bytes file = File(vol + f->offset, *f, v, i + 1);
    std::string why;
    std::optional<Bytes> out = ResizeFile(vol, v, *f, file, &why);
    if (!out) throw FormatError(why);
    return *out;
  }

  Bytes File(const uint8_t *file, const FdFile &f, const FdVolume &v, size_t i) {
    Bytes data = Stream(file + f.headerSize, f.size - f.headerSize, f.sections, i + 1,
                        "file " + ToString(f.name) + " in " + v.Label());
    Bytes out = MakeFile(f.name, f.type, f.attributes, data.data(), data.size(), f.state, v.ffs3, f.headerSize);
    if (out.size() - data.size() != f.headerSize)
      throw FormatError("file " + ToString(f.name) + " in " + v.Label() +
                        " would need a large-file header, which would move its data");
    return out;
  }

  Bytes Stream(const uint8_t *s, size_t n, const std::vector<FdSection> &sections, size_t i, const std::string &where) {
    size_t k = 0;
    const FdSection *sec = SectionAt(sections, path[i].offset, &k);
    if (!sec) throw std::logic_error("volume path names no section");
    Bytes changed = Section(s + sec->offset, *sec, i, where);
    size_t after = sec->offset + sec->size;
    if (changed.size() != sec->size && k + 1 < sections.size())
      throw FormatError(where + ": the section at " + Hex(sec->offset) + " changes size and " +
                        std::to_string(sections.size() - k - 1) + " more sections follow it");
    Bytes out(s, s + sec->offset);
    out.insert(out.end(), changed.begin(), changed.end());
    if (changed.size() == sec->size) out.insert(out.end(), s + after, s + n);
    return out;
  }

  Bytes Section(const uint8_t *p, const FdSection &sec, size_t i, const std::string &where) {
    const uint8_t *content = p + sec.headerSize;
    size_t contentSize = sec.size - sec.headerSize;
    if (sec.type == SECTION_FIRMWARE_VOLUME_IMAGE) {
      Bytes vol = Volume(content, sec.volumes.at(0), i + 1);
      Bytes out(p, p + sec.size);
      Put(out, sec.headerSize, vol);
      return out;
    }
    if (sec.type == SECTION_COMPRESSION && sec.encapsulates) {
      Bytes inner = Stream(content + 5, contentSize - 5, sec.sections, i + 1, where);
      Bytes body(5);
      Wr32(body.data(), uint32_t(inner.size()));
      body.insert(body.end(), inner.begin(), inner.end());
      Bytes out = SectionHeader(SECTION_COMPRESSION, body.size());
      out.insert(out.end(), body.begin(), body.end());
      return out;
    }
    if (sec.type == SECTION_GUID_DEFINED && sec.lzma) {
      const uint8_t *data = p + sec.dataOffset;
      Bytes decoded = LzmaDecode(data, sec.size - sec.dataOffset, UINT64_MAX);
      Bytes inner = Stream(decoded.data(), decoded.size(), sec.sections, i + 1, where + " (decompressed)");
      Bytes packed = LzmaEncode(inner, preset, data[0]);
      // GUID, data offset, attributes, then whatever the definition keeps in front of the data.
      Bytes body(p + sec.headerSize, p + sec.dataOffset);
      Bytes out = SectionHeader(SECTION_GUID_DEFINED, body.size() + packed.size());
      Wr16At(body, out.size() + body.size());
      out.insert(out.end(), body.begin(), body.end());
      out.insert(out.end(), packed.begin(), packed.end());
      return out;
    }
    const char *type = SectionTypeName(sec.type);
    throw FormatError(where + ": the volume lies inside a section (" + std::string(type ? type : "unknown") +
                      (sec.type == SECTION_GUID_DEFINED ? " " + GuidedName(sec.definition) : "") +
                      ") that fwpack does not rebuild");
  }

  static void Wr16At(Bytes &guided, size_t dataOffset) {
    guided[16] = uint8_t(dataOffset), guided[17] = uint8_t(dataOffset >> 8);
  }
};

// ---------------------------------------------------------------------------
// Insertion

struct Incoming {
  std::string label;
  Bytes bytes;  // state as the target volume stores it
  FdFile file;
};

bool PeiType(uint8_t t) { return t == FV_FILETYPE_PEIM || t == FILETYPE_COMBINED_PEIM_DRIVER; }
bool DxeType(uint8_t t) { return t == FV_FILETYPE_DRIVER; }

void CollectVolumes(const std::vector<FdVolume> &in, std::vector<const FdVolume *> &out);

void CollectVolumes(const std::vector<FdSection> &sections, std::vector<const FdVolume *> &out) {
  for (const FdSection &s : sections) {
    CollectVolumes(s.volumes, out);
    CollectVolumes(s.sections, out);
  }
}

// Outer volumes first, each followed by the volumes inside it.
void CollectVolumes(const std::vector<FdVolume> &in, std::vector<const FdVolume *> &out) {
  for (const FdVolume &v : in) {
    out.push_back(&v);
    for (const FdFile &f : v.files) CollectVolumes(f.sections, out);
  }
}

const FdVolume *FindByPath(const std::vector<const FdVolume *> &all, const FdPath &path) {
  for (const FdVolume *v : all) {
    if (v->path.size() != path.size()) continue;
    bool same = true;
    for (size_t i = 0; i < path.size() && same; i++)
      same = v->path[i].kind == path[i].kind && v->path[i].offset == path[i].offset;
    if (same) return v;
  }
  return nullptr;
}

const FdVolume *ChooseVolume(const std::vector<const FdVolume *> &all, const std::vector<Incoming> &files,
                             const InsertOptions &options) {
  if (options.volume) {
    std::vector<const FdVolume *> hits;
    for (const FdVolume *v : all)
      if ((v->name && *v->name == *options.volume) || (v->container && *v->container == *options.volume))
        hits.push_back(v);
    if (hits.empty())
      throw FormatError("no volume is named " + ToString(*options.volume) +
                        " (neither by its extended header nor by the file that holds it)");
    if (hits.size() > 1) {
      std::string where;
      for (const FdVolume *v : hits) where += (where.empty() ? "" : ", ") + Hex(v->offset);
      throw FormatError(ToString(*options.volume) + " holds " + std::to_string(hits.size()) + " volumes (at " + where +
                        "): name one by its own GUID");
    }
    if (!hits[0]->ffs) throw FormatError(hits[0]->Label() + " is not a firmware file system");
    return hits[0];
  }
  bool pei = std::all_of(files.begin(), files.end(), [](const Incoming &f) { return PeiType(f.file.type); });
  bool dxe = std::all_of(files.begin(), files.end(), [](const Incoming &f) { return DxeType(f.file.type); });
  if (!pei && !dxe)
    throw FormatError("the files are not all PEIMs or all DXE drivers: choose the volume with --volume");
  for (const FdVolume *v : all)
    for (const FdFile &f : v->files)
      if (f.Valid() && (pei ? PeiType(f.type) || f.type == FILETYPE_PEI_CORE : DxeType(f.type) || f.type == FILETYPE_DXE_CORE))
        return v;
  throw FormatError(std::string("no volume holds ") + (pei ? "PEIMs or the PEI core" : "DXE drivers or the DXE core") +
                    ": choose the volume with --volume");
}

// GUIDs an a-priori file lists: the contents of its RAW sections.
std::vector<Guid> AprioriList(const uint8_t *vol, const FdFile &f, const std::string &where) {
  std::vector<Guid> out;
  for (const FdSection &s : f.sections) {
    if (s.type != SECTION_RAW)
      throw FormatError(where + ": a-priori file holds a " + std::string(SectionTypeName(s.type) ? SectionTypeName(s.type) : "unknown") +
                        " section; fwpack only extends one of RAW sections");
    size_t n = s.size - s.headerSize;
    if (n % 16) throw FormatError(where + ": a-priori file's RAW section is not a list of GUIDs");
    const uint8_t *p = vol + f.offset + f.headerSize + s.offset + s.headerSize;
    for (size_t i = 0; i < n; i += 16) out.push_back(GuidAt(p + i));
  }
  return out;
}

Bytes AprioriBody(const std::vector<Guid> &list) {
  Bytes raw;
  for (const Guid &g : list) raw.insert(raw.end(), g.bytes.begin(), g.bytes.end());
  Bytes body = SectionHeader(SECTION_RAW, raw.size());
  body.insert(body.end(), raw.begin(), raw.end());
  return body;
}

FdVolume ShallowVolume(const Bytes &vol, const FdVolume &like) {
  FdLimits shallow;
  shallow.descend = false;
  Parser p(shallow);
  FdVolume v = p.Volume(vol.data(), vol.size(), 0, {}, 0, like.container, like.offset);
  v.offset = like.offset;
  v.path = like.path;
  return v;
}

struct Placer {
  std::vector<Incoming> &files;
  const InsertOptions &options;
  std::string *report;

  Bytes operator()(const uint8_t *vol, const FdVolume &target) {
    const std::string label = target.Label();
    Bytes out(vol, vol + target.length);
    FdVolume v = target;
    std::optional<Bytes> apriori;  // a new a-priori file to place behind the files
    if (options.apriori) {
      bool pei = PeiType(files[0].file.type);
      for (const Incoming &f : files)
        if (PeiType(f.file.type) != pei || (!pei && !DxeType(f.file.type)))
          throw FormatError("--apriori: " + f.label + " is neither a PEIM nor a DXE driver like the others");
      const Guid name = pei ? PEI_APRIORI_FILE : DXE_APRIORI_FILE;
      const FdFile *old = nullptr;
      for (const FdFile &f : v.files)
        if (f.Valid() && f.name == name) old = &f;
      std::vector<Guid> list;
      if (old) list = AprioriList(vol, *old, label);
      for (const Incoming &f : files)
        if (std::find(list.begin(), list.end(), f.file.name) == list.end()) list.push_back(f.file.name);
      Bytes body = AprioriBody(list);
      if (old) {
        Bytes file = MakeFile(name, old->type, old->attributes, body.data(), body.size(), old->state, v.ffs3);
        std::string why;
        if (std::optional<Bytes> grown = ResizeFile(out.data(), v, *old, file, &why)) {
          out = *grown;
          if (report) *report += label + ": a-priori file at " + Hex(old->offset) + " now lists " +
                                 std::to_string(list.size()) + " files\n";
        } else {
          // No room to grow where it is: the old one becomes a pad file of
          // its own size and the longer list goes behind the new files.
          Put(out, old->offset, PadFile(old->size, v, old->headerSize == FFS_HEADER2_SIZE));
          apriori = file;
          if (report) *report += label + ": a-priori file at " + Hex(old->offset) + " turned into a pad file\n";
        }
        v = ShallowVolume(out, target);
      } else {
        apriori = MakeFile(name, FILETYPE_FREEFORM, FFS_ATTRIB_CHECKSUM, body.data(), body.size(),
                           CompleteState(v.polarity), v.ffs3);
      }
    }
    size_t at = v.freeStart;
    auto place = [&](const Bytes &file, uint8_t attributes, size_t headerSize, const std::string &what) {
      uint64_t alignment = DataAlignment(attributes);
      if (alignment > target.Alignment())
        throw FormatError(label + " is aligned to " + std::to_string(target.Alignment()) + " bytes, less than the " +
                          std::to_string(alignment) + "-byte data alignment " + what + " asks for");
      size_t fileAt = AlignUp(at + headerSize, size_t(alignment)) - headerSize;
      if (fileAt != at && fileAt - at < FFS_HEADER_SIZE) fileAt += size_t(alignment);
      uint64_t needs = (fileAt - at) + file.size();
      if (at > target.length || needs > target.length - at)
        throw FormatError(label + " has no room for " + what + " (needs " + Count(needs) + " bytes, " +
                          Count(at > target.length ? 0 : target.length - at) + " free)");
      if (fileAt != at) Put(out, at, PadFile(fileAt - at, v));
      Put(out, fileAt, file);
      if (report)
        *report += what + ": at " + Hex(fileAt) + " in " + label +
                   (fileAt != at ? ", behind a pad file of " + Count(fileAt - at) + " bytes" : "") + "\n";
      at = AlignUp(fileAt + file.size(), 8);
    };
    for (const Incoming &f : files) {
      if (f.file.headerSize == FFS_HEADER2_SIZE && !v.ffs3)
        throw FormatError(f.label + " has a large-file header, which " + label + " (not FFS3) cannot hold");
      place(f.bytes, f.file.attributes, f.file.headerSize, f.label);
    }
    if (apriori) place(*apriori, (*apriori)[19], FFS_HEADER_SIZE, "the a-priori file");
    return out;
  }
};

}  // namespace

bool FdFile::Valid() const {
  uint8_t s = HighestBit(stateBits);
  return s == STATE_DATA_VALID || s == STATE_MARKED_FOR_UPDATE;
}

std::string FdVolume::Label() const {
  std::string text = "volume at " + Hex(offset);
  if (container) text += " in file " + ToString(*container);
  return text;
}

bool IsFirmwareImage(const Bytes &data) {
  auto volumeAt = [&](size_t at) { return data.size() - at >= 44 && std::memcmp(&data[at + 40], "_FVH", 4) == 0; };
  if (data.size() < 44) return false;
  if (volumeAt(0)) return true;
  // A single firmware file states its own length.
  if (data.size() >= FFS_HEADER_SIZE) {
    size_t size = Rd24(&data[20]);
    if ((data[19] & FFS_ATTRIB_LARGE_FILE) && data.size() >= FFS_HEADER2_SIZE) size = size_t(Rd64(&data[24]));
    if (size == data.size()) return false;
  }
  for (size_t at = 8; at + 44 <= data.size(); at += 8)
    if (volumeAt(at)) return true;
  return false;
}

FdImage ParseImage(const Bytes &data, const FdLimits &limits) {
  if (data.size() > FD_MAX_IMAGE_SIZE)
    throw FormatError("image of " + Count(data.size()) + " bytes is larger than the " + Count(FD_MAX_IMAGE_SIZE) +
                      " this tool reads");
  Parser parser(limits);
  FdImage image;
  image.size = data.size();
  for (size_t at = 0; at + 44 <= data.size();) {
    if (std::memcmp(&data[at + 40], "_FVH", 4) != 0) {
      at += 8;
      continue;
    }
    FdVolume v = parser.Volume(data.data(), data.size(), at, {}, 0, std::nullopt, at);
    at += AlignUp(size_t(v.length), 8);
    image.volumes.push_back(std::move(v));
  }
  if (image.volumes.empty()) throw FormatError("no firmware volume header (_FVH) at any 8-byte boundary");
  return image;
}

std::string DescribeImage(const FdImage &image) {
  std::ostringstream out;
  out << "firmware image, " << Count(image.size) << " bytes (" << Hex(image.size) << "), " << image.volumes.size()
      << (image.volumes.size() == 1 ? " volume" : " volumes") << "\n";
  for (const FdVolume &v : image.volumes) DescribeVolume(out, v, 1);
  return out.str();
}

Bytes InsertFiles(const Bytes &image, const std::vector<InsertFile> &inputs, const InsertOptions &options,
                  std::string *report) {
  if (inputs.empty()) throw FormatError("no files to insert");
  FdImage parsed = ParseImage(image, options.limits);
  std::vector<const FdVolume *> all;
  CollectVolumes(parsed.volumes, all);

  std::vector<Incoming> files;
  for (const InsertFile &in : inputs) {
    Parser p(options.limits);
    if (in.bytes.size() < FFS_HEADER_SIZE)
      throw FormatError(in.label + ": truncated, " + std::to_string(in.bytes.size()) + " bytes, a file header needs 24");
    // A lone file may come in either polarity; its state says which.
    uint8_t state = in.bytes[23];
    bool inverted = state == uint8_t(~FFS_STATE_COMPLETE);
    if (state != FFS_STATE_COMPLETE && !inverted)
      throw FormatError(in.label + ": state " + Hex(state, 2) + " is not that of a complete file (0x07)");
    FdFile f = p.File(in.bytes.data(), in.bytes.size(), 0, inverted, true, in.label, {}, 0);
    if (f.size != in.bytes.size())
      throw FormatError(in.label + ": " + Count(in.bytes.size() - f.size) + " bytes follow the end of the file");
    if (f.IsPad()) throw FormatError(in.label + ": is a pad file");
    for (const Incoming &other : files)
      if (other.file.name == f.name)
        throw FormatError(in.label + ": file " + ToString(f.name) + " is also given as " + other.label);
    files.push_back({in.label, in.bytes, f});
  }
  for (const Incoming &f : files)
    for (const FdVolume *v : all)
      for (const FdFile &g : v->files)
        if (g.Valid() && !g.IsPad() && g.name == f.file.name)
          throw FormatError(f.label + ": file " + ToString(f.file.name) + " is already in " + v->Label() + " at " +
                            Hex(g.offset));

  const FdVolume *target = ChooseVolume(all, files, options);
  for (Incoming &f : files) f.bytes[23] = CompleteState(target->polarity);
  const FdPath path = target->path;

  Placer placer{files, options, report};
  Rebuilder rebuild{path, options.lzmaPreset, std::ref(placer)};
  Bytes out = image;
  const FdVolume &top = *FindByPath(all, FdPath{path[0]});
  Bytes vol = rebuild.Volume(image.data() + top.offset, top, 0);
  Put(out, top.offset, vol);

  // Read back what is about to be written: every checksum, the files in place.
  FdImage check;
  try {
    check = ParseImage(out, options.limits);
  } catch (const FormatError &e) {
    throw FormatError(std::string("the rebuilt image does not read back: ") + e.what());
  }
  std::vector<const FdVolume *> after;
  CollectVolumes(check.volumes, after);
  const FdVolume *placed = FindByPath(after, path);
  if (!placed) throw FormatError("the rebuilt image has lost " + target->Label());
  for (const Incoming &f : files) {
    auto it = std::find_if(placed->files.begin(), placed->files.end(),
                           [&](const FdFile &g) { return g.Valid() && g.name == f.file.name; });
    if (it == placed->files.end() || it->size != f.bytes.size())
      throw FormatError("the rebuilt image lacks " + f.label + " in " + target->Label());
    if ((it->offset + it->headerSize) % DataAlignment(it->attributes) != 0)
      throw FormatError("the rebuilt image has " + f.label + " at " + Hex(it->offset) + ", off its data alignment");
  }
  if (options.apriori) {
    const Guid name = PeiType(files[0].file.type) ? PEI_APRIORI_FILE : DXE_APRIORI_FILE;
    auto it = std::find_if(placed->files.begin(), placed->files.end(),
                           [&](const FdFile &g) { return g.Valid() && g.name == name; });
    for (const Incoming &f : files)
      if (it == placed->files.end() || std::find(it->listed.begin(), it->listed.end(), f.file.name) == it->listed.end())
        throw FormatError("the rebuilt image's a-priori file does not list " + f.label);
  }
  return out;
}

}  // namespace fw
