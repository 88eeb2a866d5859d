// The firmware-file-system format, written once: the constants of volume,
// file and section headers, their checksums and size fields, the writers of
// file and section headers, the GUID-defined section kinds fwpack knows with
// their decoders and encoders, and the error every parser of the format throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "guid.h"
#include "host/le.h"
#include "host/pe_image.h"

namespace fw {

using Bytes = std::vector<uint8_t>;

// File types.
constexpr uint8_t FV_FILETYPE_RAW = 0x01;
constexpr uint8_t FV_FILETYPE_FREEFORM = 0x02;
constexpr uint8_t FV_FILETYPE_PEI_CORE = 0x04;
constexpr uint8_t FV_FILETYPE_DXE_CORE = 0x05;
constexpr uint8_t FV_FILETYPE_PEIM = 0x06;
constexpr uint8_t FV_FILETYPE_DRIVER = 0x07;
constexpr uint8_t FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr uint8_t FV_FILETYPE_APPLICATION = 0x09;
constexpr uint8_t FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr uint8_t FV_FILETYPE_FFS_PAD = 0xF0;

// File attributes.
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr uint8_t FFS_ATTRIB_CHECKSUM = 0x40;
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;

// State bits in positive polarity, in the order a writer sets them; a volume
// whose flash erases to ones stores them inverted.
constexpr uint8_t FFS_STATE_HEADER_CONSTRUCTION = 0x01;
constexpr uint8_t FFS_STATE_HEADER_VALID = 0x02;
constexpr uint8_t FFS_STATE_DATA_VALID = 0x04;
constexpr uint8_t FFS_STATE_COMPLETE = 0x07;  // all three above
constexpr uint8_t FFS_STATE_MARKED_FOR_UPDATE = 0x08;
constexpr uint8_t FFS_STATE_DELETED = 0x10;
constexpr uint8_t FFS_STATE_HEADER_INVALID = 0x20;

// File header fields.
constexpr size_t FFS_HEADER_SIZE = 24;
constexpr size_t FFS_HEADER2_SIZE = 32;
constexpr size_t FFS_HEADER_CHECKSUM_OFFSET = 16;
constexpr size_t FFS_DATA_CHECKSUM_OFFSET = 17;
constexpr size_t FFS_TYPE_OFFSET = 18;
constexpr size_t FFS_ATTRIBUTES_OFFSET = 19;
constexpr size_t FFS_SIZE_OFFSET = 20;
constexpr size_t FFS_STATE_OFFSET = 23;
constexpr size_t FFS_EXTENDED_SIZE_OFFSET = 24;

// Section headers: 24-bit size and type; all-ones size means a 32-bit size follows.
constexpr size_t SECTION_HEADER_SIZE = 4;
constexpr size_t SECTION_HEADER2_SIZE = 8;
constexpr uint32_t SIZE24_MAX = 0xFFFFFF;

// More sections than any module file holds; a bound on what parsing keeps.
constexpr size_t MAX_FILE_SECTIONS = 4096;

enum SectionType : uint8_t {
  SECTION_COMPRESSION = 0x01,
  SECTION_GUID_DEFINED = 0x02,
  SECTION_DISPOSABLE = 0x03,
  SECTION_PE32 = 0x10,
  SECTION_PIC = 0x11,
  SECTION_TE = 0x12,
  SECTION_DXE_DEPEX = 0x13,
  SECTION_VERSION = 0x14,
  SECTION_USER_INTERFACE = 0x15,
  SECTION_COMPATIBILITY16 = 0x16,
  SECTION_FIRMWARE_VOLUME_IMAGE = 0x17,
  SECTION_FREEFORM_SUBTYPE_GUID = 0x18,
  SECTION_RAW = 0x19,
  SECTION_PEI_DEPEX = 0x1B,
  SECTION_MM_DEPEX = 0x1C,
};

// GUID-defined section header: GUID, 16-bit data offset, 16-bit attributes.
constexpr size_t GUIDED_DATA_OFFSET_FIELD = 16;
constexpr size_t GUIDED_ATTRIBUTES_FIELD = 18;
constexpr size_t GUIDED_HEADER_FIELDS = 20;
constexpr uint16_t GUIDED_PROCESSING_REQUIRED = 0x01;
constexpr uint16_t GUIDED_AUTH_STATUS_VALID = 0x02;

// Volume header fields: zero vector (16 bytes), file-system GUID, 64-bit
// length, signature, 32-bit attributes, 16-bit header length, checksum and
// extended-header offset, a reserved byte, the revision, then the block map
// of (count, size) pairs ending in a pair of zeros.
constexpr size_t FV_FILE_SYSTEM_OFFSET = 16;
constexpr size_t FV_LENGTH_OFFSET = 32;
constexpr size_t FV_SIGNATURE_OFFSET = 40;
constexpr size_t FV_ATTRIBUTES_OFFSET = 44;
constexpr size_t FV_HEADER_LENGTH_OFFSET = 48;
constexpr size_t FV_CHECKSUM_OFFSET = 50;
constexpr size_t FV_EXT_HEADER_OFFSET = 52;
constexpr size_t FV_REVISION_OFFSET = 55;
constexpr size_t FV_BLOCK_MAP_OFFSET = 56;
constexpr size_t FV_BLOCK_ENTRY_SIZE = 8;
constexpr size_t FV_SIGNATURE_END = FV_SIGNATURE_OFFSET + 4;  // bytes that show a volume header
constexpr size_t FV_HEADER_MIN = FV_BLOCK_MAP_OFFSET + 2 * FV_BLOCK_ENTRY_SIZE;  // one entry and the end
// Extended header: the volume's name GUID, then its own 32-bit size.
constexpr size_t FV_EXT_NAME_OFFSET = 0;
constexpr size_t FV_EXT_SIZE_OFFSET = 16;
constexpr size_t FV_EXT_HEADER_MIN = 20;
constexpr uint32_t FVB2_ERASE_POLARITY = 0x00000800;

extern const Guid FFS2_FILE_SYSTEM;
extern const Guid FFS3_FILE_SYSTEM;
extern const Guid PEI_APRIORI_FILE;
extern const Guid DXE_APRIORI_FILE;
// Pad files carry no name of their own; all-ones marks them as nothing a
// search by name can find.
extern const Guid PAD_FILE_NAME;

const char *SectionTypeName(uint8_t type);  // nullptr for an unknown type
// nullptr for a type no core knows; "OEM" and "DEBUG" for those ranges.
const char *FileTypeName(uint8_t type);
// Types whose data is a section stream.
bool HoldsSections(uint8_t fileType);

// Alignment in bytes that a file's attributes ask for its data.
uint32_t DataAlignment(uint8_t attributes);
// Smallest encodable data alignment of at least `bytes`: the attribute bits.
uint8_t AlignmentAttributes(uint32_t bytes);

inline size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Little-endian fields; the caller has checked the bounds.
using host::Rd16;
using host::Rd24;
using host::Rd32;
using host::Rd64;
using host::Wr16;
using host::Wr24;
using host::Wr32;
using host::Wr64;
Guid GuidAt(const uint8_t *p);

uint8_t Sum8(const uint8_t *p, size_t n);
uint16_t Sum16(const uint8_t *p, size_t n);
// The header checksum a file header needs: the header sums to zero with the
// data checksum and the state counted as zero.
uint8_t FileHeaderChecksum(const uint8_t *header, size_t headerSize);
// A header of 4 bytes, or of 8 when the section is too long for 24 bits.
Bytes SectionHeader(uint8_t type, size_t contentSize);
// A file with both checksums; `state` as stored. A large-file header is used
// when `headerSize` asks for one or the data needs it.
Bytes MakeFile(const Guid &name, uint8_t type, uint8_t attributes, const uint8_t *data, size_t n, uint8_t state,
               bool allowLarge, size_t headerSize = 0);
// A pad file of `size` bytes (header included), data erased, valid.
Bytes PadFile(size_t size, bool polarity, bool allowLarge, bool largeHeader = false);
inline uint8_t ErasedByte(bool polarity) { return polarity ? 0xFF : 0x00; }
inline uint8_t CompleteState(bool polarity) { return polarity ? uint8_t(~FFS_STATE_COMPLETE) : FFS_STATE_COMPLETE; }

// What the tools print for sizes: thousands separated.
std::string Count(uint64_t v);

// A fault in an input, named by where it lies: the input (`file`, a path set
// by the command that read it; empty in the library), the place inside it
// ("volume at 0x8000, file at 0x60 (GUID)") and the detail, which names the
// field and its offset. The message reads "FILE: PLACE: DETAIL"; commands ask
// the members rather than reading the message. `kind` tells a damaged input
// from a request the image cannot take (a GUID it does not hold, no room, a
// section it cannot rebuild).
struct FormatFault : host::FormatError {
  enum class Kind { Damaged, CannotApply };
  FormatFault(std::string place, std::string detail, Kind kind = Kind::Damaged, std::string input = {});

