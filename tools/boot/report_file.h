// Where an output of the boot program goes (the JSON report, the timeline).
// The path is checked before the boot starts (so that a mistake costs no
// boot) and the output is written to a temporary file beside it and renamed
// over it, so that the path holds either its old content or the whole
// output, never part of one.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace boot {

// A path that names a place the output cannot be written to: a folder that
// does not exist or cannot be written, a file that cannot be opened.
struct UnwritableOutput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ReportFile {
 public:
  // An input of the boot: what it is for a message ("the board file") and its path.
  struct Input {
    std::string what, path;
  };
  // "-" is standard output; `option` names the path in messages ("--json").
  // Throws BoardError for a path that cannot be meant (a directory, one of
  // the inputs under any name) and UnwritableOutput for one that cannot be
  // written, each naming the option, the path and the system's reason.
  ReportFile(const std::string &option, const std::string &path, const std::vector<Input> &inputs);
  ~ReportFile();
  ReportFile(const ReportFile &) = delete;
  ReportFile &operator=(const ReportFile &) = delete;

  bool ToStdout() const { return toStdout_; }
  // Writes the whole text; returns "" or the reason it could not.
  std::string Write(const std::string &text);

 private:
  std::string shown_;   // the option and the path as the user typed it, for messages
  bool toStdout_ = false;
  std::string target_;  // the file renamed over (links resolved)
  std::string temp_;    // the temporary file beside it, while it exists
  int fd_ = -1;
  int slot_ = -1;
  bool direct_ = false;  // a device or pipe: written in place
};

}  // namespace boot
