// Where the JSON report goes. The path is checked before the boot starts (so
// that a mistake costs no boot) and the report is written to a temporary file
// beside it and renamed over it, so that the path holds either its old
// content or the whole report, never part of one.
#pragma once
#include <optional>
#include <string>

namespace boot {

class ReportFile {
 public:
  // "-" is standard output. Throws BoardError (bad input: a directory, the
  // board file itself, a folder that cannot be written) naming the path and
  // the system's reason.
  // option names the file in messages ("--json").
  ReportFile(const std::string &path, const std::optional<std::string> &boardPath,
             const std::string &option = "--json");
  ~ReportFile();
  ReportFile(const ReportFile &) = delete;
  ReportFile &operator=(const ReportFile &) = delete;

  bool ToStdout() const { return path_ == "-"; }
  // Writes the whole text; returns "" or the reason it could not.
  std::string Write(const std::string &text);

 private:
  std::string path_;    // as the user typed it, for messages
  std::string option_;
  std::string target_;  // the file renamed over (links resolved)
  std::string temp_;    // the temporary file beside it, while it exists
  int fd_ = -1;
  int slot_ = -1;
  bool direct_ = false;  // a device or pipe: written in place
};

}  // namespace boot
