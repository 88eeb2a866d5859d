#include "host/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

namespace host {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Files read so far, so that no output replaces one of them.
struct InputRead {
  dev_t dev;
  ino_t ino;
  std::string path;  // as it was read
};
std::vector<InputRead> &InputsRead() {
  static std::vector<InputRead> inputs;
  return inputs;
}

// The temporary file that exists between its creation and its rename; the
// signal handler removes it. Only async-signal-safe calls touch it there.
char g_temp[PATH_MAX + 32];
volatile sig_atomic_t g_tempLive = 0;

// Every signal whose default action ends the program and that a handler can
// catch: the standard ones, then the real-time ones.
constexpr int kTerminating[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS};

// What each signal did before the handler took it over, while a temporary file exists.
struct sigaction g_before[_NSIG];
volatile sig_atomic_t g_taken[_NSIG];

template <class F>
void ForEachTerminating(F f) {
  for (int sig : kTerminating) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) f(sig);
}

// Removes the temporary file, gives the signal back its former disposition and
// lets that act: the default action ends the program as the signal would have;
// a handler of the program's own (a sanitizer's, say) runs as it would have.
void RemoveTempThenPassOn(int sig, siginfo_t *info, void *context) {
  if (g_tempLive) {
    unlink(g_temp);
    g_tempLive = 0;
  }
  const struct sigaction before = g_before[sig];
  sigaction(sig, &before, nullptr);
  g_taken[sig] = 0;
  if (before.sa_handler == SIG_DFL) {
    raise(sig);  // delivered with the default action once this handler returns
  } else if (before.sa_flags & SA_SIGINFO) {
    before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  }
}

// Blocks every signal while the temporary file and the record of it change
// together (one that a fault raises there still ends the program at once);
// `old` receives the mask before.
void BlockSignals(sigset_t *old) {
  sigset_t block;
  sigfillset(&block);
  sigprocmask(SIG_BLOCK, &block, old);
}

// Takes over every terminating signal the program has not chosen to ignore;
// called with the signals blocked.
void TakeSignals() {
  struct sigaction sa {};
  sa.sa_sigaction = RemoveTempThenPassOn;
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  ForEachTerminating([&](int sig) {
    struct sigaction before {};
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) return;
    g_before[sig] = before;
    g_taken[sig] = 1;
    sigaction(sig, &sa, nullptr);
  });
}

// Gives the program its own dispositions back; called with the signals blocked.
void ReturnSignals() {
  ForEachTerminating([](int sig) {
    if (!g_taken[sig]) return;
    sigaction(sig, &g_before[sig], nullptr);
    g_taken[sig] = 0;
  });
}

// Writes everything, retrying short writes; false with errno set on failure.
bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w, n -= size_t(w);
  }
  return true;
}

std::string CannotWrite(const std::string &path, const std::string &reason) {
  return "cannot write " + ShowPath(path) + ": " + reason;
}

// A device or FIFO: written in place, every step checked.
void WriteInPlace(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    throw OutputError(CannotWrite(path, e == ENXIO ? "no process reads from this FIFO" : Reason(e)));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  bool ok = WriteAll(fd, data, size);
  int e = errno;
  // A character device cannot be synced; that is no failure.
  if (ok && fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) ok = false, e = errno;
  if (close(fd) != 0 && ok) ok = false, e = errno;
  if (!ok) throw OutputError(CannotWrite(path, Reason(e)));
}

void WriteReplacing(const std::string &path, const std::string &target, mode_t mode, const uint8_t *data,
                    size_t size) {
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string templ = dir + "/.partial-XXXXXX";  // every tool writes through here, not fwpack alone
  if (templ.size() >= sizeof g_temp) throw OutputError(CannotWrite(path, "the path is too long"));

  sigset_t old;
  BlockSignals(&old);
  TakeSignals();
  std::memcpy(g_temp, templ.c_str(), templ.size() + 1);
  int fd = mkstemp(g_temp);
  int e = errno;
  if (fd >= 0) g_tempLive = 1;
  if (fd < 0) ReturnSignals();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) throw OutputError(CannotWrite(path, Reason(e)));

  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data, size) && fsync(fd) == 0;
  e = errno;
  if (close(fd) != 0 && ok) ok = false, e = errno;
  if (ok && rename(g_temp, target.c_str()) != 0) ok = false, e = errno;

  BlockSignals(&old);
  if (!ok && g_tempLive) unlink(g_temp);
  g_tempLive = 0;
  ReturnSignals();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (!ok) throw OutputError(CannotWrite(path, Reason(e)));
}

// What refuses an output path before anything is written; true with `st`
// filled when the path names something.
bool Refuse(const std::string &path, struct stat &st) {
  if (path.empty()) throw UsageError("an output path is empty");
  if (stat(path.c_str(), &st) != 0) return false;
  for (const auto &in : InputsRead())
    if (st.st_dev == in.dev && st.st_ino == in.ino) throw UsageError(CannotWrite(path, "it is one of the input files"));
  if (S_ISDIR(st.st_mode)) throw OutputError(CannotWrite(path, "it is a folder"));
  return true;
}

