#include "ffs_format.h"

#include <algorithm>
#include <stdexcept>

#include "lzma_alone.h"

namespace fw {

using host::FormatError;

const Guid FFS2_FILE_SYSTEM = *ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
const Guid FFS3_FILE_SYSTEM = *ParseGuid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
const Guid PEI_APRIORI_FILE = *ParseGuid("1B45CC0A-156A-428A-AF62-49864DA0E6E6");
const Guid DXE_APRIORI_FILE = *ParseGuid("FC510EE7-FFDC-11D4-BD41-0080C73C8881");
const Guid PAD_FILE_NAME = *ParseGuid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
const Guid LZMA_SECTION_GUID = *ParseGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");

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

bool HoldsSections(uint8_t type) { return type != FV_FILETYPE_RAW && type >= 0x02 && type <= 0x0F; }

uint32_t DataAlignment(uint8_t attributes) {
  static const uint32_t table[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  uint32_t a = table[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
  if (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) a = 128 * 1024u << ((attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3);
  return a;
}

uint8_t AlignmentAttributes(uint32_t bytes) {
  for (uint8_t bits = 0; bits < 16; bits++) {
    uint8_t attributes = uint8_t((bits & 7) << 3 | (bits >= 8 ? FFS_ATTRIB_DATA_ALIGNMENT_2 : 0));
    if (DataAlignment(attributes) >= bytes) return attributes;
  }
  throw std::invalid_argument("data alignment of " + std::to_string(bytes) + " bytes is not encodable");
}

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

uint8_t FileHeaderChecksum(const uint8_t *header, size_t size) {
  uint8_t h[FFS_HEADER2_SIZE];
  std::copy_n(header, size, h);
  h[FFS_HEADER_CHECKSUM_OFFSET] = h[FFS_DATA_CHECKSUM_OFFSET] = h[FFS_STATE_OFFSET] = 0;
  return uint8_t(-Sum8(h, size));
}

std::string Count(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Bytes SectionHeader(uint8_t type, size_t contentSize) {
  if (contentSize + SECTION_HEADER_SIZE < SIZE24_MAX) {
    Bytes h(SECTION_HEADER_SIZE);
    Wr24(h.data(), uint32_t(contentSize + SECTION_HEADER_SIZE));
    h[3] = type;
    return h;
  }
  if (contentSize + SECTION_HEADER2_SIZE > UINT32_MAX)
    throw FormatError("a section of " + Count(contentSize) + " bytes is too large");
  Bytes h(SECTION_HEADER2_SIZE);
  Wr24(h.data(), SIZE24_MAX);
  h[3] = type;
  Wr32(h.data() + 4, uint32_t(contentSize + SECTION_HEADER2_SIZE));
  return h;
}

Bytes MakeFile(const Guid &name, uint8_t type, uint8_t attributes, const uint8_t *data, size_t n, uint8_t state,
               bool allowLarge, size_t headerSize) {
  attributes &= uint8_t(~FFS_ATTRIB_LARGE_FILE);
  bool large = headerSize == FFS_HEADER2_SIZE || n + FFS_HEADER_SIZE > SIZE24_MAX;
  if (large && !allowLarge)
    throw FormatFault("file " + ToString(name), "would be " + Count(n + FFS_HEADER_SIZE) +
                                                    " bytes, more than a volume that is not FFS3 holds in one file",
                      FormatFault::Kind::CannotApply);
  size_t h = large ? FFS_HEADER2_SIZE : FFS_HEADER_SIZE;
  Bytes f(h + n);
  std::copy(name.bytes.begin(), name.bytes.end(), f.begin());
  f[FFS_TYPE_OFFSET] = type;
  f[FFS_ATTRIBUTES_OFFSET] = attributes | (large ? FFS_ATTRIB_LARGE_FILE : 0);
  if (large)
    Wr64(f.data() + FFS_EXTENDED_SIZE_OFFSET, f.size());
  else
    Wr24(f.data() + FFS_SIZE_OFFSET, uint32_t(f.size()));
  std::copy_n(data, n, f.begin() + long(h));
  f[FFS_HEADER_CHECKSUM_OFFSET] = FileHeaderChecksum(f.data(), h);
  f[FFS_DATA_CHECKSUM_OFFSET] = (attributes & FFS_ATTRIB_CHECKSUM) ? uint8_t(-Sum8(data, n)) : FFS_FIXED_CHECKSUM;
  f[FFS_STATE_OFFSET] = state;
  return f;
}

Bytes PadFile(size_t size, bool polarity, bool allowLarge, bool largeHeader) {
  size_t h = largeHeader || size > SIZE24_MAX ? FFS_HEADER2_SIZE : FFS_HEADER_SIZE;
  Bytes data(size - h, ErasedByte(polarity));
  return MakeFile(PAD_FILE_NAME, FV_FILETYPE_FFS_PAD, 0, data.data(), data.size(), CompleteState(polarity),
                  allowLarge, h);
}

FormatFault::FormatFault(std::string place_, std::string detail_, Kind kind_, std::string input)
    : host::FormatError(Compose(place_, detail_), {}, {}, std::move(input)),
      place(std::move(place_)),
      detail(std::move(detail_)),
      kind(kind_) {}

std::string FormatFault::Compose(const std::string &place, const std::string &detail) {
  return place.empty() ? detail : detail.empty() ? place : place + ": " + detail;
}

FormatFault FormatFault::In(const std::string &path) const {
  if (!file.empty()) return *this;
  return FormatFault(place, detail, kind, path);
}

// ---------------------------------------------------------------------------
// GUID-defined section kinds

namespace {

Bytes LzmaDecodeData(const uint8_t *, size_t, const uint8_t *data, size_t size, uint64_t maxOutput) {
  return LzmaDecode(data, size, maxOutput);
}

// The stream again with the old one's parameters. The goal: no more bytes
// than the old stream and what was added, compressed alone; a result above
// it is tried again in the preset's extreme form and the smaller one kept.
Bytes LzmaEncodeData(uint8_t *, size_t, const Bytes &stream, const uint8_t *oldData, size_t oldSize,
                     const EncodeRequest &request) {
  LzmaHeader old = LzmaHeaderOf(oldData, oldSize);
  LzmaSettings settings = LzmaSettingsLike(old, request.preset, stream.size());
  Bytes out = LzmaEncode(stream, settings);
  uint64_t goal = oldSize;
  if (request.added && !request.added->empty())
    goal += LzmaEncode(*request.added, LzmaSettingsLike(old, request.preset, request.added->size())).size() -
            LZMA_ALONE_HEADER_SIZE;
  if (out.size() > goal) {
    LzmaSettings extreme = settings;
    extreme.extreme = true;
    Bytes again = LzmaEncode(stream, extreme);
    if (again.size() < out.size()) out = std::move(again), settings = extreme;
  }
  if (request.report) {
    uint32_t d = settings.dictionary;
    std::string dictionary = d % (1u << 20) == 0 ? std::to_string(d >> 20) + " MiB"
                             : d % (1u << 10) == 0 ? std::to_string(d >> 10) + " KiB"
                                                   : Count(d) + " bytes";
    *request.report = "LZMA stream of " + Count(oldSize) + " bytes compressed again: " + Count(out.size()) +
                      " bytes (preset " + std::to_string(settings.preset) + (settings.extreme ? " extreme" : "") +
                      ", dictionary " + dictionary + (out.size() > goal ? "; more than the " + Count(goal) +
                                                                               " of the old stream and what was added"
                                                                         : "") +
                      ")";
  }
  return out;
}

uint64_t LzmaDeclared(const uint8_t *data, size_t size) {
  uint64_t v = LzmaDeclaredSize(data, size);
  return v == LZMA_SIZE_UNKNOWN ? 0 : v;
}

uint32_t Crc32(const uint8_t *p, size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// The CRC32 kind keeps the checksum of its data in the 4 bytes in front of it.
Bytes Crc32Decode(const uint8_t *header, size_t headerSize, const uint8_t *data, size_t size, uint64_t) {
  if (headerSize < 4) throw FormatError("CRC32 section has no room for its checksum in front of the data");
  uint32_t stated = Rd32(header), actual = Crc32(data, size);
  if (stated != actual)
    throw FormatError("CRC32 " + host::Hex(stated, 8) + " is wrong (the data needs " + host::Hex(actual, 8) + ")");
  return Bytes(data, data + size);
}

Bytes Crc32Encode(uint8_t *header, size_t headerSize, const Bytes &stream, const uint8_t *, size_t,
                  const EncodeRequest &) {
  if (headerSize < 4) throw FormatError("CRC32 section has no room for its checksum in front of the data");
  Wr32(header, Crc32(stream.data(), stream.size()));
  return stream;
}

const GuidedKind KINDS[] = {
    {"LZMA", LZMA_SECTION_GUID, LzmaDecodeData, LzmaEncodeData, LzmaDeclared, 0},
    {"LZMA with x86 branch filter", *ParseGuid("D42AE6BD-1352-4BFB-909A-CA72A6EAE889"), nullptr, nullptr, nullptr, 0},
    {"CRC32", *ParseGuid("FC1BCDB0-7D31-49AA-936A-A4600D9DD083"), Crc32Decode, Crc32Encode, nullptr, 4},
    {"Tiano compression", *ParseGuid("A31280AD-481E-41B6-95E8-127F4C984779"), nullptr, nullptr, nullptr, 0},
    {"Brotli", *ParseGuid("3D532050-5CDA-4FD0-879E-0F7F630D5AFB"), nullptr, nullptr, nullptr, 0},
};

}  // namespace

const GuidedKind *FindGuidedKind(const Guid &guid) {
  for (const GuidedKind &k : KINDS)
    if (k.guid == guid) return &k;
  return nullptr;
}

std::string GuidedName(const Guid &guid) {
  const GuidedKind *k = FindGuidedKind(guid);
  return k ? k->name : ToString(guid);
}

}  // namespace fw
