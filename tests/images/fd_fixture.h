// Whole firmware images for the image commands' tests, built by a volume
// writer of the tests' own (not by fwpack): an outer volume whose FV image
// file holds an LZMA-compressed nested volume, and a plain volume behind it.
#pragma once
#include <algorithm>
#include <optional>
#include <vector>

#include "edit.h"
#include "fd.h"
#include "ffs.h"
#include "host/pe_image.h"
#include "lzma_alone.h"

namespace fd_fixture {

using fw::Bytes;
using host::Guid;

inline Guid G(const char *text) { return *host::ParseGuid(text); }

inline const Guid OUTER = G("0A000000-0000-4000-8000-000000000001");
inline const Guid INNER = G("0A000000-0000-4000-8000-000000000002");
inline const Guid PLAIN = G("0A000000-0000-4000-8000-000000000003");
inline const Guid CONTAINER = G("0B000000-0000-4000-8000-000000000001");
inline const Guid OLD_PEIM = G("0C000000-0000-4000-8000-000000000001");
inline const Guid PLAIN_PEIM = G("0C000000-0000-4000-8000-000000000002");
inline const Guid NEW_PEIM = G("0C000000-0000-4000-8000-000000000003");
inline const Guid NEXT_FILE = G("0C000000-0000-4000-8000-000000000004");
inline const Guid FFS2 = G("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
inline const Guid LZMA = G("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
constexpr uint8_t PAD = 0xF0;

inline uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}

// The whole header, with State and the data checksum counted as zero, sums to zero.
inline bool HeaderSumsToZero(const uint8_t *header) {
  return uint8_t(Sum8(header, 24) - header[17] - header[23]) == 0;
}

inline Bytes Section(uint8_t type, const Bytes &content) {
  Bytes s(4);
  uint32_t size = uint32_t(content.size() + 4);
  s[0] = uint8_t(size), s[1] = uint8_t(size >> 8), s[2] = uint8_t(size >> 16), s[3] = type;
  s.insert(s.end(), content.begin(), content.end());
  return s;
}

// Compressed with preset 0 and a dictionary that covers the stream, as
// fwpack compresses it again at preset 0; `slack` zero bytes between the
// header fields and the data, which the data offset steps over.
inline Bytes LzmaSection(const Bytes &stream, size_t slack = 0, uint8_t properties = 0x5D,
                         uint32_t dictionary = 1u << 23) {
  Bytes body(LZMA.bytes.begin(), LZMA.bytes.end());
  body.insert(body.end(), {uint8_t(24 + slack), 0, 0x01, 0x00});  // data offset, processing required
  body.resize(body.size() + slack, 0);
  Bytes packed = fw::LzmaEncode(stream, fw::LzmaSettingsLike({properties, dictionary, 0}, 0, stream.size()));
  body.insert(body.end(), packed.begin(), packed.end());
  return Section(fw::SECTION_GUID_DEFINED, body);
}

// A file in positive polarity; `attributes` 0 means no data checksum (0xAA).
inline Bytes File(const Guid &name, uint8_t type, const Bytes &body, uint8_t attributes = fw::FFS_ATTRIB_CHECKSUM) {
  Bytes f(24, 0);
  std::copy(name.bytes.begin(), name.bytes.end(), f.begin());
  uint32_t size = uint32_t(24 + body.size());
  f[18] = type, f[19] = attributes;
  f[20] = uint8_t(size), f[21] = uint8_t(size >> 8), f[22] = uint8_t(size >> 16);
  f[16] = uint8_t(-Sum8(f.data(), 24));
  f[17] = attributes & fw::FFS_ATTRIB_CHECKSUM ? uint8_t(-Sum8(body.data(), body.size())) : 0xAA;
  f[23] = 0x07;
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A PEIM with a TRUE expression and `payload` bytes; 128 asks for 128-byte data alignment.
inline Bytes Peim(const Guid &name, size_t payload, uint32_t alignment = 1, uint8_t type = fw::FV_FILETYPE_PEIM) {
  fw::FfsBuilder b;
  b.Add(fw::SECTION_PEI_DEPEX, {0x06, 0x08});
  Bytes content(payload);
  for (size_t i = 0; i < payload; i++) content[i] = uint8_t(i * 7 + name.bytes[15]);
  if (alignment > 1)
    b.AddAligned(fw::SECTION_RAW, content, alignment, 0);
  else
    b.Add(fw::SECTION_RAW, content);
  return b.Finish(name, type);
}

inline Bytes AprioriFile(const std::vector<Guid> &list) {
  Bytes raw;
  for (const Guid &g : list) raw.insert(raw.end(), g.bytes.begin(), g.bytes.end());
  return File(fw::PEI_APRIORI_FILE, 0x02, Section(fw::SECTION_RAW, raw));
}

struct VolumeLayout {
  size_t length = 0x2000;
  bool polarity = true;
  unsigned alignLog2 = 7;
  std::optional<Guid> name;
  std::vector<Bytes> files;  // placed one after the other at 8-byte boundaries
};

inline Bytes Volume(const VolumeLayout &v) {
  Bytes out(v.length, v.polarity ? 0xFF : 0x00);
  std::fill(out.begin(), out.begin() + 72, 0);
  std::copy(FFS2.bytes.begin(), FFS2.bytes.end(), out.begin() + 16);
  host::Write64(out, 32, v.length);
  std::copy_n("_FVH", 4, out.begin() + 40);
  host::Write32(out, 44, 0x0000F6FFu | (v.polarity ? 0x800u : 0u) | v.alignLog2 << 16);
  host::Write16(out, 48, 72);
  out[55] = 2;
  host::Write32(out, 56, uint32_t(v.length / 0x100));
  host::Write32(out, 60, 0x100);
  size_t at = 72;
  if (v.name) {
    host::Write16(out, 52, 72);
    std::copy(v.name->bytes.begin(), v.name->bytes.end(), out.begin() + 72);
    host::Write32(out, 88, 20);
    at = 96;
  }
  uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum = uint16_t(sum + host::Read16(out, i, "header"));
  host::Write16(out, 50, uint16_t(-sum));
  for (Bytes f : v.files) {
    if (v.polarity) f[23] = uint8_t(~f[23]);
    std::copy(f.begin(), f.end(), out.begin() + long(at));
    at = (at + f.size() + 7) / 8 * 8;
  }
  return out;
}

inline void FixVolumeChecksum(Bytes &image, size_t at) {
  host::Write16(image, at + 50, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum = uint16_t(sum + host::Read16(image, at + i, "header"));
  host::Write16(image, at + 50, uint16_t(-sum));
}

struct ImageLayout {
  bool polarity = true;
  std::vector<Bytes> innerFiles;  // the volume inside the LZMA section
  std::vector<Bytes> plainFiles;  // the second top-level volume
  std::vector<Bytes> outerAfter;  // files behind the FV image file in the outer volume
  size_t containerSlack = 0;      // padding in front of the LZMA section's data
  uint8_t lzmaProperties = 0x5D;  // lc 3, lp 0, pb 2
  uint32_t lzmaDictionary = 1u << 23;
};

// Outer volume (0x0, 0x8000 bytes): an FV image file whose LZMA section holds
// the inner volume. Plain volume (0x8000, 0x2000 bytes) behind it.
inline Bytes Image(const ImageLayout &layout) {
  Bytes inner = Volume({0x4000, layout.polarity, 7, INNER, layout.innerFiles});
  Bytes stream = Section(fw::SECTION_FIRMWARE_VOLUME_IMAGE, inner);
  Bytes packed = LzmaSection(stream, layout.containerSlack, layout.lzmaProperties, layout.lzmaDictionary);
  VolumeLayout outer{0x8000, layout.polarity, 4, OUTER, {File(CONTAINER, 0x0B, packed, 0)}};
  outer.files.insert(outer.files.end(), layout.outerAfter.begin(), layout.outerAfter.end());
  Bytes image = Volume(outer);
  Bytes plain = Volume({0x2000, layout.polarity, 7, PLAIN, layout.plainFiles});
  image.insert(image.end(), plain.begin(), plain.end());
  return image;
}

inline ImageLayout DefaultLayout(bool polarity = true) {
  ImageLayout layout;
  layout.polarity = polarity;
  layout.innerFiles = {Peim(OLD_PEIM, 100, 128)};
  layout.plainFiles = {Peim(PLAIN_PEIM, 64)};
  return layout;
}

inline const fw::FdVolume *Named(const std::vector<fw::FdVolume> &volumes, const Guid &name);

inline const fw::FdVolume *NamedIn(const std::vector<fw::FdSection> &sections, const Guid &name) {
  for (const fw::FdSection &s : sections) {
    if (const fw::FdVolume *v = Named(s.volumes, name)) return v;
    if (const fw::FdVolume *v = NamedIn(s.sections, name)) return v;
  }
  return nullptr;
}

inline const fw::FdVolume *Named(const std::vector<fw::FdVolume> &volumes, const Guid &name) {
  for (const fw::FdVolume &v : volumes) {
    if (v.name && *v.name == name) return &v;
    for (const fw::FdFile &f : v.files)
      if (const fw::FdVolume *inner = NamedIn(f.sections, name)) return inner;
  }
  return nullptr;
}

inline const fw::FdFile *FileNamed(const fw::FdVolume &v, const Guid &name) {
  for (const fw::FdFile &f : v.files)
    if (f.name == name && f.Valid()) return &f;
  return nullptr;
}

// The bytes of a nested volume, decompressed from the image's outer volume.
inline Bytes InnerVolumeBytes(const Bytes &image, const fw::FdImage &parsed) {
  const fw::FdFile &container = parsed.volumes.at(0).files.at(0);
  const fw::FdSection &guided = container.sections.at(0);
  size_t at = container.offset + container.headerSize + guided.offset + guided.dataOffset;
  Bytes decoded = fw::LzmaDecode(&image[at], guided.size - guided.dataOffset, 1 << 20);
  return Bytes(decoded.begin() + 4, decoded.begin() + 4 + 0x4000);
}

inline std::vector<Guid> AprioriList(const Bytes &volume, const fw::FdFile &f) {
  std::vector<Guid> out;
  const fw::FdSection &s = f.sections.at(0);
  for (size_t i = s.headerSize; i < s.size; i += 16) {
    Guid g;
    std::copy_n(&volume[f.offset + f.headerSize + s.offset + i], 16, g.bytes.begin());
    out.push_back(g);
  }
  return out;
}

inline fw::InsertOptions Into(const Guid &volume, bool apriori = false) {
  fw::InsertOptions o;
  o.volume = volume;
  o.apriori = apriori;
  o.lzmaPreset = 0;
  return o;
}

}  // namespace fd_fixture
