#include "sim/board/pei_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim/board/sim_board.h"
#include "tools/boot/run.h"

extern char **environ;

namespace boot {

namespace {

class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/simboot.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw RunError("cannot create a temporary directory in " + tmpl);
    path_ = buf.data();
  }
  ~TempDir() {
    for (auto &f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  std::string File(const std::string &name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace

PeiResult RunPeiProcess(const Board &board, const std::string &qemu, const std::string &program) {
  TempDir dir;
  std::string boardFile = dir.File("board.json"), resultFile = dir.File("pei.json");
  {
    std::ofstream out(boardFile);
    out << BoardToJson(board).dump();
    if (!out) throw RunError("cannot write " + boardFile);
  }
  std::vector<std::string> args = {qemu, program, boardFile, resultFile};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int err = posix_spawn(&pid, qemu.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err) throw RunError("cannot start " + qemu + ": " + std::strerror(err));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) throw RunError("lost the PEI process");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw RunError("the PEI phase process (" + program + " under " + qemu + ") " +
                   (WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "was killed by signal " + std::to_string(WTERMSIG(status))));
  std::ifstream in(resultFile);
  PeiResult result;
  try {
    result = PeiResultFromJson(nlohmann::json::parse(in));
  } catch (const std::exception &e) {
    throw RunError(std::string("the PEI phase's result is unreadable: ") + e.what());
  }
  // The registers come back as addresses; this process's board names them.
  SimBoard hw(board);
  for (auto &e : result.trace) e.reg = hw.machine.Describe(e.kind, e.address);
  return result;
}

}  // namespace boot
