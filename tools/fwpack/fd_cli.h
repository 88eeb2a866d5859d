// The image commands of fwpack: listing a whole firmware image, and placing,
// replacing, removing and extracting firmware files.
#pragma once
#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edit.h"

namespace fw {

// The listing of `data` when it holds a firmware image; nothing when it is
// something else (a single firmware file). A fault in the image is marked in
// the listing and returned in `fault` (the first one), the rest is listed.
// With `json`, the members of its JSON object instead (fd_json.h).
std::optional<std::string> InspectImageFile(const Bytes &data, std::string *fault = nullptr, bool json = false);

// insert, replace, remove and extract. Run() writes the output only when the
// result reads back; faults throw (host::InputError, FormatFault, host::OutputError), as
// main() maps them to exit codes.
class ImageCommand {
 public:
  enum class Kind { Insert, Replace, Remove, Extract };
  ImageCommand(CLI::App &app, Kind kind);
  explicit operator bool() const { return bool(*command_); }
  int Run() const;

 private:
  Kind kind_;
  CLI::App *command_;
  std::string image_, output_, volume_;
  std::vector<std::string> files_;  // .ffs files, or GUIDs for remove and extract
  bool apriori_ = false;
  unsigned preset_ = LZMA_DEFAULT_PRESET;
};

}  // namespace fw
