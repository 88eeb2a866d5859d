// How the host tools read and write files, whatever the format: inputs are regular
// files of bounded size, outputs appear whole or not at all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// An input file that cannot be read as one: missing, not a regular file, too big.
// Besides the message it says why, so that a caller with messages of its own
// (the boot program's board files) words them from these members.
struct InputError : std::runtime_error {
  enum class Reason { CannotOpen, NotRegular, TooLarge, Grew, CannotRead };
  // what() reads "PATH: WHY".
  InputError(const std::string &path, const std::string &why, Reason reason, int error = 0, std::string kind = {})
      : std::runtime_error(path + ": " + why), why(why), reason(reason), error(error), kind(std::move(kind)) {}
  explicit InputError(const std::string &message) : std::runtime_error(message), why(message) {}
  std::string why;   // what() without the path
  Reason reason = Reason::CannotRead;
  int error = 0;     // errno of the failed call (CannotOpen, CannotRead), else 0
  std::string kind;  // what the path is instead of a regular file (NotRegular): "a folder", "a FIFO", ...
};

// An option or argument value that is wrong; the message names the option.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// Writing an output failed; the message gives the path and the reason.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Largest input read by default: the largest firmware file without an
// extended header, far beyond any module image or linker map.
constexpr size_t MAX_INPUT_BYTES = size_t(16) << 20;

// The whole content of a regular file of at most `cap` bytes. Devices, FIFOs
// and directories are refused before anything is read (a FIFO is opened
// without waiting for a writer), and so is a file that grows past `cap`
// while it is read. Throws InputError "PATH: reason".
std::vector<uint8_t> ReadInput(const std::string &path, size_t cap = MAX_INPUT_BYTES);

// The path under which ReadInput read the file `path` names (under any
// name), if it did in this program: for a command that checks, before it
// writes anything, that none of its outputs is one of its inputs.
std::optional<std::string> ReadAsInput(const std::string &path);

// A file's identity on this machine, the same under every name that reaches
// it (links, relative paths); nullopt when `path` names nothing that exists.
struct FileId {
  uint64_t device = 0, inode = 0;
  auto operator<=>(const FileId &) const = default;
};
std::optional<FileId> IdentifyFile(const std::string &path);

// Writes `data` to `path` so that `path` either keeps what it held or holds
// all of `data`: a regular file (or a new one) is written to a temporary file
// in the same folder, flushed to disk and renamed over it; the temporary file
// is removed on failure and when any signal that would end the program
// arrives meanwhile (every one a handler can catch, SIGINT to SIGXFSZ and
// the real-time ones): the signal then does what it would have done, its
// default action or the program's own handler. A device or FIFO (/dev/stdout, /dev/null) is written in
// place, and every write, flush and close is checked. A path that names a
// file read by ReadInput in this program is refused, as is a folder.
// Throws OutputError "cannot write PATH: reason".
void WriteOutput(const std::string &path, const std::vector<uint8_t> &data);
// What WriteOutput refuses before it writes (an empty path, a folder, a
// file read by ReadInput), thrown now: for a command to call once its inputs
// are read, before the work.
void CheckOutput(const std::string &path);
void WriteOutput(const std::string &path, std::string_view text);

// Writes to standard output, every write checked; throws OutputError.
void WriteStdout(std::string_view text);

// For the end of a program: flushes what the C and C++ streams hold for
// standard output (help text, a printed board) and closes it, so that an
// error no write reported (a full disk, /dev/full, a buffered write that
// failed) is found before the program ends as if it had succeeded. Throws
// OutputError "cannot write to standard output: reason".
void CloseStdout();

// Text typed by the user, made safe for a one-line message: quotes added,
// control characters and bytes above 0x7E shown as \xNN.
std::string Quote(std::string_view text);

// A path for a message: as typed when that is plain text, else Quote()d.
std::string ShowPath(std::string_view path);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool IsUtf8(std::string_view text);
// Text as it may appear in a message, UTF-8 kept: control characters and
// bytes that are not UTF-8 written as \xNN.
std::string Printable(std::string_view text);

// A number as typed on a command line: decimal, or hexadecimal after 0x/0X.
// No sign, no spaces, no octal; false for anything else or a value above 2^64-1.
bool ParseNumber(std::string_view text, uint64_t &value);

}  // namespace host
