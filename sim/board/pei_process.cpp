#include "sim/board/pei_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/board/cleanup.h"
#include "sim/board/sim_board.h"

extern char **environ;

namespace boot {

namespace {

// The result of one PEI phase is a few megabytes at most; this bounds what a
// broken process can make the boot program hold.
constexpr size_t kMaxResultBytes = size_t(1) << 30;

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

}  // namespace

PeiResult RunPeiProcess(const Board &board, const std::string &qemu, const std::string &program) {
  // The board goes in on standard input and the result comes back on standard
  // output: no file to leave behind if the boot is stopped.
  std::string input = BoardToJson(board).dump();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw RunError(std::string("cannot create a pipe: ") + std::strerror(errno));
  Fd inRead{in[0]}, inWrite{in[1]};
  if (pipe2(out, O_CLOEXEC) != 0) throw RunError(std::string("cannot create a pipe: ") + std::strerror(errno));
  Fd outRead{out[0]}, outWrite{out[1]};

  std::vector<std::string> args = {qemu, program, "-"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  int err = posix_spawn(&pid, qemu.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err) throw RunError("cannot start " + qemu + ": " + std::strerror(err));
  SetCleanupChild(pid);
  inRead.Close();
  outWrite.Close();

  // The process reads the whole board before it writes anything.
  bool inputComplete = true;
  for (size_t done = 0; done < input.size();) {
    ssize_t n = write(inWrite.fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      inputComplete = false;
      break;
    }
    done += (size_t)n;
  }
  inWrite.Close();
  std::string text;
  bool tooLong = false;
  char buf[65536];
  while (true) {
    ssize_t n = read(outRead.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + (size_t)n > kMaxResultBytes) {
      tooLong = true;
      kill(pid, SIGKILL);
      break;
    }
    text.append(buf, (size_t)n);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw RunError("lost the PEI process");
  SetCleanupChild(0);
  const std::string who = "the PEI phase process (" + program + " under " + qemu + ")";
  if (tooLong) throw RunError(who + " wrote more than " + std::to_string(kMaxResultBytes) + " bytes");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw RunError(who + " " +
                   (WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "was killed by signal " + std::to_string(WTERMSIG(status))));
  if (!inputComplete) throw RunError(who + " did not read the board description");
  PeiResult result;
  try {
    result = PeiResultFromJson(nlohmann::json::parse(text));
  } catch (const std::exception &e) {
    throw RunError(std::string("the PEI phase's result is unreadable: ") + e.what());
  }
  // The registers come back as addresses; this process's board names them.
  SimBoard hw(board);
  for (auto &e : result.trace) e.reg = hw.machine.Describe(e.kind, e.address);
  return result;
}

}  // namespace boot
