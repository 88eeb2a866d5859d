#include "edit.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace fw {

using host::Hex;

namespace {

using Kind = FormatFault::Kind;

// Only builds the fault; the caller throws it. The kind separates a request the image's layout
// cannot meet from input that is itself damaged.
FormatFault CannotApply(const std::string &place, const std::string &detail) {
  return FormatFault(place, detail, Kind::CannotApply);
}

// A combined PEIM/driver counts as PEI here and not as DXE, so a non-empty set of files cannot be
// both all PEI and all DXE.
bool PeiType(uint8_t t) { return t == FV_FILETYPE_PEIM || t == FV_FILETYPE_COMBINED_PEIM_DRIVER; }
bool DxeType(uint8_t t) { return t == FV_FILETYPE_DRIVER; }

// Overwrites without resizing: `out` must already reach `at` plus the length of `what`, so a
// volume has to be grown before a file is put into its new space.
void Put(Bytes &out, size_t at, const Bytes &what) { std::copy(what.begin(), what.end(), out.begin() + long(at)); }

// Strict: a path is not below itself, which is why Touches tests equality separately.
bool Below(const FdPath &inner, const FdPath &outer) {
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// A volume read again after a change, its files only; it keeps the place
// and path of the one it replaces.
FdVolume ShallowVolume(const Bytes &vol, const FdVolume &like) {
  // Without descending, the sections of the files are not read, which keeps the repeated readings
  // during an edit cheap. Code that needs section contents has to parse the file again, as
  // AprioriList does.
  FdLimits shallow;
  shallow.descend = false;
  FdVolume v = ParseVolume(vol, shallow);
  // The parser sees only loose bytes here and cannot know where they lie in the image. Labels in
  // messages and the lookup of edits by path rely on these three fields being carried over.
  v.offset = like.offset;
  v.container = like.container;
  v.path = like.path;
  return v;
}

// Makes a nested volume at least `length` bytes long: erased bytes at its
// end, the block map's last entry and the header checksum to match. `room`
// is how far it may grow: what the reader takes of the stream around it.
void Grow(Bytes &vol, const FdVolume &v, size_t length, size_t room) {
  uint32_t blockSize = Rd32(&vol[v.lastBlockEntry + 4]);
  size_t step = std::max<size_t>(blockSize, 8);
  uint64_t grown = v.length + AlignUp(length - size_t(v.length), step);
  if (grown % blockSize)
    throw CannotApply(v.Label(), "cannot grow: its block size " + Hex(blockSize) + " does not divide 8-byte steps");
  // Checked before anything is allocated or compressed: a block may be gigabytes.
  if (grown - v.length > room)
    throw CannotApply(v.Label(), "cannot grow by whole blocks of " + Count(blockSize) + " bytes to " + Count(grown) +
                                     " bytes: the section around it may grow by " + Count(room) +
                                     " bytes at most, as far as fwpack reads a firmware image");
  uint64_t blocks = Rd32(&vol[v.lastBlockEntry]) + (grown - v.length) / blockSize;
  if (blocks > UINT32_MAX) throw CannotApply(v.Label(), "cannot grow: too many blocks");
  vol.resize(size_t(grown), ErasedByte(v.polarity));
  Wr64(&vol[FV_LENGTH_OFFSET], grown);
  Wr32(&vol[v.lastBlockEntry], uint32_t(blocks));
  Wr16(&vol[FV_CHECKSUM_OFFSET], 0);
  Wr16(&vol[FV_CHECKSUM_OFFSET], uint16_t(-Sum16(vol.data(), v.headerLength)));
}

// Where a file of `size` bytes asking for `attributes`' alignment goes behind
// `at`, with a pad file in front when the gap is long enough for one.
size_t AlignedPlace(size_t at, size_t headerSize, uint8_t attributes) {
  // The alignment applies to the data behind the header, not to the header. With a 24-byte header
  // and 16-byte alignment, `at` 0x100 would put data at 0x118; rounding gives 0x120, so the file
  // would start at 0x108. That gap of 8 cannot hold a pad file's header, so the file goes one
  // alignment further, to 0x118, leaving 24 bytes, just enough for an empty pad file.
  size_t alignment = DataAlignment(attributes);
  size_t fileAt = AlignUp(at + headerSize, alignment) - headerSize;
  if (fileAt != at && fileAt - at < FFS_HEADER_SIZE) fileAt += alignment;
  return fileAt;
}

// ---------------------------------------------------------------------------
// Files that run where they lie: a PEIM in a volume that runs in place has
// its image based at its own address there, and must be rebased when it moves.

bool RunsInPlace(uint8_t type) {
  return type == FV_FILETYPE_PEIM || type == FV_FILETYPE_PEI_CORE || type == FV_FILETYPE_COMBINED_PEIM_DRIVER ||
         type == 0x03;  // the security core
}

// Where each image of file `f` (read with its sections) puts byte 0 of its
// volume when the file lies at `fileAt`: its base, less the image's offset
// in the volume (a TE image's header lies its shift past RVA 0).
std::vector<uint64_t> VolumeBasesOf(const FdFile &f, size_t fileAt) {
  std::vector<uint64_t> out;
  if (!RunsInPlace(f.type)) return out;
  for (const FdSection &s : f.sections)
    if (s.image) out.push_back(s.image->imageBase + s.image->shift - (fileAt + f.headerSize + s.offset + s.headerSize));
  return out;
}

// The address at which `v`'s PEIMs run it in place: the one its images are
// based for (at `flashAddress`, where it lies in flash, when one of them is;
// else one that at least two and most of them agree on). nullopt when its
// images are not based for their place (the core relocates them).
std::optional<uint64_t> RunBase(const FdVolume &v, std::optional<uint64_t> flashAddress) {
  std::map<uint64_t, size_t> votes;
  size_t images = 0;
  for (const FdFile &f : v.files)
    for (uint64_t base : VolumeBasesOf(f, f.offset)) votes[base]++, images++;
  if (flashAddress && votes.count(*flashAddress)) return flashAddress;
  for (const auto &[base, n] : votes)
    if (n >= 2 && 2 * n > images) return base;
  return std::nullopt;
}

// The file moved by `delta` bytes, each of its images that was based for the
// old place rebased for the new one (and its data checksum set anew).
// `base` is where the volume runs. Throws CannotApply for such an image that
// cannot be relocated.
Bytes Rebased(const Bytes &file, uint64_t base, int64_t delta, size_t fileAt, bool ffs3, const std::string &what) {
  FdFile f = ParseLoneFile(file);
  Bytes out = file;
  std::vector<uint64_t> bases = VolumeBasesOf(f, fileAt);
  size_t i = 0;
  bool changed = false;
  for (const FdSection &s : f.sections) {
    if (!s.image) continue;
    if (bases.at(i++) != base) continue;
    if (s.image->relocsStripped)
      throw CannotApply("", what + " runs in place and would move by " + std::to_string(delta) +
                                " bytes, but its image carries no relocations to rebase it by");
    size_t at = f.headerSize + s.offset + s.headerSize;
    Bytes image(out.begin() + long(at), out.begin() + long(f.offset + s.offset + s.size) + long(f.headerSize));
    if (s.image->format == "TE")
      host::RebaseTeFile(image, s.image->imageBase + s.image->shift + uint64_t(delta));
    else
      host::RebasePeFile(image, s.image->imageBase + uint64_t(delta));
    Put(out, at, image);
    changed = true;
  }
  if (!changed) return file;
  return MakeFile(f.name, f.type, f.attributes, out.data() + f.headerSize, out.size() - f.headerSize,
                  out[FFS_STATE_OFFSET], ffs3, f.headerSize);
}

const char kMakeRoom[] = "make room by removing files the image does not need (fwpack remove)";

// Places `file` behind the volume's last file, growing a nested volume when
// it has no room (`growRoom` bytes at most; 0: it cannot grow). `v` is the
// shallow reading of `out` and is renewed.
size_t PlaceAtEnd(Bytes &out, FdVolume &v, const Bytes &file, size_t growRoom, const std::string &what,
                  std::string *report) {
  uint8_t attributes = file[FFS_ATTRIBUTES_OFFSET];
  size_t headerSize = attributes & FFS_ATTRIB_LARGE_FILE ? FFS_HEADER2_SIZE : FFS_HEADER_SIZE;
  if (headerSize == FFS_HEADER2_SIZE && !v.ffs3)
    throw CannotApply("", what + " has a large-file header, which " + v.Label() + " (not FFS3) cannot hold");
  if (DataAlignment(attributes) > v.Alignment())
    throw CannotApply("", v.Label() + " is aligned to " + std::to_string(v.Alignment()) + " bytes, less than the " +
                                     std::to_string(DataAlignment(attributes)) + "-byte data alignment " + what +
                                     " asks for");
  size_t at = v.freeStart;
  size_t fileAt = AlignedPlace(at, headerSize, attributes);
  size_t end = fileAt + file.size();
  std::string grew;
  if (end > v.length) {
    if (!growRoom) {
      size_t free = at > v.length ? 0 : size_t(v.length) - at;
      throw CannotApply("", v.Label() + " has no room for " + what + " (needs " + Count(end - at) + " bytes, " +
                                       Count(free) + " free): " + Count(end - at - free) + " bytes short; " +
                                       kMakeRoom + " or choose another volume (--volume)");
    }
    uint64_t before = v.length;
    Grow(out, v, end, growRoom);
    v = ShallowVolume(out, v);
    grew = ", the volume grown from " + Count(before) + " to " + Count(v.length) + " bytes";
  }
  if (fileAt != at) Put(out, at, PadFile(fileAt - at, v.polarity, v.ffs3));
  Put(out, fileAt, file);
  if (report)
    *report += what + ": at " + Hex(fileAt) + " in " + v.Label() +
               (fileAt != at ? ", behind a pad file of " + Count(fileAt - at) + " bytes" : "") + grew + "\n";
  v = ShallowVolume(out, v);
  return fileAt;
}

// Where the room for file `f` of `v` ends: the next file that is no pad
// file, or the end of the volume (`more` false).
size_t RoomEnd(const FdVolume &v, const FdFile &f, bool *more) {
  for (const FdFile &g : v.files)
    if (g.offset > f.offset && !g.IsPad()) {
      *more = true;
      return g.offset;
    }
  *more = false;
  return size_t(v.length);
}

// A file of `size` bytes at `f`'s place would leave a gap before the next
// file too short for a pad file.
bool LeavesShortGap(const FdVolume &v, const FdFile &f, size_t size) {
  bool more;
  size_t next = RoomEnd(v, f, &more), padAt = AlignUp(f.offset + size, 8);
  return more && padAt < next && next - padAt < FFS_HEADER_SIZE;
}

// The volume bytes with file `f` replaced by `file`, which may be longer or
// shorter. The files behind it stay where they are: pad files and free space
// right behind it give the room, and a pad file fills what is left before the
// next file. nullopt (and `why`) when there is not room enough.
std::optional<Bytes> ResizeFile(const Bytes &vol, const FdVolume &v, const FdFile &f, const Bytes &file,
                                std::string *why) {
  bool more;
  size_t next = RoomEnd(v, f, &more);
  size_t end = f.offset + file.size();
  size_t padAt = AlignUp(end, 8);
  if (end > next) {
    *why = "file " + ToString(f.name) + " needs " + Count(file.size()) + " bytes but has " + Count(next - f.offset) +
           " before " + (more ? "the next file" : "the end of the volume") + ": " + Count(end - next) +
           " bytes short";
    return std::nullopt;
  }
  if (LeavesShortGap(v, f, file.size())) {
    *why = "file " + ToString(f.name) + " would leave " + Count(next - padAt) +
           " bytes before the next file, too few for a pad file";
    return std::nullopt;
  }
  Bytes out = vol;
  std::fill(out.begin() + long(f.offset), out.begin() + long(next), ErasedByte(v.polarity));
  Put(out, f.offset, file);
  if (more && padAt < next) Put(out, padAt, PadFile(next - padAt, v.polarity, v.ffs3));
  return out;
}

// Replaces file `old` of `v` (read from `out`) by `file`: in place when the
// room behind it allows, or, as the last file of a nested volume, after
// growing it. Otherwise, where the file may move, the old one becomes a pad
// file and the new one goes behind the last file.
// How one volume's edit may go: how far the volume may grow (0: not at
// all), and where it runs when its PEIMs run in place.
struct VolumePlace {
  size_t growRoom = 0;
  std::optional<uint64_t> runBase;
};

void ReplaceInVolume(Bytes &out, FdVolume &v, const FdFile &old, const Bytes &file, const VolumePlace &place,
                     bool mayMove, const std::string &what, std::string *report) {
  const size_t growRoom = place.growRoom;
  const FdFile f = old;  // `v` is read anew below
  std::string why;
  uint8_t attributes = file[FFS_ATTRIBUTES_OFFSET];
  size_t headerSize = attributes & FFS_ATTRIB_LARGE_FILE ? FFS_HEADER2_SIZE : FFS_HEADER_SIZE;
  bool aligned = (f.offset + headerSize) % DataAlignment(attributes) == 0;
  std::optional<Bytes> done;
  if (aligned)
    done = ResizeFile(out, v, f, file, &why);
  else
    why = what + " asks for " + std::to_string(DataAlignment(attributes)) + "-byte data alignment, which " +
          Hex(f.offset) + " does not give";
  bool last = std::none_of(v.files.begin(), v.files.end(),
                           [&](const FdFile &g) { return g.offset > f.offset && !g.IsPad(); });
  if (!done && aligned && last && growRoom) {
    uint64_t before = v.length;
    Grow(out, v, f.offset + file.size(), growRoom);
    v = ShallowVolume(out, v);
    done = ResizeFile(out, v, f, file, &why);
    if (done && report)
      *report += v.Label() + ": grown from " + Count(before) + " to " + Count(v.length) + " bytes\n";
  }
  if (done) {
    out = std::move(*done);
    if (report) *report += what + ": at " + Hex(f.offset) + " in " + v.Label() + "\n";
    v = ShallowVolume(out, v);
    return;
  }
  if (!mayMove) throw CannotApply(v.Label(), why);
  Put(out, f.offset, PadFile(f.size, v.polarity, v.ffs3, f.headerSize == FFS_HEADER2_SIZE));
  v = ShallowVolume(out, v);
  size_t fileAt = PlaceAtEnd(out, v, file, growRoom, what, report);
  // A file based to run where the old one lay runs where it goes now.
  if (place.runBase) {
    Bytes moved = Rebased(file, *place.runBase, int64_t(fileAt) - int64_t(f.offset), f.offset, v.ffs3, what);
    if (moved != file) {
      Put(out, fileAt, moved);
      if (report) *report += what + ": rebased by " + std::to_string(int64_t(fileAt) - int64_t(f.offset)) + " bytes to run where it lies\n";
      v = ShallowVolume(out, v);
    }
  }
}

// The file with `slack` zero bytes more in its last section, a GUID-defined
// section of a kind that keeps nothing of its own in front of its data: they
// go between the section's header and its data, where its data offset points
// past them. So a file whose compressed content shrank keeps its size where
// the gap it would leave before the next file is too short for a pad file.
// nullopt when the last section is no such section.
std::optional<Bytes> WithSlack(const Bytes &file, size_t headerSize, bool ffs3, size_t slack) {
  const uint8_t *data = file.data() + headerSize;
  size_t n = file.size() - headerSize, last = n, at = 0;
  while ((at = AlignUp(at, 4)) + SECTION_HEADER_SIZE <= n) {
    size_t length = Rd24(data + at);
    if (length == SIZE24_MAX) length = at + SECTION_HEADER2_SIZE <= n ? Rd32(data + at + 4) : 0;
    if (length < SECTION_HEADER_SIZE || length > n - at) return std::nullopt;
    last = at;
    at += length;
  }
  if (last == n || data[last + 3] != SECTION_GUID_DEFINED) return std::nullopt;
  size_t sectionHeader = Rd24(data + last) == SIZE24_MAX ? SECTION_HEADER2_SIZE : SECTION_HEADER_SIZE;
  const uint8_t *fields = data + last + sectionHeader;
  if (n - last < sectionHeader + GUIDED_HEADER_FIELDS) return std::nullopt;
  const GuidedKind *kind = FindGuidedKind(GuidAt(fields));
  size_t dataOffset = Rd16(fields + GUIDED_DATA_OFFSET_FIELD);
  if (!kind || !kind->encode || kind->definitionSize != 0 || dataOffset != sectionHeader + GUIDED_HEADER_FIELDS)
    return std::nullopt;
  Bytes body(fields, fields + GUIDED_HEADER_FIELDS);
  if (dataOffset + slack > UINT16_MAX) return std::nullopt;
  Wr16(&body[GUIDED_DATA_OFFSET_FIELD], uint16_t(dataOffset + slack));
  body.resize(body.size() + slack, 0);
  body.insert(body.end(), data + last + dataOffset, data + n);
  Bytes section = SectionHeader(SECTION_GUID_DEFINED, body.size());
  if (section.size() != sectionHeader) return std::nullopt;
  section.insert(section.end(), body.begin(), body.end());
  Bytes stream(data, data + last);
  stream.insert(stream.end(), section.begin(), section.end());
  return MakeFile(GuidAt(file.data()), file[FFS_TYPE_OFFSET], file[FFS_ATTRIBUTES_OFFSET], stream.data(),
                  stream.size(), file[FFS_STATE_OFFSET], ffs3, headerSize);
}

// The edit of one volume's own files: `out` holds the volume, `v` its shallow
// reading, `place` how it may change.
using VolumeEdit = std::function<void(Bytes &out, FdVolume &v, const VolumePlace &place)>;

struct Rebuilder {
  std::map<FdPath, VolumeEdit> edits;
  std::map<FdPath, Bytes> added;  // by volume: what its edit adds, for compression's size goal
  uint32_t preset = LZMA_DEFAULT_PRESET;
  FdLimits limits;
  uint64_t decodedTotal = 0;  // what the image's compressed sections decompress to
  uint64_t flashBase = 0;     // the address of the image's first byte in flash
  std::string *report = nullptr;

  // True for an edited volume and for whatever encloses one. It is the test by which each level
  // decides between descending and copying.
  bool Touches(const FdPath &path) const {
    for (const auto &[p, e] : edits)
      if (p == path || Below(p, path)) return true;
    return false;
  }

  // `growRoom`: how far `v` may grow (0: not at all); `nestedRoom`: how far
  // the volumes nested in its files may; `flashAt`: where it lies in the
  // image, nullopt inside a decompressed stream.
  Bytes Volume(const uint8_t *vol, const FdVolume &v, size_t growRoom, size_t nestedRoom,
               std::optional<size_t> flashAt) {
    Bytes out(vol, vol + v.length);
    FdVolume now = ShallowVolume(out, v);
    VolumePlace place{growRoom, RunBase(v, flashAt ? std::optional<uint64_t>(flashBase + *flashAt) : std::nullopt)};
    for (const FdFile &f : v.files) {
      FdPath filePath = v.path;
      filePath.push_back({FdStepKind::File, f.offset});
      if (!Touches(filePath)) continue;
      std::string note;
      Bytes file = File(out.data() + f.offset, f, v, filePath, nestedRoom,
                        flashAt ? std::optional<size_t>(*flashAt + f.offset) : std::nullopt, &note);
      const FdFile *same = nullptr;
      for (const FdFile &g : now.files)
        if (g.offset == f.offset) same = &g;
      if (file.size() < f.size && LeavesShortGap(now, *same, file.size()))
        if (auto kept = WithSlack(file, f.headerSize, v.ffs3, f.size - file.size())) file = std::move(*kept);
      // A nested volume may run in place from flash: the file holding it stays where it is.
      try {
        ReplaceInVolume(out, now, *same, file, place, false, "file " + ToString(f.name), nullptr);
      } catch (const FormatFault &e) {
        if (note.empty() || e.kind != Kind::CannotApply) throw;
        std::string hint = preset < LZMA_DEFAULT_PRESET ? "; a higher --lzma-preset (up to " +
                                                              std::to_string(LZMA_DEFAULT_PRESET) +
                                                              ") compresses better, or " + kMakeRoom
                                                        : std::string("; ") + kMakeRoom;
        throw FormatFault(e.place, e.detail + " (" + note + ")" + hint, Kind::CannotApply);
      }
    }
    if (auto e = edits.find(v.path); e != edits.end()) e->second(out, now, place);
    return out;
  }

  // `note` receives what compressing a stream again in the file gave.
  Bytes File(const uint8_t *file, const FdFile &f, const FdVolume &v, const FdPath &path, size_t growRoom,
             std::optional<size_t> flashAt, std::string *note) {
    std::string where = v.Label() + ", file at " + Hex(f.offset) + " (" + ToString(f.name) + ")";
    Bytes data = Stream(file + f.headerSize, f.size - f.headerSize, f.sections, path, where, growRoom,
                        flashAt ? std::optional<size_t>(*flashAt + f.headerSize) : std::nullopt, note);
    Bytes out = MakeFile(f.name, f.type, f.attributes, data.data(), data.size(), f.state, v.ffs3, f.headerSize);
    if (out.size() - data.size() != f.headerSize)
      throw CannotApply(where, "would need a large-file header, which would move its data");
    return out;
  }

  // Sections behind one that changes size move with it; volumes in them keep
  // their alignment only when the change is a multiple of it, and the PEIMs
  // of one that runs where it lies in flash are rebased.
  Bytes Stream(const uint8_t *s, size_t n, const std::vector<FdSection> &sections, const FdPath &parent,
               const std::string &where, size_t growRoom, std::optional<size_t> flashAt, std::string *note) {
    Bytes out;
    size_t copied = 0;
    long delta = 0;
    for (const FdSection &sec : sections) {
      FdPath path = parent;
      path.push_back({FdStepKind::Section, sec.offset});
      if (delta != 0)
        for (const FdVolume &inner : sec.volumes)
          if (delta % long(inner.Alignment()) != 0)
            throw CannotApply(where, "the section at " + Hex(sec.offset) + " would move by " + std::to_string(delta) +
                                         " bytes, off its volume's " + std::to_string(inner.Alignment()) +
                                         "-byte alignment");
      if (!Touches(path)) {
        if (delta == 0 || !flashAt) continue;
        if (std::optional<Bytes> moved = MovedInFlash(s + sec.offset, sec, delta, *flashAt + sec.offset, where)) {
          out.insert(out.end(), s + copied, s + sec.offset);
          out.insert(out.end(), moved->begin(), moved->end());
          copied = sec.offset + sec.size;
        }
        continue;
      }
      out.insert(out.end(), s + copied, s + sec.offset);
      Bytes changed = Section(s + sec.offset, sec, path, where, growRoom,
                              flashAt ? std::optional<size_t>(*flashAt + sec.offset) : std::nullopt, note);
      out.insert(out.end(), changed.begin(), changed.end());
      copied = sec.offset + sec.size;
      // A section that follows starts 4-aligned; nothing is added behind the last.
      if (AlignUp(copied, 4) < n) {
        out.resize(AlignUp(out.size(), 4), 0);
        copied = AlignUp(copied, 4);
      }
      delta = long(out.size()) - long(copied);
    }
    out.insert(out.end(), s + copied, s + n);
    return out;
  }

  // What the edits below `path` add, together.
  Bytes AddedBelow(const FdPath &path) const {
    Bytes all;
    for (const auto &[p, bytes] : added)
      if (Below(p, path)) all.insert(all.end(), bytes.begin(), bytes.end());
    return all;
  }

  // The section that moves by `delta` in flash, untouched but for the PEIMs
  // of its volume when that runs where it lies; nullopt when nothing in it does.
  std::optional<Bytes> MovedInFlash(const uint8_t *p, const FdSection &sec, long delta, size_t at,
                                    const std::string &where) {
    Bytes out(p, p + sec.size);
    bool moved = false;
    for (const FdVolume &v : sec.volumes) {
      uint64_t address = flashBase + at + sec.headerSize;
      if (RunBase(v, address) != address) continue;
      for (const FdFile &f : v.files) {
        for (const FdSection &inner : f.sections)
          for (const FdVolume &nested : inner.volumes) {
            uint64_t there = address + f.offset + f.headerSize + inner.offset + inner.headerSize;
            if (RunBase(nested, there) == there)
              throw CannotApply(where, nested.Label() + " runs where it lies and would move by " +
                                           std::to_string(delta) +
                                           " bytes; fwpack rebases the PEIMs of the volume it moves, not of one nested in it");
          }
        std::vector<uint64_t> bases = VolumeBasesOf(f, f.offset);
        if (std::find(bases.begin(), bases.end(), address) == bases.end()) continue;
        size_t fileAt = sec.headerSize + f.offset;
        Bytes file(out.begin() + long(fileAt), out.begin() + long(fileAt + f.size));
        Put(out, fileAt, Rebased(file, address, delta, f.offset, v.ffs3, "file " + ToString(f.name) + " in " + v.Label()));
        moved = true;
        if (report)
          *report += "file " + ToString(f.name) + " in " + v.Label() + ": moved by " + std::to_string(delta) +
                     " bytes in flash and rebased to run there\n";
      }
    }
    if (!moved) return std::nullopt;
    return out;
  }

  Bytes Section(const uint8_t *p, const FdSection &sec, const FdPath &path, const std::string &outer,
                size_t growRoom, std::optional<size_t> flashAt, std::string *note) {
    auto at = [&](size_t offset) { return flashAt ? std::optional<size_t>(*flashAt + offset) : std::nullopt; };
    const char *typeName = SectionTypeName(sec.type);
    std::string where = outer + ", section at " + Hex(sec.offset) + " (" + (typeName ? typeName : "?") + ")";
    const uint8_t *content = p + sec.headerSize;
    size_t contentSize = sec.size - sec.headerSize;
    if (sec.type == SECTION_FIRMWARE_VOLUME_IMAGE) {
      const FdVolume &inner = sec.volumes.at(0);
      Bytes vol = Volume(content, inner, growRoom, growRoom, at(sec.headerSize));
      Bytes body = vol;
      body.insert(body.end(), content + inner.length, content + contentSize);
      Bytes out = SectionHeader(SECTION_FIRMWARE_VOLUME_IMAGE, body.size());
      if (out.size() != sec.headerSize) throw CannotApply(where, "would need a header of another size");
      out.insert(out.end(), body.begin(), body.end());
      return out;
    }
    if (sec.type == SECTION_COMPRESSION && sec.encapsulates) {
      Bytes inner = Stream(content + 5, contentSize - 5, sec.sections, path, where, growRoom, at(sec.headerSize + 5), note);
      Bytes body(5);
      Wr32(body.data(), uint32_t(inner.size()));
      body.insert(body.end(), inner.begin(), inner.end());
      Bytes out = SectionHeader(SECTION_COMPRESSION, body.size());
      out.insert(out.end(), body.begin(), body.end());
      return out;
    }
    if (sec.type == SECTION_GUID_DEFINED && sec.encapsulates && (sec.decoded || sec.kind)) {
      const uint8_t *data = p + sec.dataOffset;
      size_t dataSize = sec.size - sec.dataOffset;
      // GUID, data offset, attributes, then whatever the definition keeps in
      // front of the data; what lies beyond that is padding and goes.
      size_t kept = sec.dataOffset - sec.headerSize;
      if (sec.kind && sec.kind->encode) kept = std::min(kept, GUIDED_HEADER_FIELDS + sec.kind->definitionSize);
      Bytes fields(p + sec.headerSize, p + sec.headerSize + kept);
      Bytes packed;
      if (sec.decoded) {
        if (!sec.kind->encode)
          throw CannotApply(where, "the change lies inside a " + GuidedName(sec.definition) +
                                       " section, which fwpack can read but not write");
        // The stream may grow as far as the reader takes one, and all of them together.
        uint64_t size = sec.decoded->size();
        size_t room = size_t(std::min(limits.decodedSection - std::min(limits.decodedSection, size),
                                      limits.decodedTotal - std::min(limits.decodedTotal, decodedTotal)));
        // Nothing in a decompressed stream lies in flash.
        Bytes inner = Stream(sec.decoded->data(), sec.decoded->size(), sec.sections, path, where + " (decompressed)",
                             room, std::nullopt, note);
        // What this stream grew by is room no other stream of the image has.
        if (inner.size() > size) decodedTotal += inner.size() - size;
        Bytes more = AddedBelow(path);
        std::string done;
        EncodeRequest request{preset, &more, &done};
        packed = sec.kind->encode(fields.data() + GUIDED_HEADER_FIELDS, fields.size() - GUIDED_HEADER_FIELDS, inner,
                                  data, dataSize, request);
        if (report && !done.empty()) *report += where + ": " + done + "\n";
        if (note && !done.empty()) *note = done;
      } else {
        packed = Stream(data, dataSize, sec.sections, path, where, growRoom, at(sec.dataOffset), note);
      }
      Bytes out = SectionHeader(SECTION_GUID_DEFINED, fields.size() + packed.size());
      Wr16(&fields[GUIDED_DATA_OFFSET_FIELD], uint16_t(out.size() + fields.size()));
      out.insert(out.end(), fields.begin(), fields.end());
      out.insert(out.end(), packed.begin(), packed.end());
      return out;
    }
    throw CannotApply(where, std::string("the change lies inside a section (") + (typeName ? typeName : "unknown") +
                                 (sec.type == SECTION_GUID_DEFINED ? " " + GuidedName(sec.definition) : "") +
                                 ") that fwpack does not rebuild");
  }
};

// What the image's compressed sections decompress to, together.
uint64_t DecodedTotal(const std::vector<FdSection> &sections) {
  uint64_t total = 0;
  for (const FdSection &s : sections) {
    if (s.decoded) total += s.decoded->size();
    total += DecodedTotal(s.sections);
    for (const FdVolume &v : s.volumes)
      for (const FdFile &f : v.files) total += DecodedTotal(f.sections);
  }
  return total;
}

Rebuilder MakeRebuilder(const InsertOptions &options, std::string *report) {
  Rebuilder r;
  r.preset = options.lzmaPreset;
  r.limits = options.limits;
  r.report = report;
  return r;
}

// Rebuilds the image around the edits; only top-level volumes holding one change.
// Where the image's first byte lies in the address space: as the images in
// place in its top-level volumes are based (the security core, a PEI core);
// else at the top of 4 GiB, where x86 flash ends.
uint64_t FlashBase(const FdImage &parsed) {
  std::map<uint64_t, size_t> votes;
  for (const FdVolume &top : parsed.volumes)
    for (const FdFile &f : top.files)
      for (uint64_t base : VolumeBasesOf(f, f.offset)) votes[base - top.offset]++;
  uint64_t best = (uint64_t(1) << 32) - parsed.size;
  size_t most = 0;
  for (const auto &[base, n] : votes)
    if (n > most) best = base, most = n;
  return best;
}

Bytes Rebuild(const Bytes &image, const FdImage &parsed, Rebuilder &rebuild) {
  rebuild.flashBase = FlashBase(parsed);
  for (const FdVolume &top : parsed.volumes)
    for (const FdFile &f : top.files) rebuild.decodedTotal += DecodedTotal(f.sections);
  Bytes out = image;
  for (const FdVolume &top : parsed.volumes) {
    if (!rebuild.Touches(top.path)) continue;
    // A volume in flash keeps its length; one nested in it grows at most to that.
    Bytes vol = rebuild.Volume(image.data() + top.offset, top, 0, size_t(top.length), top.offset);
    Put(out, top.offset, vol);
  }
  return out;
}

// The lone files given to a command: read by the one parser, checked for a
// state a complete file has in either polarity, and for GUIDs given twice.
struct Incoming {
  std::string label;
  Bytes bytes;  // state as the target volume stores it
  FdFile file;
};

std::vector<Incoming> ReadIncoming(const std::vector<InsertFile> &inputs, const FdLimits &limits) {
  std::vector<Incoming> files;
  for (const InsertFile &in : inputs) {
    FdFile f;
    try {
      // The parser does not know which input it reads, so the label is added to its fault on the
      // way out.
      f = ParseLoneFile(in.bytes, limits);
    } catch (const FormatFault &e) {
      throw e.In(in.label);
    }
    // State bits are stored inverted in volumes whose erased bytes are 0xFF, so a complete file
    // shows either 0x07 or its complement 0xF8. A file taken from a volume of either polarity is
    // therefore accepted; the commands set the byte to suit the destination.
    uint8_t state = in.bytes[FFS_STATE_OFFSET];
    if (state != FFS_STATE_COMPLETE && state != uint8_t(~FFS_STATE_COMPLETE))
      throw FormatFault("", "state " + Hex(state, 2) + " is not that of a complete file (0x07)", Kind::Damaged,
                        in.label);
    if (f.IsPad()) throw FormatFault("", "is a pad file", Kind::Damaged, in.label);
    // One GUID given twice would make it unclear which file is meant, and would upset the count of
    // copies checked after the rebuild.
    for (const Incoming &other : files)
      if (other.file.name == f.name)
        throw FormatFault("", "file " + ToString(f.name) + " is also given as " + other.label, Kind::Damaged,
                          in.label);
    files.push_back({in.label, in.bytes, f});
  }
  return files;
}

// Both pointers lead into the parsed image, which has to outlive them.
struct Located {
  const FdVolume *volume;
  const FdFile *file;
};

// The files of that name, one a volume: its current copy, or else the one
// marked for update (a core takes the replacement over it).
std::vector<Located> FindFiles(const std::vector<const FdVolume *> &all, const Guid &name) {
  std::vector<Located> out;
  for (const FdVolume *v : all) {
    const FdFile *found = nullptr;
    for (const FdFile &f : v->files)
      if (f.Valid() && !f.IsPad() && f.name == name && (!found || (f.Current() && !found->Current()))) found = &f;
    if (found) out.push_back({v, found});
  }
  return out;
}

// Used to find the target again after an insert. The steps of a path are offsets within the
// enclosing part, and an insert moves nothing in front of the target, so its old path still leads
// to it.
const FdVolume *FindByPath(const std::vector<const FdVolume *> &all, const FdPath &path) {
  for (const FdVolume *v : all)
    if (v->path == path) return v;
  return nullptr;
}

// Takes the volume the user names, or else picks the first one that already holds files of the
// same phase. `files` must not be empty, as the tests for all PEI and all DXE would both hold for
// an empty list.
const FdVolume *ChooseVolume(const std::vector<const FdVolume *> &all, const std::vector<Incoming> &files,
                             const InsertOptions &options) {
  if (options.volume) {
    std::vector<const FdVolume *> hits;
    // A volume may be known by the name in its extended header or by the GUID of the file that
    // holds it. One such file can hold several volumes, so the second way may give more than one
    // hit, which is refused rather than guessed at.
    for (const FdVolume *v : all)
      if ((v->name && *v->name == *options.volume) || (v->container && *v->container == *options.volume))
        hits.push_back(v);
    if (hits.empty())
      throw CannotApply("", "no volume is named " + ToString(*options.volume) +
                                " (neither by its extended header nor by the file that holds it)");
    if (hits.size() > 1) {
      std::string where;
      for (const FdVolume *v : hits) where += (where.empty() ? "" : ", ") + Hex(v->offset);
      throw CannotApply("", ToString(*options.volume) + " holds " + std::to_string(hits.size()) + " volumes (at " +
                                where + "): name one by its own GUID");
    }
    if (!hits[0]->ffs) throw CannotApply(hits[0]->Label(), "is not a firmware file system");
    return hits[0];
  }
  bool pei = std::all_of(files.begin(), files.end(), [](const Incoming &f) { return PeiType(f.file.type); });
  bool dxe = std::all_of(files.begin(), files.end(), [](const Incoming &f) { return DxeType(f.file.type); });
  if (!pei && !dxe)
    throw CannotApply("", "the files are not all PEIMs or all DXE drivers: choose the volume with --volume");
  // The core counts as well as its modules, so a volume with the PEI or DXE core but no module yet
  // can be chosen. The order of `all` decides between several candidates.
  for (const FdVolume *v : all)
    for (const FdFile &f : v->files)
      if (f.Valid() &&
          (pei ? PeiType(f.type) || f.type == FV_FILETYPE_PEI_CORE : DxeType(f.type) || f.type == FV_FILETYPE_DXE_CORE))
        return v;
  throw CannotApply("", std::string("no volume holds ") + (pei ? "PEIMs or the PEI core" : "DXE drivers or the DXE core") +
                            ": choose the volume with --volume");
}

// GUIDs an a-priori file lists: the contents of its RAW sections.
std::vector<Guid> AprioriList(const Bytes &vol, const FdFile &f, const std::string &where) {
  // The shallow reading of the volume has no sections, so the file is cut out and parsed by
  // itself.
  FdFile full = ParseLoneFile(Bytes(vol.begin() + long(f.offset), vol.begin() + long(f.offset + f.size)));
  std::vector<Guid> out;
  for (const FdSection &s : full.sections) {
    // The list is written back as a single RAW section, so a section of another type would be
    // lost. Several RAW sections are read as one list, in their order.
    if (s.type != SECTION_RAW)
      throw CannotApply(where, "a-priori file holds a " +
                                   std::string(SectionTypeName(s.type) ? SectionTypeName(s.type) : "unknown") +
                                   " section; fwpack only changes one of RAW sections");
    size_t n = s.size - s.headerSize;
    if (n % 16) throw CannotApply(where, "a-priori file's RAW section is not a list of GUIDs");
    // Section offsets count from the end of the file header, so both header sizes are added to
    // reach the first GUID.
    const uint8_t *p = vol.data() + f.offset + f.headerSize + s.offset + s.headerSize;
    for (size_t i = 0; i < n; i += 16) out.push_back(GuidAt(p + i));
  }
  return out;
}

// Packs the list into one RAW section, keeping its order, which is the order of dispatch. An
// existing file passes on its type, attributes and state; a new one is a checksummed freeform
// file, complete in the volume's polarity.
Bytes AprioriFileFor(const Guid &name, const FdFile *old, const std::vector<Guid> &list, const FdVolume &v) {
  Bytes raw;
  for (const Guid &g : list) raw.insert(raw.end(), g.bytes.begin(), g.bytes.end());
  Bytes body = SectionHeader(SECTION_RAW, raw.size());
  body.insert(body.end(), raw.begin(), raw.end());
  if (old) return MakeFile(name, old->type, old->attributes, body.data(), body.size(), old->state, v.ffs3);
  return MakeFile(name, FV_FILETYPE_FREEFORM, FFS_ATTRIB_CHECKSUM, body.data(), body.size(), CompleteState(v.polarity),
                  v.ffs3);
}

// The result points into `v.files` and is lost as soon as `v` is read again; callers use or copy
// it before that.
const FdFile *FileIn(const FdVolume &v, const Guid &name) {
  for (const FdFile &f : v.files)
    if (f.Valid() && f.name == name) return &f;
  return nullptr;
}

// Reads the result back: every checksum and length, with the parser.
FdImage ReadBack(const Bytes &out, const FdLimits &limits) {
  try {
    return ParseImage(out, limits);
  } catch (const FormatFault &e) {
    throw FormatFault("", std::string("the rebuilt image does not read back: ") + e.what());
  }
}

// Checks that the file is there as often as expected, and that each copy has the given size and
// well-aligned data. An insert expects one copy, a replacement as many as were found before.
void ExpectPlaced(const std::vector<const FdVolume *> &all, const Incoming &f, size_t copies) {
  std::vector<Located> hits = FindFiles(all, f.file.name);
  if (hits.size() != copies)
    throw FormatFault("", "the rebuilt image holds " + std::to_string(hits.size()) + " files " +
                              ToString(f.file.name) + ", not " + std::to_string(copies));
  for (const Located &h : hits) {
    if (h.file->size != f.bytes.size())
      throw FormatFault("", "the rebuilt image lacks " + f.label + " in " + h.volume->Label());
    if ((h.file->offset + h.file->headerSize) % DataAlignment(h.file->attributes) != 0)
      throw FormatFault("", "the rebuilt image has " + f.label + " at " + Hex(h.file->offset) +
                                ", off its data alignment");
  }
}

// The machines of the images in `sections`, nested volumes left out.
void MachinesIn(const std::vector<FdSection> &sections, std::set<uint16_t> &out) {
  for (const FdSection &s : sections) {
    if (s.image) out.insert(s.image->machine);
    MachinesIn(s.sections, out);
  }
}

std::string MachineText(uint16_t machine) {
  const char *name = host::MachineLabel(machine);
  return name ? std::string(name) + " (" + Hex(machine) + ")" : "machine " + Hex(machine);
}

// A warning for each file whose image is of a machine no image of the
// volume (or, in a volume without images, of the image) is: its core would
// not start it (an x64 driver in an AArch64 image). EBC runs anywhere.
std::vector<std::string> ForeignMachines(const FdVolume &volume, const std::vector<const FdVolume *> &all,
                                         const std::vector<Incoming> &files) {
  std::set<uint16_t> machines;
  for (const FdFile &f : volume.files) MachinesIn(f.sections, machines);
  if (machines.empty())
    for (const FdVolume *v : all)
      for (const FdFile &f : v->files) MachinesIn(f.sections, machines);
  std::vector<std::string> out;
  if (machines.empty()) return out;
  std::string theirs;
  for (uint16_t m : machines) theirs += (theirs.empty() ? "" : ", ") + MachineText(m);
  for (const Incoming &f : files) {
    std::set<uint16_t> own;
    MachinesIn(f.file.sections, own);
    for (uint16_t m : own)
      if (m != host::MACHINE_EBC && !machines.count(m))
        out.push_back(f.label + " holds an image for " + MachineText(m) + ", but the images of " + volume.Label() +
                      " are for " + theirs + ": its core will not start it");
  }
  return out;
}

}  // namespace

Bytes InsertFiles(const Bytes &image, const std::vector<InsertFile> &inputs, const InsertOptions &options,
                  std::string *report, std::vector<std::string> *warnings) {
  if (inputs.empty()) throw FormatFault("", "no files to insert");
  FdImage parsed = ParseImage(image, options.limits);
  std::vector<const FdVolume *> all = AllVolumes(parsed);
  std::vector<Incoming> files = ReadIncoming(inputs, options.limits);
  for (const Incoming &f : files)
    if (std::vector<Located> hits = FindFiles(all, f.file.name); !hits.empty())
      throw FormatFault("", "file " + ToString(f.file.name) + " is already in " + hits[0].volume->Label() + " at " +
                                Hex(hits[0].file->offset),
                        Kind::Damaged, f.label);

  const FdVolume *target = ChooseVolume(all, files, options);
  if (warnings) *warnings = ForeignMachines(*target, all, files);
  for (Incoming &f : files) f.bytes[FFS_STATE_OFFSET] = CompleteState(target->polarity);
  bool pei = PeiType(files[0].file.type);
  if (options.apriori)
    for (const Incoming &f : files)
      if (PeiType(f.file.type) != pei || (!pei && !DxeType(f.file.type)))
        throw CannotApply("", "--apriori: " + f.label + " is neither a PEIM nor a DXE driver like the others");

  Rebuilder rebuild = MakeRebuilder(options, report);
  Bytes &added = rebuild.added[target->path];
  for (const Incoming &f : files) added.insert(added.end(), f.bytes.begin(), f.bytes.end());
  if (options.apriori)
    for (const Incoming &f : files) added.insert(added.end(), f.file.name.bytes.begin(), f.file.name.bytes.end());
  rebuild.edits[target->path] = [&](Bytes &out, FdVolume &v, const VolumePlace &place) {
    const size_t growRoom = place.growRoom;
    const std::string label = v.Label();
    std::optional<Bytes> apriori;  // a new a-priori file to place behind the files
    if (options.apriori) {
      const Guid name = pei ? PEI_APRIORI_FILE : DXE_APRIORI_FILE;
      const FdFile *old = FileIn(v, name);
      std::vector<Guid> list;
      if (old) list = AprioriList(out, *old, label);
      for (const Incoming &f : files)
        if (std::find(list.begin(), list.end(), f.file.name) == list.end()) list.push_back(f.file.name);
      Bytes file = AprioriFileFor(name, old, list, v);
      if (old) {
        std::string why;
        if (std::optional<Bytes> grown = ResizeFile(out, v, *old, file, &why)) {
          out = *grown;
          if (report)
            *report += label + ": a-priori file at " + Hex(old->offset) + " now lists " + std::to_string(list.size()) +
                       " files\n";
        } else {
          // No room to grow where it is: the old one becomes a pad file of
          // its own size and the longer list goes behind the new files.
          Put(out, old->offset, PadFile(old->size, v.polarity, v.ffs3, old->headerSize == FFS_HEADER2_SIZE));
          apriori = file;
          if (report) *report += label + ": a-priori file at " + Hex(old->offset) + " turned into a pad file\n";
        }
        v = ShallowVolume(out, v);
      } else {
        apriori = file;
      }
    }
    for (const Incoming &f : files) PlaceAtEnd(out, v, f.bytes, growRoom, f.label, report);
    if (apriori) PlaceAtEnd(out, v, *apriori, growRoom, "the a-priori file", report);
  };
  Bytes out = Rebuild(image, parsed, rebuild);

  FdImage check = ReadBack(out, options.limits);
  std::vector<const FdVolume *> after = AllVolumes(check);
  const FdVolume *placed = FindByPath(after, target->path);
  if (!placed) throw FormatFault("", "the rebuilt image has lost " + target->Label());
  for (const Incoming &f : files) {
    ExpectPlaced(after, f, 1);
    if (!FileIn(*placed, f.file.name)) throw FormatFault("", "the rebuilt image lacks " + f.label + " in " + target->Label());
  }
  if (options.apriori) {
    const FdFile *list = FileIn(*placed, pei ? PEI_APRIORI_FILE : DXE_APRIORI_FILE);
    for (const Incoming &f : files)
      if (!list || std::find(list->listed.begin(), list->listed.end(), f.file.name) == list->listed.end())
        throw FormatFault("", "the rebuilt image's a-priori file does not list " + f.label);
  }
  return out;
}

Bytes ReplaceFiles(const Bytes &image, const std::vector<InsertFile> &inputs, const InsertOptions &options,
                   std::string *report, std::vector<std::string> *warnings) {
  if (inputs.empty()) throw FormatFault("", "no files to replace");
  FdImage parsed = ParseImage(image, options.limits);
  std::vector<const FdVolume *> all = AllVolumes(parsed);
  std::vector<Incoming> files = ReadIncoming(inputs, options.limits);
  std::map<FdPath, std::vector<std::pair<size_t, const Incoming *>>> byVolume;  // file offsets to replace
  std::map<Guid, size_t, bool (*)(const Guid &, const Guid &)> copies(
      [](const Guid &a, const Guid &b) { return a.bytes < b.bytes; });
  for (const Incoming &f : files) {
    std::vector<Located> hits = FindFiles(all, f.file.name);
    if (hits.empty())
      throw FormatFault("", "file " + ToString(f.file.name) + " is not in the image, so there is nothing to replace",
                        Kind::CannotApply, f.label);
    for (const Located &h : hits) byVolume[h.volume->path].push_back({h.file->offset, &f});
    copies[f.file.name] = hits.size();
    if (warnings)
      for (const Located &h : hits)
        for (const std::string &w : ForeignMachines(*h.volume, all, {f})) warnings->push_back(w);
  }
  Rebuilder rebuild = MakeRebuilder(options, report);
  // A file no smaller than the one it replaces adds to what is compressed.
  for (const Incoming &f : files)
    for (const Located &h : FindFiles(all, f.file.name))
      if (f.bytes.size() >= h.file->size) {
        Bytes &added = rebuild.added[h.volume->path];
        added.insert(added.end(), f.bytes.begin(), f.bytes.end());
      }
  for (auto &entry : byVolume) {
    auto &list = entry.second;
    rebuild.edits[entry.first] = [&list, report](Bytes &out, FdVolume &v, const VolumePlace &place) {
      for (const auto &[offset, f] : list) {
        Bytes file = f->bytes;
        file[FFS_STATE_OFFSET] = CompleteState(v.polarity);
        const FdFile *old = nullptr;
        for (const FdFile &g : v.files)
          if (g.offset == offset) old = &g;
        FdFile copy = *old;
        ReplaceInVolume(out, v, copy, file, place, true, f->label, report);
      }
    };
  }
  Bytes out = Rebuild(image, parsed, rebuild);
  FdImage check = ReadBack(out, options.limits);
  std::vector<const FdVolume *> after = AllVolumes(check);
  for (const Incoming &f : files) ExpectPlaced(after, f, copies[f.file.name]);
  return out;
}

Bytes RemoveFiles(const Bytes &image, const std::vector<Guid> &names, const InsertOptions &options,
                  std::string *report) {
  if (names.empty()) throw FormatFault("", "no files to remove");
  FdImage parsed = ParseImage(image, options.limits);
  std::vector<const FdVolume *> all = AllVolumes(parsed);
  std::map<FdPath, std::vector<size_t>> byVolume;
  for (size_t i = 0; i < names.size(); i++) {
    for (size_t j = 0; j < i; j++)
      if (names[j] == names[i]) throw FormatFault("", "file " + ToString(names[i]) + " is named twice");
    std::vector<Located> hits = FindFiles(all, names[i]);
    if (hits.empty()) throw CannotApply("", "file " + ToString(names[i]) + " is not in the image");
    for (const Located &h : hits) byVolume[h.volume->path].push_back(h.file->offset);
  }
  auto listsAny = [&](const FdFile &f) {
    return std::any_of(names.begin(), names.end(), [&](const Guid &g) {
      return std::find(f.listed.begin(), f.listed.end(), g) != f.listed.end();
    });
  };
  for (const FdVolume *v : all)
    for (const FdFile &f : v->files)
      if (f.Valid() && (f.name == PEI_APRIORI_FILE || f.name == DXE_APRIORI_FILE) && listsAny(f))
        byVolume[v->path];  // the a-priori list changes there
  Rebuilder rebuild = MakeRebuilder(options, report);
  for (auto &entry : byVolume) {
    auto &offsets = entry.second;
    rebuild.edits[entry.first] = [&offsets, &names, report](Bytes &out, FdVolume &v, const VolumePlace &place) {
      const size_t growRoom = place.growRoom;
      for (size_t offset : offsets) {
        for (const FdFile &g : v.files)
          if (g.offset == offset) {
            Put(out, offset, PadFile(g.size, v.polarity, v.ffs3, g.headerSize == FFS_HEADER2_SIZE));
            if (report) *report += "file " + ToString(g.name) + ": removed from " + Hex(offset) + " in " + v.Label() + "\n";
            break;
          }
        v = ShallowVolume(out, v);
      }
      for (const Guid &aprioriName : {PEI_APRIORI_FILE, DXE_APRIORI_FILE}) {
        const FdFile *old = FileIn(v, aprioriName);
        if (!old) continue;
        std::vector<Guid> list = AprioriList(out, *old, v.Label());
        size_t before = list.size();
        std::erase_if(list, [&](const Guid &g) { return std::find(names.begin(), names.end(), g) != names.end(); });
        if (list.size() == before) continue;
        FdFile copy = *old;
        std::string why;
        std::optional<Bytes> shorter;
        if (!list.empty()) shorter = ResizeFile(out, v, copy, AprioriFileFor(aprioriName, &copy, list, v), &why);
        if (shorter) {
          out = std::move(*shorter);
        } else {
          // Empty, or shorter by too little for a pad file before the file
          // behind it, which stays where it is: a pad file of the old one's
          // size, and the shorter list behind the volume's last file.
          Put(out, copy.offset, PadFile(copy.size, v.polarity, v.ffs3, copy.headerSize == FFS_HEADER2_SIZE));
          if (!list.empty()) {
            v = ShallowVolume(out, v);
            PlaceAtEnd(out, v, AprioriFileFor(aprioriName, &copy, list, v), growRoom, "the a-priori file", nullptr);
          }
        }
        if (report)
          *report += v.Label() + ": a-priori file at " + Hex(copy.offset) +
                     (list.empty() ? " now lists nothing and became a pad file\n"
                      : shorter    ? " now lists " + std::to_string(list.size()) + " files\n"
                                   : " became a pad file; the list of " + std::to_string(list.size()) +
                                      " files is behind the last file\n");
        v = ShallowVolume(out, v);
      }
    };
  }
  Bytes out = Rebuild(image, parsed, rebuild);
  FdImage check = ReadBack(out, options.limits);
  std::vector<const FdVolume *> after = AllVolumes(check);
  for (const Guid &name : names) {
    if (!FindFiles(after, name).empty())
      throw FormatFault("", "the rebuilt image still holds file " + ToString(name));
    for (const FdVolume *v : after)
      for (const FdFile &f : v->files)
        if (f.Valid() && std::find(f.listed.begin(), f.listed.end(), name) != f.listed.end())
          throw FormatFault("", "the rebuilt image's a-priori file still lists " + ToString(name));
  }
  return out;
}

namespace {

// The bytes of the volume at `path`, found by walking the model: through
// files, sections (their decoded streams where they were decoded) and FV
// image sections.
const uint8_t *VolumeStart(const uint8_t *buffer, const std::vector<FdVolume> &volumes, const FdPath &path,
                           size_t step);

// Handles the section step of a path and passes the rest on with the right base. Offsets below a
// decoded section count within the decoded bytes, so that case is tested before those whose data
// lies in the stream itself.
const uint8_t *InStream(const uint8_t *stream, const std::vector<FdSection> &sections, const FdPath &path,
                        size_t step) {
  for (const FdSection &s : sections) {
    if (s.offset != path[step].offset) continue;
    const uint8_t *p = stream + s.offset;
    if (s.type == SECTION_FIRMWARE_VOLUME_IMAGE) return VolumeStart(p + s.headerSize, s.volumes, path, step + 1);
    if (s.decoded) return InStream(s.decoded->data(), s.sections, path, step + 1);
    // Skips the 5 bytes of length and type in front of the contents, as the rebuilder does.
    if (s.type == SECTION_COMPRESSION) return InStream(p + s.headerSize + 5, s.sections, path, step + 1);
    return InStream(p + s.dataOffset, s.sections, path, step + 1);
  }
  return nullptr;
}

const uint8_t *VolumeStart(const uint8_t *buffer, const std::vector<FdVolume> &volumes, const FdPath &path,
                           size_t step) {
  for (const FdVolume &v : volumes) {
    // Volumes lie one step deeper than their container, so only a volume whose path ends at this
    // step can match.
    if (v.path.size() != step + 1 || v.path[step] != path[step]) continue;
    const uint8_t *vol = buffer + path[step].offset;
    if (step + 1 == path.size()) return vol;
    // The volume's step is followed by a file step and then a section step, hence the advance by
    // two.
    for (const FdFile &f : v.files)
      if (f.offset == path[step + 1].offset)
        return InStream(vol + f.offset + f.headerSize, f.sections, path, step + 2);
  }
  return nullptr;
}

}  // namespace

Bytes ExtractFile(const Bytes &image, const Guid &name, const FdLimits &limits) {
  FdImage parsed = ParseImage(image, limits);
  std::vector<Located> hits = FindFiles(AllVolumes(parsed), name);
  if (hits.empty()) throw CannotApply("", "file " + ToString(name) + " is not in the image");
  if (hits.size() > 1) {
    std::string where;
    for (const Located &h : hits) where += (where.empty() ? "" : "; ") + h.volume->Label() + " at " + Hex(h.file->offset);
    throw CannotApply("", "file " + ToString(name) + " is in " + std::to_string(hits.size()) +
                              " volumes of the image (" + where + "), so which one to extract is not clear");
  }
  const uint8_t *vol = VolumeStart(image.data(), parsed.volumes, hits[0].volume->path, 0);
  if (!vol) throw std::logic_error("volume path leads nowhere");
  const uint8_t *file = vol + hits[0].file->offset;
  Bytes out(file, file + hits[0].file->size);
  // What is written reads back as a lone file, as insert and inspect take it.
  try {
    ParseLoneFile(out, limits);
  } catch (const FormatFault &e) {
    throw FormatFault("", "file " + ToString(name) + " would not read back as a file of its own: " + e.what());
  }
  return out;
}

}  // namespace fw
