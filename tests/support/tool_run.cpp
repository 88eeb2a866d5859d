/*
 * Runs a program in a forked child with its output sent to files in a fresh scratch folder, and
 * turns what it leaves behind into one result. The argument and environment arrays and the folder
 * watch are prepared before the fork, so the child only opens files, redirects them and executes.
 * The parent then loops over a non-blocking wait, the time limit and the optional signal until the
 * child is reaped. Only after that are the files read, the folder removed and test failures
 * raised.
 */
#include "tests/support/tool_run.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace tool_test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so output that was never created reads as no
// output.
std::string Slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment with `extra` entries replacing those of the same name.
std::vector<std::string> Environment(const std::vector<std::string> &extra) {
  std::vector<std::string> out;
  auto name = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    // Whole names are compared, up to the first '=': PATH=/bin replaces an inherited PATH=/usr/bin
    // but leaves PATHS=x alone.
    for (const std::string &x : extra) replaced = replaced || name(x) == name(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool Exists(const std::string &pattern) {
  // A path without wildcards works too, because glob succeeds on it only when the file is there.
  glob_t g{};
  bool found = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  return found;
}

// Watches the folder of `pattern` for new entries that match it, so that a
// file that exists only for a moment is still seen.
class CreationWatch {
 public:
  // Only the last path component may hold wildcards, since the folder is handed to inotify as it
  // stands. An empty pattern leaves the descriptor at -1, and Seen then returns false.
  explicit CreationWatch(const std::string &pattern) : pattern_(fs::path(pattern).filename().string()) {
    if (pattern.empty()) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, fs::path(pattern).parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~CreationWatch() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // True when a matching entry was created since the last call.
  bool Seen() {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    // The descriptor is non-blocking, so this drains whatever is queued and stops when read
    // reports nothing left.
    for (ssize_t n; fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0;)
      for (char *p = buffer; p < buffer + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        if (e->len && fnmatch(pattern_.c_str(), e->name, 0) == 0) seen = true;
        // Events vary in length: a fixed header, then len bytes holding the padded name.
        p += sizeof(inotify_event) + e->len;
      }
    return seen;
  }

 private:
  std::string pattern_;
  int fd_ = -1;
};

}  // namespace

std::vector<std::string> SanitizerEnvironment(const std::string &logPrefix) {
  // Later settings override earlier ones, so the caller's own stay in force otherwise.
  const std::string ours = "exitcode=" + std::to_string(SANITIZER_EXIT) + ":log_path=" + logPrefix;
  std::vector<std::string> out;
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char *now = getenv(name);
    // A caller's detect_leaks=0 becomes detect_leaks=0:exitcode=86:log_path=... with the prefix at
    // the end.
    std::string value = now && *now ? std::string(now) + ":" + ours : ours;
    if (std::strcmp(name, "UBSAN_OPTIONS") == 0) value += ":print_stacktrace=1";
    out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

ToolRun RunTool(const std::string &program, const std::vector<std::string> &args, const ToolOptions &options) {
  std::string scratch = (fs::temp_directory_path() / "tool-run.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the writable buffer.
  if (!mkdtemp(scratch.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  const fs::path dir = scratch;
  const std::string outPath = options.stdoutPath.empty() ? (dir / "out").string() : options.stdoutPath;
  const std::string errPath = (dir / "err").string(), logPrefix = (dir / "sanitizer").string();

  std::vector<std::string> env = SanitizerEnvironment(logPrefix);
  env.insert(env.end(), options.env.begin(), options.env.end());
  env = Environment(env);
  // These arrays only borrow the characters of program, args and env, so none of those strings may
  // change before the child has executed.
  std::vector<char *> argv{const_cast<char *>(program.c_str())}, envp;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Watching starts before the fork, so that a file the program creates at once is not missed.
  CreationWatch watch(options.signal ? options.signalWhenExists : "");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 127 stands for a redirection that could not be opened as well as for a failed execve.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    // The limit survives execve and also covers the redirected output and error files, which the
    // program writes itself.
    if (options.fileSizeLimit >= 0) {
      rlimit limit{rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ToolRun r;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int status = 0;
  bool ended = false;
  while (!ended) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Leaving here keeps ended false, which tells the code after the loop that status still has to
    // be decoded.
    if (done == pid) break;
    if (elapsed() > options.limit) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait returns once the child is gone and reaps
      // it.
      waitpid(pid, &status, 0);
      ended = true;
      r.exitCode = -1;
      break;
    }
    if (options.signal && !r.signalled) {
      // With no pattern and a delay of 0 the signal goes out on the first pass. With a pattern,
      // Seen catches short-lived files and Exists those that were there before the watch began.
      bool now = options.signalWhenExists.empty() ? elapsed() * 1000 >= options.signalAfterMs
                                                  : watch.Seen() || Exists(options.signalWhenExists);
      if (now) {
        kill(pid, options.signal);
        r.signalled = true;
        continue;
      }
    }
    // Sleeps at most 2 ms between checks, less when the watch reports an event; without a watch it
    // is a plain sleep.
    pollfd p{watch.fd(), POLLIN, 0};
    poll(&p, watch.fd() >= 0 ? 1 : 0, 2);
  }
  r.seconds = elapsed();
  if (!ended) {
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    // A program ended by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status)) r.exitCode = 128 + WTERMSIG(status);
  }
  if (options.stdoutPath.empty()) r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  // The sanitizer runtime appends the process id to log_path, so files are matched by prefix and
  // several processes' reports are joined.
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("sanitizer", 0) == 0) r.sanitizerReport += Slurp(entry.path());
  // With the address sanitizer linked in, the undefined-behaviour sanitizer
  // writes to standard error whatever log_path says.
  for (const char *mark : {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
    if (size_t at = r.err.find(mark); at != std::string::npos) {
      // The copy starts at the beginning of the line holding the mark, or of the whole text when
      // no newline precedes it.
      r.sanitizerReport += r.err.substr(r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1);
      break;
    }
  fs::remove_all(dir);

  std::string shown = program;
  for (const std::string &a : args) shown += " " + a;
  // The report takes precedence; the status alone still fails the test when no report text was
  // found.
  if (!r.sanitizerReport.empty())
    ADD_FAILURE() << "sanitizer report from " << shown << " (exit " << r.exitCode << "):\n" << r.sanitizerReport;
  else if (r.exitCode == SANITIZER_EXIT)
    ADD_FAILURE() << shown << " ended with the sanitizers' status " << SANITIZER_EXIT << ":\n" << r.err;
  return r;
}

}  // namespace tool_test
