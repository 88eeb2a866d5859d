// Whole firmware images (.fd): the volumes in them, the files in the volumes,
// the sections in the files, down through FV image sections and LZMA
// GUID-defined sections; and placing firmware files into one of the volumes.
// Every length is checked against its buffer; malformed input and refusals
// throw pe::FormatError with a message that names the fault.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffs.h"

namespace fw {

constexpr uint64_t FD_MAX_IMAGE_SIZE = 64ull << 20;

struct FdLimits {
  uint64_t decodedSection = 256ull << 20;  // one compressed section, decompressed
  uint64_t decodedTotal = 512ull << 20;    // all compressed sections of an image together
  unsigned depth = 24;                     // volumes, files and sections nested in each other
  bool descend = true;                     // into the sections of files
};

// Where a volume lies: from the image down, the offset of each volume in its
// buffer, of each file in its volume and of each section in its section stream.
enum class FdStepKind : uint8_t { Volume, File, Section };
struct FdStep {
  FdStepKind kind;
  size_t offset;
};
using FdPath = std::vector<FdStep>;

struct FdVolume;

struct FdSection {
  size_t offset = 0;  // of the header, from the start of the section stream
  size_t headerSize = 0;
  size_t size = 0;  // header included
  uint8_t type = 0;
  std::string what;  // what the content is, for the listing
  Guid definition{};  // GUID-defined sections
  size_t dataOffset = 0;
  bool lzma = false;
  bool encapsulates = false;       // `sections` were read from its content
  size_t streamBase = 0;           // where the encapsulated stream starts in the content (after decoding)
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
  std::vector<FdSection> sections;
  std::vector<Guid> listed;  // an a-priori file's list, in order

  bool Valid() const;  // header and data valid, not deleted
  bool IsPad() const { return type == 0xF0; }
};

struct FdVolume {
  size_t offset = 0;  // in the buffer that holds it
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
  std::vector<FdFile> files;
  FdPath path;

  uint64_t Alignment() const { return uint64_t(1) << ((attributes >> 16) & 0x1F); }
  uint64_t Free() const { return length - freeStart; }
  std::string Label() const;  // "volume at 0x80" (and the file holding it, when nested)
};

struct FdImage {
  size_t size = 0;
  std::vector<FdVolume> volumes;
};

// A firmware volume header at the start, or else something that is not a
// single firmware file but holds a volume header at an 8-byte boundary.
bool IsFirmwareImage(const Bytes &data);

FdImage ParseImage(const Bytes &data, const FdLimits &limits = {});
// The listing `fwpack inspect` prints: one line per volume, file and section,
// indented by nesting.
std::string DescribeImage(const FdImage &image);

struct InsertFile {
  std::string label;  // file name for messages
  Bytes bytes;
};

struct InsertOptions {
  std::optional<Guid> volume;  // volume name or the FV image file holding it
  bool apriori = false;
  uint32_t lzmaPreset = 1;
  FdLimits limits;
};

// The image with the files placed. `report` receives a line per placed file.
Bytes InsertFiles(const Bytes &image, const std::vector<InsertFile> &files, const InsertOptions &options,
                  std::string *report = nullptr);

// The GUID of the PEI core's a-priori file, and of the DXE core's.
extern const Guid PEI_APRIORI_FILE;
extern const Guid DXE_APRIORI_FILE;

// A regular file of at most `cap` bytes, read whole.
Bytes ReadBoundedFile(const std::string &path, uint64_t cap);
// Writes to a temporary file beside `path` and renames it over `path`.
void WriteFileAtomically(const std::string &path, const Bytes &data);

}  // namespace fw
