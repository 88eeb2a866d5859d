// Malformed or unsupported input to a host tool. Besides its one-line
// message it says where the fault lies, so that a caller decides by the
// fields and not by the wording: the input (named by the caller that read
// it), the field, its offset in the bytes the reader was given and, for text
// inputs, the line. The firmware-file-system parser's FormatFault adds the
// place inside an image and the kind of fault on top.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace host {

struct FormatError : std::runtime_error {
  // what() reads "FILE: MESSAGE", or MESSAGE while no file is named.
  explicit FormatError(const std::string &message, std::string field = {}, std::optional<uint64_t> offset = {},
                       std::string file = {})
      : std::runtime_error(Compose(file, message)),
        file(std::move(file)),
        field(std::move(field)),
        message(message),
        offset(offset) {}

  std::string file;                // the input as a message shows it; empty until a caller names it
  std::string field;               // what was being read: "DOS signature", "SizeOfImage", "map line"
  std::string message;             // what() without the file
  std::optional<uint64_t> offset;  // of the field
  std::optional<size_t> line;      // in a text input, counted from 1

  // The same fault named as lying in `path`; one that names its file already stays as it is.
  FormatError In(const std::string &path) const {
    if (!file.empty()) return *this;
    FormatError named(message, field, offset, path);
    named.line = line;
    return named;
  }

  static std::string Compose(const std::string &file, const std::string &message) {
    return file.empty() ? message : message.empty() ? file : file + ": " + message;
  }
};

}  // namespace host
