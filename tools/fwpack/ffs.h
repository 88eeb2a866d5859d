// Firmware-file-system files: the writer the packaging uses and the parser
// behind the inspection mode. The parser checks every length against the
// buffer and reports malformed input as pe::FormatError.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "guid.h"

namespace fw {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t FV_FILETYPE_PEI_CORE = 0x04;
constexpr uint8_t FV_FILETYPE_DXE_CORE = 0x05;
constexpr uint8_t FV_FILETYPE_PEIM = 0x06;
constexpr uint8_t FV_FILETYPE_DRIVER = 0x07;
constexpr uint8_t FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr uint8_t FV_FILETYPE_APPLICATION = 0x09;

constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr uint8_t FFS_ATTRIB_CHECKSUM = 0x40;
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;

// Header construction, header valid and data valid, in positive polarity; a
// volume tool inverts the bits for flash that erases to ones.
constexpr uint8_t FFS_STATE_COMPLETE = 0x07;
constexpr uint8_t FFS_STATE_MARKED_FOR_UPDATE = 0x08;
constexpr uint8_t FFS_STATE_DELETED = 0x10;
constexpr uint8_t FFS_STATE_HEADER_INVALID = 0x20;
constexpr size_t FFS_STATE_OFFSET = 23;
constexpr size_t FFS_TYPE_OFFSET = 18;

// More sections than any module file holds; a bound on what parsing keeps.
constexpr size_t MAX_FILE_SECTIONS = 4096;

constexpr size_t FFS_HEADER_SIZE = 24;
constexpr size_t FFS_HEADER2_SIZE = 32;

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

const char *SectionTypeName(uint8_t type);  // nullptr for an unknown type
// nullptr for a type no core knows; "OEM" and "DEBUG" for those ranges.
const char *FileTypeName(uint8_t type);

// Alignment in bytes that a file's attributes ask for its data.
uint32_t DataAlignment(uint8_t attributes);

Bytes Utf16z(const std::string &ascii);

class FfsBuilder {
 public:
  void Add(uint8_t type, const Bytes &content);
  // Adds a section whose content must lie at `phase` modulo `alignment` from
  // the start of the file data, with a RAW pad section in front if needed;
  // the file then asks for at least that data alignment.
  void AddAligned(uint8_t type, const Bytes &content, uint32_t alignment, uint32_t phase);
  // Offset of the last added section's content from the start of the file data.
  size_t LastContentOffset() const { return lastContent_; }
  Bytes Finish(const Guid &name, uint8_t fileType) const;

 private:
  Bytes body_;  // sections, laid out from the start of the file data
  size_t lastContent_ = 0;
  uint32_t alignment_ = 1;
};

struct FfsSection {
  size_t offset;  // of the section header, from the start of the file
  size_t headerSize;
  uint8_t type;
  Bytes content;
};

struct FfsFile {
  Guid name;
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;
  uint8_t headerChecksum = 0;
  uint8_t fileChecksum = 0;
  size_t headerSize = 0;
  size_t size = 0;
  std::vector<FfsSection> sections;

  const FfsSection *Find(uint8_t sectionType) const;
};

// Checks the header, both checksums and every section, including the
// contents of image, dependency, name and version sections.
FfsFile ParseFfs(const Bytes &file);

// What a firmware core expects of a file, beyond the layout ParseFfs checks.
struct ModuleRules {
  bool erasePolarityOne = false;  // the state byte is stored inverted
  uint16_t peiMachine = 0x014C;   // IA32; 0 takes either IA32 or x64
  uint16_t dxeMachine = 0x8664;   // x64; 0 takes either
};

// Throws pe::FormatError, naming the field and its offset in the file, for
// what a core would refuse: a state that is no valid file's, a type no core
// knows, and in a module file a missing or second executable section, a
// second dependency, name or version section, a dependency section of the
// other phase, or an image its loader would not start. Returns notes on what
// could not be checked (sections packed inside encapsulations).
std::vector<std::string> CheckFile(const FfsFile &file, const ModuleRules &rules);

// What `fwpack inspect` prints for a parsed file.
std::string Describe(const FfsFile &file, const ModuleRules &rules = {});

}  // namespace fw