  std::string place, detail;
  Kind kind;

  // The same fault, named as lying in `path` (when no input is named yet).
  FormatFault In(const std::string &path) const;
  static std::string Compose(const std::string &place, const std::string &detail);
};

// What the encoder of a changed stream is asked for.
struct EncodeRequest {
  uint32_t preset = 6;          // a compressing kind's preset (LZMA: liblzma's 0-9)
  const Bytes *added = nullptr;  // what the change added to the stream (new files), for the size goal
  std::string *report = nullptr;  // receives a line saying what was done, when the kind compresses
};

// A GUID-defined section kind: its name, and how its data turns into the
// section stream it holds and back. A kind without `decode` is listed but not
// opened; one without `encode` cannot be rebuilt around a change.
struct GuidedKind {
  const char *name;
  Guid guid;
  // The stream inside, from the data (which follows the header at its data
  // offset); `header` is the definition-specific part in front of the data.
  Bytes (*decode)(const uint8_t *header, size_t headerSize, const uint8_t *data, size_t size, uint64_t maxOutput);
  // New data for a changed stream, from the old data (`oldData`, `oldSize`);
  // `header` may be updated in place.
  Bytes (*encode)(uint8_t *header, size_t headerSize, const Bytes &stream, const uint8_t *oldData, size_t oldSize,
                  const EncodeRequest &request);
  // The uncompressed size the data declares before decoding, for limits; 0 if none.
  uint64_t (*declared)(const uint8_t *data, size_t size);
  // Bytes of its own the kind keeps between the section's GUID-defined
  // header fields and its data; any more in front of the data is padding.
  size_t definitionSize;
};

// nullptr for a GUID fwpack does not know.
const GuidedKind *FindGuidedKind(const Guid &guid);
std::string GuidedName(const Guid &guid);
extern const Guid LZMA_SECTION_GUID;

}  // namespace fw