void Write(const std::string &path, const uint8_t *data, size_t size) {
  struct stat st {};
  if (Refuse(path, st)) {
    if (!S_ISREG(st.st_mode)) return WriteInPlace(path, data, size);
    // Through a symbolic link, the file it names is replaced, not the link.
    std::string target = path;
    if (char *real = realpath(path.c_str(), nullptr)) target = real, free(real);
    return WriteReplacing(path, target, st.st_mode & 07777, data, size);
  }
  if (errno != ENOENT) throw OutputError(CannotWrite(path, Reason(errno)));
  mode_t mask = umask(0);
  umask(mask);
  WriteReplacing(path, path, 0666 & ~mask, data, size);
}

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::vector<uint8_t> ReadInput(const std::string &path, size_t cap) {
  if (path.empty()) {
    InputError empty("an input path is empty");
    empty.reason = InputError::Reason::CannotOpen;
    empty.error = ENOENT;
    throw empty;
  }
  std::string shown = ShowPath(path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    throw InputError(shown, "cannot open: " + Reason(e), InputError::Reason::CannotOpen, e);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    throw InputError(shown, Reason(e), InputError::Reason::CannotOpen, e);
  }
  const char *kind = S_ISREG(st.st_mode)  ? nullptr
                     : S_ISDIR(st.st_mode) ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                   : "a socket or other special file";
  if (kind) {
    close(fd);
    throw InputError(shown, std::string("is ") + kind + ", not a regular file", InputError::Reason::NotRegular, 0, kind);
  }
  if (uint64_t(st.st_size) > cap) {
    close(fd);
    throw InputError(shown,
                     std::to_string(st.st_size) + " bytes, more than the " + std::to_string(cap) +
                         " bytes read from a file of this kind",
                     InputError::Reason::TooLarge);
  }

  // One byte more than the cap tells a file that grew past it meanwhile.
  const size_t limit = cap + 1;
  std::vector<uint8_t> data(size_t(st.st_size) + 1);
  size_t have = 0;
  while (have < limit) {
    if (have == data.size()) data.resize(std::min(limit, data.size() + 65536));
    ssize_t n = read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      throw InputError(shown, "cannot read: " + Reason(e), InputError::Reason::CannotRead, e);
    }
    if (n == 0) break;
    have += size_t(n);
  }
  close(fd);
  if (have > cap)
    throw InputError(shown, "grew past " + std::to_string(cap) + " bytes while being read", InputError::Reason::Grew);
  data.resize(have);
  InputsRead().push_back({st.st_dev, st.st_ino, path});
  return data;
}

std::optional<std::string> ReadAsInput(const std::string &path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  for (const auto &in : InputsRead())
    if (in.dev == st.st_dev && in.ino == st.st_ino) return in.path;
  return std::nullopt;
}

std::optional<FileId> IdentifyFile(const std::string &path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

void CheckOutput(const std::string &path) {
  struct stat st {};
  Refuse(path, st);
}

void WriteOutput(const std::string &path, const std::vector<uint8_t> &data) {
  Write(path, data.data(), data.size());
}

void WriteOutput(const std::string &path, std::string_view text) {
  Write(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

void WriteStdout(std::string_view text) {
  if (!WriteAll(STDOUT_FILENO, reinterpret_cast<const uint8_t *>(text.data()), text.size()))
    throw OutputError("cannot write to standard output: " + Reason(errno));
}

void CloseStdout() {
  std::cout.flush();
  const bool failed = std::cout.bad() || std::ferror(stdout);
  int e = std::fflush(stdout) != 0 ? errno : 0;
  // Closed before the program started (>&-) with nothing written: no error.
  if (std::fclose(stdout) != 0 && !e && errno != EBADF) e = errno;
  if (e) throw OutputError("cannot write to standard output: " + Reason(e));
  if (failed) throw OutputError("cannot write to standard output: a write failed");
}

std::string Quote(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "'";
  for (unsigned char c : text) {
    if (Printable(c) && c != '\\' && c != '\'') {
      out += char(c);
    } else if (c == '\\' || c == '\'') {
      out += '\\', out += char(c);
    } else {
      out += "\\x", out += digits[c >> 4], out += digits[c & 15];
    }
  }
  return out + "'";
}

std::string ShowPath(std::string_view path) {
  for (unsigned char c : path)
    if (!Printable(c) || c == ' ' || c == '\'' || c == '\\') return Quote(path);
  return path.empty() ? "''" : std::string(path);
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = (unsigned char)text[i];
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    if (n == 4 || i + n >= text.size() + (n ? 0 : 1)) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; k++) {
      auto cc = (unsigned char)text[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

std::string Printable(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = (unsigned char)text[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (c >= 0x80 && i + n <= text.size() && IsUtf8(text.substr(i, n))) {
      out += text.substr(i, n);
      i += n;
      continue;
    }
    if (c < 0x20 || c >= 0x7F) out += "\\x", out += digits[c >> 4], out += digits[c & 15];
    else out += (char)c;
    i++;
  }
  return out;
}

bool ParseNumber(std::string_view text, uint64_t &value) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, text.remove_prefix(2);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  value = v;
  return true;
}

}  // namespace host
