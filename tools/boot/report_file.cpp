/*
 * Writes a report to one of three places: standard output for "-", straight into a target that is
 * no regular file, or a temporary file that is renamed over the target. The constructor chooses
 * and throws on a target it can already tell is unusable, so errors surface before there is any
 * text. Write then reports failure as a message and success as an empty string.
 */
#include "tools/boot/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file_io.h"
#include "sim/board/board.h"
#include "sim/board/cleanup.h"

namespace boot {

namespace {

std::string Reason() { return std::strerror(errno); }

// Gives "." for "report.json" and "/" for "/report.json". The temporary file goes into this folder
// because rename cannot cross file systems.
std::string Folder(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ReportFile::ReportFile(const std::string &option, const std::string &path, const std::vector<Input> &inputs)
    : shown_(option + " " + Quote(path)), toStdout_(path == "-") {
  if (ToStdout()) return;
  const std::string &shown = shown_;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw BoardError(shown + ": is a directory");
    // The same file under another name, through a link or a relative path.
    for (const Input &in : inputs) {
      struct stat other {};
      // Device and inode number together identify a file whatever name it was reached by. An input
      // that cannot be examined is passed over.
      if (stat(in.path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
        throw BoardError(shown + ": is " + in.what + ", which it would overwrite");
    }
    if (!S_ISREG(st.st_mode)) {
      // A terminal, pipe or /dev/null: there is no file to leave half-written.
      fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) throw UnwritableOutput(shown + ": cannot be opened for writing: " + Reason());
      direct_ = true;
      return;
    }
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) throw UnwritableOutput(shown + ": " + Reason());
    // With links resolved, the rename replaces the file a link points to and leaves the link in
    // place.
    target_ = resolved;
    if (access(target_.c_str(), W_OK) != 0) throw UnwritableOutput(shown + ": cannot be written: " + Reason());
  } else if (errno == ENOENT) {
    target_ = path;
  } else {
    throw UnwritableOutput(shown + ": " + Reason());
  }
  temp_ = Folder(target_) + "/.simboot-report.XXXXXX";
  fd_ = mkstemp(temp_.data());
  if (fd_ < 0) {
    temp_.clear();
    throw UnwritableOutput(shown + ": cannot create a file in " + Quote(Folder(target_)) + ": " + Reason());
  }
  slot_ = AddCleanupPath(temp_.c_str());
  if (slot_ < 0) {
    unlink(temp_.c_str());
    temp_.clear();
    throw BoardError(shown + ": the path is too long");
  }
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) close(fd_);
  // Write clears temp_ after a successful rename, so this removes only a file that never became
  // the report.
  if (!temp_.empty()) unlink(temp_.c_str());
  RemoveCleanupPath(slot_);
}

std::string ReportFile::Write(const std::string &text) {
  if (ToStdout()) {
    try {
      host::WriteStdout(text);
    } catch (const host::OutputError &e) {
      return e.what();
    }
    return "";
  }
  const std::string &shown = shown_;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return shown + ": cannot be written: " + Reason();
    done += (size_t)n;
  }
  if (direct_) return "";
  // mkstemp's file is private; the report gets the permissions a new file would.
  mode_t mask = umask(0);
  umask(mask);
  // The data is flushed before the rename, so the new name does not appear ahead of its contents.
  if (fchmod(fd_, 0666 & ~mask) != 0 || fsync(fd_) != 0 || close(fd_) != 0) {
    fd_ = -1;
    return shown + ": cannot be written: " + Reason();
  }
  fd_ = -1;
  if (rename(temp_.c_str(), target_.c_str()) != 0) return shown + ": cannot replace the file: " + Reason();
  temp_.clear();
  return "";
}

}  // namespace boot
