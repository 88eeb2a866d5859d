#include "fd.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "depex.h"
#include "host/pe_image.h"

namespace fw {

using host::FormatError;
using host::Hex;

namespace {

// Files, sections and volumes one image may hold: bounds the memory a
// crafted image of tiny sections can make the listing take.
constexpr size_t MAX_NODES = 250000;
// GUIDs of an a-priori list the listing shows; the rest are counted.
constexpr size_t MAX_LISTED_SHOWN = 64;

// A bound the whole parse is held to; reading on after it would not be bounded.
struct LimitFault : FormatFault {
  using FormatFault::FormatFault;
};

bool IsErased(const uint8_t *p, size_t n, uint8_t erased) {
  return std::all_of(p, p + n, [&](uint8_t b) { return b == erased; });
}

uint8_t HighestBit(uint8_t v) {
  uint8_t bit = 0x80;
  while (bit && !(v & bit)) bit >>= 1;
  return bit;
}

const char *StateName(uint8_t bits) {
  switch (HighestBit(bits)) {
    case FFS_STATE_HEADER_CONSTRUCTION: return "header under construction";
    case FFS_STATE_HEADER_VALID: return "header valid, data not";
    case FFS_STATE_DATA_VALID: return "valid";
    case FFS_STATE_MARKED_FOR_UPDATE: return "marked for update";
    case FFS_STATE_DELETED: return "deleted";
    case FFS_STATE_HEADER_INVALID: return "header invalid";
    default: return "no valid state";
  }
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

FdPath With(const FdPath &p, FdStepKind kind, size_t offset) {
  FdPath out = p;
  out.push_back({kind, offset});
  return out;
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
  // `lone`: the buffer is this one file, whose state is not judged.
  FdFile File(const uint8_t *vol, size_t volLength, size_t off, bool polarity, bool ffs3, const std::string &where,
              const FdPath &parent, unsigned depth, bool lone = false);
  std::vector<std::string> faults;

 private:
  std::vector<FdSection> Stream(const uint8_t *s, size_t n, size_t base, const FdPath &parent, unsigned depth,
                                const std::string &where, const Guid &file, const char *end);
  void Content(FdSection &sec, const uint8_t *c, size_t n, size_t shown, const FdPath &path, unsigned depth,
               const std::string &where, const Guid &file);
  void Enter(unsigned depth) {
    if (depth > limits_.depth)
      throw LimitFault("", "volumes, files and sections nest deeper than " + std::to_string(limits_.depth) + " levels");
    if (++nodes_ > MAX_NODES) throw LimitFault("", "more than " + Count(MAX_NODES) + " volumes, files and sections");
  }
  // keepGoing: the fault is noted and the caller reads on; else it is thrown.
  void Note(const FormatFault &e, std::string &on) {
    if (!limits_.keepGoing || dynamic_cast<const LimitFault *>(&e)) throw;
    on = e.detail.empty() ? e.what() : e.detail;
    faults.push_back(e.what());
  }

  FdLimits limits_;
  uint64_t decoded_ = 0;
  size_t nodes_ = 0;
};

FdVolume Parser::Volume(const uint8_t *buf, size_t size, size_t off, const FdPath &parent, unsigned depth,
                        const std::optional<Guid> &container, size_t shown) {
  Enter(depth);
  FdVolume v;
  v.offset = shown;
  v.container = container;
  v.path = With(parent, FdStepKind::Volume, off);
  const std::string label = v.Label();
  auto fault = [&](const std::string &detail) { return FormatFault(label, detail); };
  if (off > size || size - off < FV_HEADER_MIN)
    throw fault("truncated, " + std::to_string(off > size ? 0 : size - off) + " bytes where a volume header needs " +
                std::to_string(FV_HEADER_MIN));
  const uint8_t *h = buf + off;
  if (std::memcmp(h + FV_SIGNATURE_OFFSET, "_FVH", 4) != 0) throw fault("no volume header signature (_FVH)");
  v.fileSystem = GuidAt(h + FV_FILE_SYSTEM_OFFSET);
  v.length = Rd64(h + FV_LENGTH_OFFSET);
  v.attributes = Rd32(h + FV_ATTRIBUTES_OFFSET);
  v.headerLength = Rd16(h + FV_HEADER_LENGTH_OFFSET);
  v.checksum = Rd16(h + FV_CHECKSUM_OFFSET);
  uint16_t ext = Rd16(h + FV_EXT_HEADER_OFFSET);
  v.revision = h[FV_REVISION_OFFSET];
  if (v.length > size - off)
    throw fault("length " + Hex(v.length) + " runs past the end of its buffer (" + Hex(size - off) +
                " bytes left, truncated)");
  if (v.headerLength < FV_HEADER_MIN || v.headerLength % 2 || v.headerLength > v.length)
    throw fault("header length " + std::to_string(v.headerLength) + " is not valid");
  if (uint16_t sum = Sum16(h, v.headerLength); sum != 0)
    throw fault("header checksum " + Hex(v.checksum, 4) + " is wrong (the header needs " +
                Hex(uint16_t(v.checksum - sum), 4) + ")");
  uint64_t covered = 0;
  for (size_t at = FV_BLOCK_MAP_OFFSET;; at += FV_BLOCK_ENTRY_SIZE) {
    if (at + FV_BLOCK_ENTRY_SIZE > v.headerLength) throw fault("block map has no end entry within the header");
    uint32_t blocks = Rd32(h + at), blockSize = Rd32(h + at + 4);
    if (blocks == 0 && blockSize == 0) break;
    if (blocks == 0 || blockSize == 0) throw fault("block map entry at " + Hex(at) + " has a zero field");
    v.lastBlockEntry = at;
    covered += uint64_t(blocks) * blockSize;
    if (covered > v.length) break;
  }
  if (covered != v.length)
    throw fault("block map covers " + Hex(covered) + (covered > v.length ? "+" : "") +
                " bytes but the volume length is " + Hex(v.length));
  v.polarity = v.attributes & FVB2_ERASE_POLARITY;
  v.ffs3 = v.fileSystem == FFS3_FILE_SYSTEM;
  v.ffs = v.ffs3 || v.fileSystem == FFS2_FILE_SYSTEM;
  v.filesStart = AlignUp(v.headerLength, 8);
  if (ext != 0) {
    if (ext < v.headerLength || ext + FV_EXT_HEADER_MIN > v.length)
      throw fault("extended header offset " + Hex(ext) + " lies outside the volume body");
    uint32_t extSize = Rd32(h + ext + FV_EXT_SIZE_OFFSET);
    if (extSize < FV_EXT_HEADER_MIN || extSize > v.length - ext)
      throw fault("extended header size " + std::to_string(extSize) + " is not valid");
    v.name = GuidAt(h + ext + FV_EXT_NAME_OFFSET);
    v.extHeader = ext;
    v.filesStart = AlignUp(ext + extSize, 8);
  }
  if (!v.ffs) {
    v.freeStart = v.length;
    return v;
  }
  const uint8_t erased = ErasedByte(v.polarity);
  size_t at = v.filesStart;
  std::map<Guid, size_t, bool (*)(const Guid &, const Guid &)> names(
      [](const Guid &a, const Guid &b) { return a.bytes < b.bytes; });
  while (true) {
    if (at >= v.length) {
      v.freeStart = size_t(v.length);
      break;
    }
    size_t left = size_t(v.length) - at;
    if (left < FFS_HEADER_SIZE || IsErased(h + at, FFS_HEADER_SIZE, erased)) {
      v.freeStart = at;
      const uint8_t *end = h + v.length;
      const uint8_t *bad = std::find_if(h + at, end, [&](uint8_t b) { return b != erased; });
      if (bad != end) {
        try {
          throw fault("byte at " + Hex(size_t(bad - h)) + " in the free space from " + Hex(at) + " is not erased (" +
                      Hex(erased, 2) + ")");
        } catch (const FormatFault &e) {
          Note(e, v.fault);
        }
      }
      break;
    }
    try {
      FdFile f = File(h, size_t(v.length), at, v.polarity, v.ffs3, label, v.path, depth + 1);
      at = AlignUp(at + f.size, 8);
      // A volume holds each name once; a copy marked for update is the one
      // its replacement supersedes.
      if (f.Current() && !f.IsPad()) {
        auto [first, fresh] = names.emplace(f.name, f.offset);
        if (!fresh) {
          try {
            throw FormatFault(label + ", file at " + Hex(f.offset) + " (" + ToString(f.name) + ")",
                              "the file at " + Hex(first->second) + " has the same name; a volume holds each name once");
          } catch (const FormatFault &e) {
            Note(e, f.fault);
          }
        }
      }
      v.files.push_back(std::move(f));
    } catch (const FormatFault &e) {
      FdFile f;
      f.offset = at;
      f.name = GuidAt(h + at);
      f.type = h[at + FFS_TYPE_OFFSET];
      f.state = h[at + FFS_STATE_OFFSET];
      f.stateBits = v.polarity ? uint8_t(~f.state) : f.state;
      f.headerSize = FFS_HEADER_SIZE;
      Note(e, f.fault);
      // Read on behind it when its size can be believed.
      size_t size = Rd24(h + at + FFS_SIZE_OFFSET);
      v.files.push_back(f);
      if (size < FFS_HEADER_SIZE || size > left || (h[at + FFS_ATTRIBUTES_OFFSET] & FFS_ATTRIB_LARGE_FILE)) {
        v.fault = "files from " + Hex(at + size_t(FFS_HEADER_SIZE)) + " on not read";
        v.freeStart = size_t(v.length);
        break;
      }
      v.files.back().size = size;
      at = AlignUp(at + size, 8);
    }
  }
  return v;
}

FdFile Parser::File(const uint8_t *vol, size_t volLength, size_t off, bool polarity, bool ffs3,
                    const std::string &where, const FdPath &parent, unsigned depth, bool lone) {
  Enter(depth);
  const uint8_t *h = vol + off;
  FdFile f;
  f.offset = off;
  f.name = GuidAt(h);
  f.headerChecksum = h[FFS_HEADER_CHECKSUM_OFFSET];
  f.fileChecksum = h[FFS_DATA_CHECKSUM_OFFSET];
  f.type = h[FFS_TYPE_OFFSET];
  f.attributes = h[FFS_ATTRIBUTES_OFFSET];
  f.state = h[FFS_STATE_OFFSET];
  f.stateBits = polarity ? uint8_t(~f.state) : f.state;
  f.headerSize = FFS_HEADER_SIZE;
  const std::string label =
      lone ? where : (where.empty() ? "" : where + ", ") + "file at " + Hex(off) + " (" + ToString(f.name) + ")";
  auto fault = [&](const std::string &detail) { return FormatFault(label, detail); };
  uint8_t state = lone ? FFS_STATE_DATA_VALID : HighestBit(f.stateBits);
  if (state == FFS_STATE_HEADER_CONSTRUCTION || state == FFS_STATE_HEADER_INVALID) {
    // The header cannot be trusted; a core steps over the header alone.
    f.size = FFS_HEADER_SIZE;
    return f;
  }
  if (state != FFS_STATE_HEADER_VALID && state != FFS_STATE_DATA_VALID && state != FFS_STATE_MARKED_FOR_UPDATE &&
      state != FFS_STATE_DELETED)
    throw fault("state " + Hex(f.state, 2) + " is no state a file can be in (erase polarity " +
                (polarity ? "1" : "0") + ")");
  f.size = Rd24(h + FFS_SIZE_OFFSET);
  if (f.attributes & FFS_ATTRIB_LARGE_FILE) {
    if (!ffs3) throw fault("large-file header in a volume that is not FFS3");
    if (volLength - off < FFS_HEADER2_SIZE)
      throw fault("truncated: " + std::to_string(volLength - off) + " bytes, a large-file header needs 32");
    f.headerSize = FFS_HEADER2_SIZE;
    f.size = size_t(std::min<uint64_t>(Rd64(h + FFS_EXTENDED_SIZE_OFFSET), SIZE_MAX));
  }
  if (f.size < f.headerSize) throw fault("size " + std::to_string(f.size) + " is smaller than its header");
  if (f.size > volLength - off) {
    if (lone)
      throw fault("file header gives " + std::to_string(f.size) + " bytes but only " + std::to_string(volLength) +
                  " are present (truncated)");
    throw fault("size " + Hex(f.size) + " runs past the end of the volume (" + Hex(volLength - off) + " bytes left)");
  }
  if (lone && f.size < volLength) throw fault(std::to_string(volLength - f.size) + " bytes follow the end of the file");
  if (uint8_t want = FileHeaderChecksum(h, f.headerSize); want != f.headerChecksum)
    throw fault("header checksum " + Hex(f.headerChecksum, 2) + " is wrong (the header needs " + Hex(want, 2) + ")");
  if (!lone && !f.Valid()) return f;
  const uint8_t *data = h + f.headerSize;
  size_t dataSize = f.size - f.headerSize;
  if (f.attributes & FFS_ATTRIB_CHECKSUM) {
    if (uint8_t want = uint8_t(-Sum8(data, dataSize)); want != f.fileChecksum)
      throw fault("data checksum " + Hex(f.fileChecksum, 2) + " is wrong (the data needs " + Hex(want, 2) + ")");
  } else if (f.fileChecksum != FFS_FIXED_CHECKSUM) {
    throw fault("data checksum " + Hex(f.fileChecksum, 2) + " must be 0xAA when the file has no checksum");
  }
  f.sectioned = HoldsSections(f.type) && f.type != FV_FILETYPE_FFS_PAD;
  if (f.sectioned && limits_.descend) {
    try {
      f.sections = Stream(data, dataSize, f.headerSize, With(parent, FdStepKind::File, off), depth + 1, label, f.name,
                          "the file");
    } catch (const FormatFault &e) {
      Note(e, f.fault);
    }
  }
  if (f.name == PEI_APRIORI_FILE || f.name == DXE_APRIORI_FILE)
    for (FdSection &s : f.sections)
      if (s.type == SECTION_RAW) {
        s.what = f.name == PEI_APRIORI_FILE ? "PEI a-priori list" : "DXE a-priori list";
        size_t shown = 0;
        for (size_t i = s.headerSize; i + 16 <= s.size; i += 16) {
          f.listed.push_back(GuidAt(data + s.offset + i));
          if (shown++ < MAX_LISTED_SHOWN) s.what += std::string(i == s.headerSize ? ": " : ", ") + GuidText(f.listed.back());
        }
        if (shown > MAX_LISTED_SHOWN) s.what += ", ... (" + Count(shown) + " in all)";
        // A core reads the list as whole GUIDs; the edits refuse to change one that is not.
        if ((s.size - s.headerSize) % 16 && s.fault.empty()) {
          try {
            throw FormatFault(label + ", section at " + Hex(f.headerSize + s.offset) + " (RAW)",
                              "a-priori list of " + Count(s.size - s.headerSize) + " bytes is no whole number of GUIDs");
          } catch (const FormatFault &e) {
            Note(e, s.fault);
          }
        }
      }
  return f;
}

std::vector<FdSection> Parser::Stream(const uint8_t *s, size_t n, size_t base, const FdPath &parent,
                                      unsigned depth, const std::string &where, const Guid &file, const char *end) {
  std::vector<FdSection> out;
  size_t at = 0;
  while (true) {
    at = AlignUp(at, 4);
    if (at >= n) break;
    Enter(depth);
    if (out.size() == MAX_FILE_SECTIONS)
      throw FormatFault(where, "more than " + std::to_string(MAX_FILE_SECTIONS) + " sections (the next at offset " +
                                   Hex(base + at) + "); no module file has that many");
    size_t left = n - at;
    if (left < SECTION_HEADER_SIZE)
      throw FormatFault(where, "truncated section header at " + Hex(base + at) + " (" + std::to_string(left) +
                                   " bytes left)");
    FdSection sec;
    sec.offset = at;
    sec.type = s[at + 3];
    sec.headerSize = SECTION_HEADER_SIZE;
    size_t length = Rd24(s + at);
    if (length == SIZE24_MAX) {
      if (left < SECTION_HEADER2_SIZE)
        throw FormatFault(where, "truncated extended section header at " + Hex(base + at));
      sec.headerSize = SECTION_HEADER2_SIZE;
      length = Rd32(s + at + 4);
    }
    const char *typeName = SectionTypeName(sec.type);
    std::string label =
        where + ", section at " + Hex(base + at) + " (" + (typeName ? typeName : "type " + Hex(sec.type, 2)) + ")";
    if (!typeName) throw FormatFault(label, "unknown type " + Hex(sec.type, 2));
    if (length < sec.headerSize)
      throw FormatFault(label, "length " + std::to_string(length) + " is shorter than its header");
    if (length > left)
      throw FormatFault(label, "length " + Hex(length) + " runs past the end of " + end + " (" + Hex(left) +
                                   " bytes left)");
    sec.size = length;
    try {
      Content(sec, s + at + sec.headerSize, length - sec.headerSize, base + at + sec.headerSize,
              With(parent, FdStepKind::Section, at), depth + 1, label, file);
    } catch (const FormatFault &e) {
      Note(e, sec.fault);
    }
    out.push_back(std::move(sec));
    at += length;
  }
  return out;
}

void Parser::Content(FdSection &sec, const uint8_t *c, size_t n, size_t shown, const FdPath &path, unsigned depth,
                     const std::string &where, const Guid &file) {
  auto need = [&](size_t bytes) {
    if (n < bytes)
      throw FormatFault(where, std::to_string(n) + " bytes of content, its header fields need " + std::to_string(bytes));
  };
  std::ostringstream what;
  switch (sec.type) {
    case SECTION_COMPRESSION: {
      need(5);
      uint32_t expanded = Rd32(c);
      uint8_t kind = c[4];
      sec.expandedSize = expanded;
      sec.compressionType = kind;
      if (kind == 0) {
        if (expanded != n - 5)
          throw FormatFault(where, "uncompressed length " + std::to_string(expanded) + " differs from the " +
                                       std::to_string(n - 5) + " bytes it holds");
        what << "not compressed, " << Count(expanded) << " bytes";
        sec.encapsulates = true;
        sec.streamBase = 5;
        sec.what = what.str();
        sec.sections = Stream(c + 5, n - 5, 0, path, depth, where, file, "its section");
      } else if (kind == 1) {
        what << "standard compression, " << Count(expanded) << " bytes uncompressed (not opened)";
      } else {
        throw FormatFault(where, "compression type " + std::to_string(kind) + " is not defined");
      }
      break;
    }
    case SECTION_GUID_DEFINED: {
      need(GUIDED_HEADER_FIELDS);
      sec.definition = GuidAt(c);
      sec.dataOffset = Rd16(c + GUIDED_DATA_OFFSET_FIELD);
      uint16_t attributes = Rd16(c + GUIDED_ATTRIBUTES_FIELD);
      sec.guidedAttributes = attributes;
      if (sec.dataOffset < sec.headerSize + GUIDED_HEADER_FIELDS || sec.dataOffset > sec.size)
        throw FormatFault(where, "data offset " + std::to_string(sec.dataOffset) + " is not valid");
      const uint8_t *data = c - sec.headerSize + sec.dataOffset;
      size_t dataSize = sec.size - sec.dataOffset;
      const uint8_t *defined = c + GUIDED_HEADER_FIELDS;
      size_t definedSize = sec.dataOffset - sec.headerSize - GUIDED_HEADER_FIELDS;
      sec.kind = FindGuidedKind(sec.definition);
      what << GuidedName(sec.definition) << ", attributes " << Hex(attributes, 4);
      if (sec.kind && sec.kind->decode) {
        Bytes decoded;
        try {
          uint64_t declared = sec.kind->declared ? sec.kind->declared(data, dataSize) : dataSize;
          if (decoded_ + declared > limits_.decodedTotal)
            throw LimitFault(where, "compressed sections of this image decompress to more than " +
                                        Count(limits_.decodedTotal) + " bytes together");
          decoded = sec.kind->decode(defined, definedSize, data, dataSize, limits_.decodedSection);
        } catch (const FormatFault &) {
          throw;
        } catch (const FormatError &e) {
          throw FormatFault(where, e.what());
        }
        decoded_ += decoded.size();
        sec.encapsulates = true;
        if (sec.kind->declared)
          what << ", " << Count(dataSize) << " bytes compressed, " << Count(decoded.size()) << " decompressed";
        sec.decoded = std::make_shared<const Bytes>(std::move(decoded));
        sec.what = what.str();
        sec.sections = Stream(sec.decoded->data(), sec.decoded->size(), 0, path, depth,
                              where + (sec.kind->declared ? " (decompressed)" : ""), file, "its section");
      } else if (!(attributes & GUIDED_PROCESSING_REQUIRED)) {
        what << ", content needs no processing";
        sec.encapsulates = true;
        sec.streamBase = sec.dataOffset - sec.headerSize;
        sec.what = what.str();
        sec.sections = Stream(data, dataSize, 0, path, depth, where, file, "its section");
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
    case SECTION_TE:
      try {
        FdImageInfo info;
        if (sec.type == SECTION_PE32) {
          host::PeImage img = host::ParsePe(Bytes(c, c + n));
          info = {img.pe32plus ? "PE32+" : "PE32", img.machine, img.subsystem, img.entryPoint, img.imageBase,
                  img.fixups.size(), 0, (img.characteristics & host::FILE_RELOCS_STRIPPED) != 0};
        } else {
          host::TeImage te = host::ParseTe(Bytes(c, c + n));
          info = {"TE", te.machine, te.subsystem, te.entryPoint, te.imageBase, te.fixups.size(), te.Shift(), false};
        }
        const char *machine = host::MachineLabel(info.machine);
        what << info.format << " machine " << Hex(info.machine) << (machine ? std::string(" (") + machine + ")" : "")
             << ", subsystem " << info.subsystem << ", entry " << Hex(info.entryPoint) << ", base "
             << Hex(info.imageBase);
        sec.image = info;
      } catch (const std::exception &e) {
        // An image from another build may carry what this reader does not take.
        sec.notes.push_back(std::string("image not read: ") + e.what());
        what << sec.notes.back();
      }
      break;
    case SECTION_PEI_DEPEX:
    case SECTION_DXE_DEPEX:
    case SECTION_MM_DEPEX:
      try {
        what << DecodeDepex(Bytes(c, c + n), sec.type == SECTION_PEI_DEPEX ? DepexKind::Pei : DepexKind::Dxe);
      } catch (const std::exception &e) {
        sec.notes.push_back(std::string("expression not read: ") + e.what());
        what << sec.notes.back();
      }
      break;
    case SECTION_USER_INTERFACE:
      sec.text = Utf16(c, n);
      what << '"' << sec.text << '"';
      break;
    case SECTION_VERSION:
      need(2);
      sec.build = Rd16(c);
      sec.text = Utf16(c + 2, n - 2);
      what << "build " << *sec.build << ", \"" << sec.text << '"';
      break;
    case SECTION_FREEFORM_SUBTYPE_GUID:
      need(16);
      what << ToString(GuidAt(c));
      break;
    default:
      break;
  }
  if (sec.what.empty()) sec.what = what.str();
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
                       ", " + Count(s.size) + " bytes";
    if (!s.what.empty()) text += ": " + s.what;
    if (!s.fault.empty()) text += "  FAULT: " + s.fault;
    Line(out, level, text);
    DescribeSections(out, s.sections, 0, level + 1);
    for (const FdVolume &v : s.volumes) DescribeVolume(out, v, level + 1);
  }
}

void DescribeVolume(std::ostringstream &out, const FdVolume &v, unsigned level) {
  std::ostringstream head;
  if (v.length == 0 && !v.fault.empty()) {
    Line(out, level, "volume at " + Hex(v.offset) + "  FAULT: " + v.fault);
    return;
  }
  head << "volume at " << Hex(v.offset) << ": " << Hex(v.length) << " bytes, "
       << (v.ffs3 ? "FFS3" : v.ffs ? "FFS2" : "file system " + ToString(v.fileSystem)) << ", attributes "
       << Hex(v.attributes, 8) << " (erase polarity " << (v.polarity ? 1 : 0) << ", alignment " << v.Alignment()
       << "), revision " << unsigned(v.revision) << ", header checksum ok";
  if (v.name) head << ", name " << ToString(*v.name) << " (extended header at " << Hex(v.extHeader) << ")";
  Line(out, level, head.str());
  if (!v.ffs) return;
  Line(out, level + 1,
       std::to_string(v.files.size()) + (v.files.size() == 1 ? " file" : " files") + ", free space " +
           Count(v.Free()) + " bytes from " + Hex(v.freeStart) + (v.fault.empty() ? "" : "  FAULT: " + v.fault));
  for (const FdFile &f : v.files) {
    const char *type = FileTypeName(f.type);
    std::ostringstream line;
    line << "file at " << Hex(f.offset) << " " << ToString(f.name) << " " << (type ? type : "type") << " ("
         << Hex(f.type, 2) << "), " << Count(f.size) << " bytes, state " << Hex(f.state, 2) << " ("
         << StateName(f.stateBits) << "), attributes " << Hex(f.attributes, 2) << " (data alignment "
         << DataAlignment(f.attributes) << ")";
    uint8_t state = HighestBit(f.stateBits);
    if (!f.fault.empty())
      line << "  FAULT: " << f.fault;
    else if (f.Valid() || state == FFS_STATE_HEADER_VALID || state == FFS_STATE_DELETED)
      line << ", checksums ok";
    Line(out, level + 1, line.str());
    DescribeSections(out, f.sections, f.headerSize, level + 2);
  }
}

void CollectVolumes(const std::vector<FdVolume> &in, std::vector<const FdVolume *> &out);

void CollectVolumes(const std::vector<FdSection> &sections, std::vector<const FdVolume *> &out) {
  for (const FdSection &s : sections) {
    CollectVolumes(s.volumes, out);
    CollectVolumes(s.sections, out);
  }
}

void CollectVolumes(const std::vector<FdVolume> &in, std::vector<const FdVolume *> &out) {
  for (const FdVolume &v : in) {
    out.push_back(&v);
    for (const FdFile &f : v.files) CollectVolumes(f.sections, out);
  }
}

}  // namespace

bool FdFile::Valid() const {
  uint8_t s = HighestBit(stateBits);
  return s == FFS_STATE_DATA_VALID || s == FFS_STATE_MARKED_FOR_UPDATE;
}

bool FdFile::Current() const { return HighestBit(stateBits) == FFS_STATE_DATA_VALID; }

std::string FdVolume::Label() const {
  std::string text = "volume at " + Hex(offset);
  if (container) text += " in file " + ToString(*container);
  return text;
}

namespace {

// What an input of the wrong kind is instead, for the message: "a PE32
// image (.efi)" and what makes a firmware file of it; "" when it is none of
// the kinds fwpack knows (with `image` false: or a firmware image).
std::string WhatElse(const Bytes &data, bool image) {
  if (data.size() >= 2 && data[0] == 'M' && data[1] == 'Z') try {
      host::PeImage pe = host::ParsePe(data);
      return std::string("a ") + (pe.pe32plus ? "PE32+" : "PE32") +
             " image (.efi), not a firmware file (.ffs): fwpack ffs makes one of it";
    } catch (const host::FormatError &) {
    }
  if (data.size() >= 2 && data[0] == 'V' && data[1] == 'Z') try {
      host::ParseTe(data);
      return "a TE image (.te), not a firmware file (.ffs): fwpack ffs --te makes one of the PE image it came from";
    } catch (const host::FormatError &) {
    }
  if (image) try {
      FdLimits shallow;
      shallow.descend = false;
      ParseLoneFile(data, shallow);
      return "a single firmware file (.ffs), not a firmware image (.fd) with volumes";
    } catch (const host::FormatError &) {
    }
  if (!image && IsFirmwareImage(data)) return "a firmware image (.fd), not a single firmware file (.ffs)";
  return "";
}

}  // namespace

bool IsFirmwareImage(const Bytes &data) {
  auto volumeAt = [&](size_t at) {
    return data.size() - at >= FV_SIGNATURE_END && std::memcmp(&data[at + FV_SIGNATURE_OFFSET], "_FVH", 4) == 0;
  };
  if (data.size() < FV_SIGNATURE_END) return false;
  if (volumeAt(0)) return true;
  // A single firmware file states its own length.
  if (data.size() >= FFS_HEADER_SIZE) {
    size_t size = Rd24(&data[FFS_SIZE_OFFSET]);
    if ((data[FFS_ATTRIBUTES_OFFSET] & FFS_ATTRIB_LARGE_FILE) && data.size() >= FFS_HEADER2_SIZE)
      size = size_t(Rd64(&data[FFS_EXTENDED_SIZE_OFFSET]));
    if (size == data.size()) return false;
  }
  for (size_t at = 8; at + FV_SIGNATURE_END <= data.size(); at += 8)
    if (volumeAt(at)) return true;
  return false;
}

FdImage ParseImage(const Bytes &data, const FdLimits &limits) {
  if (data.size() > FD_MAX_IMAGE_SIZE)
    throw FormatFault("", "image of " + Count(data.size()) + " bytes is larger than the " + Count(FD_MAX_IMAGE_SIZE) +
                              " this tool reads");
  Parser parser(limits);
  FdImage image;
  image.size = data.size();
  for (size_t at = 0; at + FV_SIGNATURE_END <= data.size();) {
    if (std::memcmp(&data[at + FV_SIGNATURE_OFFSET], "_FVH", 4) != 0) {
      at += 8;
      continue;
    }
    try {
      FdVolume v = parser.Volume(data.data(), data.size(), at, {}, 0, std::nullopt, at);
      at += AlignUp(size_t(v.length), 8);
      image.volumes.push_back(std::move(v));
    } catch (const LimitFault &) {
      throw;
    } catch (const FormatFault &e) {
      if (!limits.keepGoing) throw;
      FdVolume v;
      v.offset = at;
      v.fault = e.detail;
      v.path = {{FdStepKind::Volume, at}};
      parser.faults.push_back(e.what());
      image.volumes.push_back(std::move(v));
      at += 8;  // its length cannot be believed: look for the next header
    }
  }
  image.faults = std::move(parser.faults);
  if (image.volumes.empty()) {
    if (std::string other = WhatElse(data, true); !other.empty()) throw FormatFault("", "is " + other);
    throw FormatFault("", "no firmware volume header (_FVH) at any 8-byte boundary");
  }
  return image;
}

FdVolume ParseVolume(const Bytes &data, const FdLimits &limits) {
  Parser parser(limits);
  return parser.Volume(data.data(), data.size(), 0, {}, 0, std::nullopt, 0);
}

FdFile ParseLoneFile(const Bytes &data, const FdLimits &limits) {
  try {
    if (data.size() < FFS_HEADER_SIZE)
      throw FormatFault("", "truncated: " + std::to_string(data.size()) + " bytes, a file header needs 24");
    Parser parser(limits);
    return parser.File(data.data(), data.size(), 0, false, true, "", {}, 0, true);
  } catch (const FormatFault &e) {
    if (std::string other = WhatElse(data, false); !other.empty()) throw FormatFault("", "is " + other);
    throw;
  }
}

std::string DescribeImage(const FdImage &image) {
  std::ostringstream out;
  out << "firmware image, " << Count(image.size) << " bytes (" << Hex(image.size) << "), " << image.volumes.size()
      << (image.volumes.size() == 1 ? " volume" : " volumes") << "\n"
      << "  (offsets: a volume's in the image or in the decompressed data holding it, a file's in its volume, a "
         "section's in its file or in the data of the section holding it; sizes with headers)\n";
  for (const FdVolume &v : image.volumes) DescribeVolume(out, v, 1);
  return out.str();
}

std::vector<const FdVolume *> AllVolumes(const FdImage &image) {
  std::vector<const FdVolume *> out;
  CollectVolumes(image.volumes, out);
  return out;
}

}  // namespace fw
