// Runs the boot program as an engineer does, for the tests of tests/boot: its
// exit status, standard output and standard error, each run in a scratch
// folder of its own.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/build_paths.h"

extern char **environ;

namespace simboot_test {

struct Result {
  int exit = -1;  // 128+N when stopped by signal N
  std::string out, err;
};

// A folder below the temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "simboot-test.XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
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
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs simboot with args; with tmpdir, as its TMPDIR. With stopAfterMs, sends
// SIGTERM after that many milliseconds.
inline Result RunSimboot(std::vector<std::string> args, const std::string &tmpdir = "", int stopAfterMs = 0) {
  ScratchDir io;
  std::string outPath = io.File("out"), errPath = io.File("err");
  args.insert(args.begin(), host::kSimboot);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
  if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  Result r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    if (stopAfterMs) {
      usleep(stopAfterMs * 1000);
      kill(pid, SIGTERM);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  return r;
}

}  // namespace simboot_test
