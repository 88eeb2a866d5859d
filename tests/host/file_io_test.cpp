// WriteOutput stopped by a signal while its temporary file exists: whatever
// the signal, the file is gone and the target keeps its old content; the
// signal then does what it would have done without the write.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/file_io.h"

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t g_handled = 0;
void Note(int) { g_handled = 1; }

// Long enough that the write is still going when the signal arrives.
constexpr size_t kOutputBytes = size_t(64) << 20;

std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SignalDuringWrite : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "file-io-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    target_ = dir_ / "out.bin";
    std::ofstream(target_) << "old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  // Forks a child that sets `disposition` for `sig` (SIG_DFL, SIG_IGN or a
  // handler) and writes the output; `sig` is sent as soon as the temporary
  // file appears. Returns the child's wait status.
  int WriteAndSignal(int sig, void (*disposition)(int)) {
    int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, dir_.c_str(), IN_CREATE);
    pid_t pid = fork();
    if (pid == 0) {
      signal(sig, disposition);
      std::vector<uint8_t> data(kOutputBytes, 0x5A);
      try {
        host::WriteOutput(target_.string(), data);
      } catch (const host::OutputError &) {
        _exit(g_handled ? 3 : 4);  // 3: the program's own handler ran
      }
      _exit(0);
    }
    alignas(inotify_event) char buffer[4096];
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 20000) == 1 && read(watch, buffer, sizeof buffer) > 0) kill(pid, sig);
    close(watch);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  fs::path dir_, target_;
};


TEST_F(SignalDuringWrite, LeavesNoTemporaryFileWhateverEndsTheProgram) {
  std::vector<int> signals = {SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,    SIGFPE,
                              SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU,
                              SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSYS,    SIGRTMIN,  SIGRTMAX};
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    int status = WriteAndSignal(sig, SIG_DFL);
    // The address sanitizer reports these three itself and exits.
    bool sanitizer = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
    if (!(sanitizer && WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
      if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(Slurp(target_), "old");
  }
}

// A signal the program handles itself reaches its handler; the write then
// fails, leaving nothing behind. One it ignores does not disturb the write.
TEST_F(SignalDuringWrite, LeavesTheProgramsOwnDispositionsInForce) {
  int status = WriteAndSignal(SIGUSR1, Note);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3) << "0: the write went on after its file was removed; 4: the handler did not run";
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(Slurp(target_), "old");

  status = WriteAndSignal(SIGUSR2, SIG_IGN);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(target_), kOutputBytes);
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});
}

// Outside a write, every disposition is the program's: the handlers are not
// left installed after the write.
TEST(WriteOutput, GivesTheSignalsBackAfterTheWrite) {
  std::string t = (fs::temp_directory_path() / "file-io-test.XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  struct sigaction before {}, after {};
  sigaction(SIGTERM, nullptr, &before);
  host::WriteOutput(t + "/out", std::string_view("x"));
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  fs::remove_all(t);
}

}  // namespace
