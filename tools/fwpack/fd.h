// The one model of the firmware-file-system format fwpack works on: volumes,
// the files in them and the sections in the files, down through FV image
// sections and GUID-defined sections whose kind it can decode. One parser
// reads a whole image (.fd) and a lone file (.ffs) by the same rules; every
// length is checked against its buffer, and a fault is a FormatFault naming
// where it lies. With `keepGoing` the parser records a fault on the node it
// belongs to and reads on wherever the rest can still be found.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffs_format.h"

namespace fw {

// Largest whole image read: platform flash images are 16-32 MiB, twice that is damage.
constexpr uint64_t FD_MAX_IMAGE_SIZE = 64ull << 20;

struct FdLimits {
  uint64_t decodedSection = 256ull << 20;  // one compressed section, decompressed
  uint64_t decodedTotal = 512ull << 20;    // all compressed sections of an image together
  unsigned depth = 24;                     // volumes, files and sections nested in each other
  bool descend = true;                     // into the sections of files
  bool keepGoing = false;                  // record faults on their nodes instead of throwing
};

// Where a volume lies: from the image down, the offset of each volume in its
// buffer, of each file in its volume and of each section in its section stream.
enum class FdStepKind : uint8_t { Volume, File, Section };
struct FdStep {
  FdStepKind kind;
  size_t offset;
  auto operator<=>(const FdStep &) const = default;
};
using FdPath = std::vector<FdStep>;

struct FdVolume;

// An executable section's image, as far as it reads.
struct FdImageInfo {
  std::string format;  // "PE32", "PE32+" or "TE"
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t entryPoint = 0;
  uint64_t imageBase = 0;
  size_t fixups = 0;
  uint32_t shift = 0;            // TE: how far its header lies behind RVA 0 (StrippedSize - 40)
  bool relocsStripped = false;   // PE: the header says the image cannot be relocated
};

struct FdSection {
  size_t offset = 0;  // of the header, from the start of the section stream
  size_t headerSize = 0;
  size_t size = 0;  // header included
  uint8_t type = 0;
  std::string what;   // what the content is, for the listing
  std::string fault;  // keepGoing: what is wrong with it
  std::vector<std::string> notes;     // what could not be read, without being a fault
  std::optional<FdImageInfo> image;   // PE32 and TE sections that read
  std::string text;                   // user-interface and version sections: the string
  std::optional<uint16_t> build;      // version sections: the build number
  uint64_t expandedSize = 0;          // compression sections: the length they state
  uint8_t compressionType = 0;        // compression sections: 0 none, 1 standard
  Guid definition{};  // GUID-defined sections
  uint16_t guidedAttributes = 0;
  size_t dataOffset = 0;
  const GuidedKind *kind = nullptr;  // GUID-defined sections of a kind fwpack knows
  bool encapsulates = false;         // `sections` were read from its content
  size_t streamBase = 0;             // where an undecoded stream starts in the content
  std::shared_ptr<const Bytes> decoded;  // the stream a decoded section holds
  std::vector<FdSection> sections;
  std::vector<FdVolume> volumes;  // an FV image section's volume
};

struct FdFile {
  size_t offset = 0;  // from the start of the volume
  size_t headerSize = 0;
  size_t size = 0;
  Guid name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;      // as stored
  uint8_t stateBits = 0;  // as the erase polarity makes it read
  uint8_t headerChecksum = 0;
  uint8_t fileChecksum = 0;
  bool sectioned = false;
  std::string fault;  // keepGoing: what is wrong with it
  std::vector<FdSection> sections;
  std::vector<Guid> listed;  // an a-priori file's list, in order

  bool Valid() const;    // header and data valid, not deleted
  bool Current() const;  // valid and not marked for update (no replacement supersedes it)
  bool IsPad() const { return type == FV_FILETYPE_FFS_PAD; }
};

struct FdVolume {
  size_t offset = 0;  // as listed: in the buffer that holds it
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t headerLength = 0;
  uint16_t checksum = 0;
  uint8_t revision = 0;
  Guid fileSystem{};
  std::optional<Guid> name;       // from the extended header
  size_t extHeader = 0;
  std::optional<Guid> container;  // the FV image file that holds it
  bool polarity = false;
  bool ffs = false;   // a firmware file system (2 or 3) whose files are listed
  bool ffs3 = false;
  size_t filesStart = 0;
  size_t freeStart = 0;  // the first byte after the last file, 8-aligned; `length` when full
  size_t lastBlockEntry = 0;  // offset of the block map's last entry before its end
  std::string fault;          // keepGoing: what is wrong with it
  std::vector<FdFile> files;
  FdPath path;

  uint64_t Alignment() const { return uint64_t(1) << ((attributes >> 16) & 0x1F); }
  uint64_t Free() const { return length - freeStart; }
  std::string Label() const;  // "volume at 0x80" (and the file holding it, when nested)
};

struct FdImage {
  size_t size = 0;
  std::vector<FdVolume> volumes;
  std::vector<std::string> faults;  // keepGoing: every fault, in image order
};

// A firmware volume header at the start, or else something that is not a
// single firmware file but holds a volume header at an 8-byte boundary.
bool IsFirmwareImage(const Bytes &data);

FdImage ParseImage(const Bytes &data, const FdLimits &limits = {});
// A volume alone, as it lies at the start of `data` (nested volumes included).
FdVolume ParseVolume(const Bytes &data, const FdLimits &limits = {});

// A lone firmware file: the whole buffer is one file, read by the rules of a
// file in a volume. Its state is not judged (a lone file may come in either
// polarity); the data checksum is always checked.
FdFile ParseLoneFile(const Bytes &data, const FdLimits &limits = {});

// The listing `fwpack inspect` prints: one line per volume, file and section,
// indented by nesting; a node with a fault is marked "FAULT: ...".
std::string DescribeImage(const FdImage &image);

// Every volume, outer volumes first, each followed by the volumes inside it.
std::vector<const FdVolume *> AllVolumes(const FdImage &image);

}  // namespace fw
