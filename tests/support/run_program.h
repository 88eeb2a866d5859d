// Runs a program as an engineer does from a shell, for the tests of the
// command-line tools (simboot, fwpack, board-coverage, UEFIExtract): no shell
// between, its standard output and error each caught whole, its exit status
// as a shell shows it. A scratch folder holds what it writes.
//
// The tools are built with the sanitizers, whose report would otherwise end a
// program with a status that looks like a documented refusal: each run gives
// them an exit status no tool uses (SANITIZER_EXIT) and log files of its own,
// reads their reports from there and from standard error (where the
// undefined-behaviour sanitizer writes beside the address sanitizer), and any
// report fails the current test, whatever the status.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace testsupport {

// A folder below the temporary directory, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string &stem = "board-test") {
    std::string t = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = t;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string File(const std::string &name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file's bytes and a file written whole, for tests that change copies of
// images; a file that cannot be read or written fails the test's step.
inline std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

struct ProgramRun {
  int exit = -1;         // exit status; 128+N when stopped by signal N; -1 when it could not start
  std::string out, err;  // with mergeOutput, both streams in out, in the order written
  double seconds = 0;
  bool timedOut = false;  // killed at RunOptions::limit
  std::string sanitizerReport;  // what the sanitizers said; empty when nothing
};

// The exit status of a run that a sanitizer ended.
constexpr int SANITIZER_EXIT = 86;

// The environment entries that send the sanitizers' reports to files whose
// names start with `logPrefix` and end a reporting program with
// SANITIZER_EXIT: the existing ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS
// extended (a later setting overrides an earlier one, the others stay).
inline std::vector<std::string> SanitizerEnvironment(const std::string &logPrefix) {
  const std::string ours = "exitcode=" + std::to_string(SANITIZER_EXIT) + ":log_path=" + logPrefix;
  std::vector<std::string> out;
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char *now = getenv(name);
    std::string value = now && *now ? std::string(now) + ":" + ours : ours;
    if (std::strcmp(name, "UBSAN_OPTIONS") == 0) value += ":print_stacktrace=1";
    out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

// A sanitizer's report on a standard error stream, from its first line on; "" for none.
inline std::string SanitizerReportIn(const std::string &err) {
  for (const char *mark : {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
    if (size_t at = err.find(mark); at != std::string::npos) {
      size_t line = err.rfind('\n', at);
      return err.substr(line == std::string::npos ? 0 : line + 1);
    }
  return "";
}

struct RunOptions {
  std::string tmpdir;        // the program's TMPDIR; empty: as this program's
  std::string cwd;           // its working folder; empty: this program's
  std::string stdoutPath;    // where its standard output goes instead (/dev/full)
  bool mergeOutput = false;  // standard error into standard output, as 2>&1
  int stopAfterMs = 0;       // SIGTERM after that many milliseconds
  double limit = 0;          // SIGKILL after that many seconds; 0: none
};

// Runs `program` (a path, or a name looked up in PATH) with `args`.
inline ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                             const RunOptions &options = {}) {
  ScratchDir io("run-program");
  const std::string outPath = options.stdoutPath.empty() ? io.File("out") : options.stdoutPath;
  const std::string errPath = io.File("err");
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env, sanitizers = SanitizerEnvironment(io.File("sanitizer"));
  auto replaced = [&](const char *entry) {
    if (!options.tmpdir.empty() && std::strncmp(entry, "TMPDIR=", 7) == 0) return true;
    for (const std::string &s : sanitizers)
      if (std::strncmp(entry, s.c_str(), s.find('=') + 1) == 0) return true;
    return false;
  };
  for (char **e = environ; *e; e++)
    if (!replaced(*e)) env.push_back(*e);
  if (!options.tmpdir.empty()) env.push_back("TMPDIR=" + options.tmpdir);
  env.insert(env.end(), sanitizers.begin(), sanitizers.end());
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (options.mergeOutput) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  ProgramRun r;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  pid_t pid;
  if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    bool stopped = false;
    int status = 0;
    while (waitpid(pid, &status, options.stopAfterMs || options.limit ? WNOHANG : 0) == 0) {
      if (options.stopAfterMs && !stopped && elapsed() * 1000 >= options.stopAfterMs) {
        kill(pid, SIGTERM);
        stopped = true;
      }
      if (options.limit && elapsed() > options.limit) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.seconds = elapsed();
  if (options.stdoutPath.empty()) r.out = Slurp(outPath);
  if (!options.mergeOutput) r.err = Slurp(errPath);
  for (const auto &entry : std::filesystem::directory_iterator(io.path()))
    if (entry.path().filename().string().rfind("sanitizer", 0) == 0) r.sanitizerReport += Slurp(entry.path());
  r.sanitizerReport += SanitizerReportIn(options.mergeOutput ? r.out : r.err);
  std::string shown = program;
  for (const std::string &a : args) shown += " " + a;
  if (!r.sanitizerReport.empty())
    ADD_FAILURE() << "sanitizer report from " << shown << " (exit " << r.exit << "):\n" << r.sanitizerReport;
  else if (r.exit == SANITIZER_EXIT)
    ADD_FAILURE() << shown << " ended with the sanitizers' status " << SANITIZER_EXIT << ":\n" << r.err;
  return r;
}

// "a b  c" -> {"a", "b", "c"}: arguments written as one line, none holding a space.
inline std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace testsupport
