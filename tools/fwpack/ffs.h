// Lone firmware-file-system files: the writer the packaging uses, and the
// module checks behind the inspection mode on top of the one parser of the
// format (fd.h). Malformed input is a FormatFault naming the field.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ffs_format.h"

namespace fw {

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

// Reads the file with the parser of files in volumes (fd.h), then checks the
// contents of its image, dependency, name and version sections.
FfsFile ParseFfs(const Bytes &file);

// What a firmware core expects of a file, beyond the layout ParseFfs checks.
struct ModuleRules {
  bool erasePolarityOne = false;  // the state byte is stored inverted
  uint16_t peiMachine = 0x014C;   // IA32; 0 takes either IA32 or x64
  uint16_t dxeMachine = 0x8664;   // x64; 0 takes either
};

// Throws host::FormatError, naming the field and its offset in the file, for
// what a core would refuse: a state that is no valid file's, a type no core
// knows, and in a module file a missing or second executable section, a
// second dependency, name or version section, a dependency section of the
// other phase, or an image its loader would not start. Returns notes on what
// could not be checked (sections packed inside encapsulations).
std::vector<std::string> CheckFile(const FfsFile &file, const ModuleRules &rules);

// What `fwpack inspect` prints for a parsed file.
std::string Describe(const FfsFile &file, const ModuleRules &rules = {});

}  // namespace fw
