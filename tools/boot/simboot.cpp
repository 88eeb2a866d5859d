// The simulated boot: boots the described board with BoardInitPei,
// BoardInitDxe and SetupItemDxe (their images on the emulator back-end, or
// with --host-build their host builds) and prints what the modules did, phase
// by phase (simboot --help for the options and exit codes).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "host/build_paths.h"
#include "host/format_error.h"
#include "sim/board/cleanup.h"
#include "sim/emu/cpu.h"
#include "tools/boot/diff.h"
#include "tools/boot/options.h"
#include "tools/boot/report_file.h"
#include "tools/boot/run.h"

namespace {

// A boot that runs for more than two seconds (a device that never answers)
// shows where it is: one line kept up to date on a terminal, a line every
// two seconds otherwise. Returns whether anything was shown.
class Progress {
 public:
  explicit Progress(bool terminal) : terminal_(terminal) {
    emu::Cpu::progress = [this](const emu::Cpu &cpu) { Show(cpu); };
  }
  ~Progress() {
    emu::Cpu::progress = nullptr;
    if (shown_ && terminal_) std::fputs("\r\x1b[K", stderr);
  }

 private:
  void Show(const emu::Cpu &cpu) {
    auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(terminal_ ? 250 : 2000))
      return;
    last_ = now;
    shown_ = true;
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "%ssimboot: %.0f s, %s phase in %s: %llu device accesses, %llu instructions%s",
                 terminal_ ? "\r" : "", seconds, cpu.mode() == emu::Cpu::Mode::Ia32 ? "PEI" : "DXE",
                 cpu.Where(cpu.currentBlock()).c_str(), (unsigned long long)cpu.machine().accessCount,
                 (unsigned long long)cpu.instructionsExecuted, terminal_ ? "\x1b[K" : "\n");
    std::fflush(stderr);
  }
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

int Main(int argc, char **argv) {
  boot::InstallSignalCleanup();
  if (argc > 1 && std::string(argv[1]) == "diff") return boot::DiffMain(argc - 1, argv + 1);
  boot::Options options;
  if (auto code = boot::ParseOptions(argc, argv, options)) return *code;
  if (options.printBoard) {
    std::cout << nlohmann::json(options.board).dump(2) << "\n";
    return 0;
  }
  if (options.jsonPath && options.junitPath && *options.jsonPath == *options.junitPath) {
    std::fprintf(stderr, "simboot: --junit %s: --json names it too; each needs a file of its own\n",
                 boot::Quote(*options.junitPath).c_str());
    return boot::kExitBadInput;
  }
  // The report's destinations are checked before the boot, not after it.
  std::optional<boot::ReportFile> jsonFile, junitFile;
  try {
    if (options.jsonPath) jsonFile.emplace(*options.jsonPath, options.boardPath);
  } catch (const boot::BoardError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitBadInput;
  }
  try {
    if (options.junitPath) junitFile.emplace(*options.junitPath, options.boardPath, "--junit");
  } catch (const boot::BoardError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }

  boot::RunReport run;
  std::optional<Progress> progress;
  bool terminal = isatty(STDERR_FILENO) == 1;
  if (terminal || options.progress) progress.emplace(terminal);
  try {
    boot::BootBackend backend(options.hostBuild ? boot::HostBuildsOfThisBuild()
                                                : boot::ImagesIn(options.imagesDir.value_or(host::kImageDir)));
    run = boot::Analyse(boot::BootRunner(options.board, backend).Run());
    progress.reset();
  } catch (const host::FormatError &e) {  // a linker map beside an image that is not its own
    progress.reset();
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitBadInput;
  } catch (const boot::RunError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }
  bool textToStdout = !(jsonFile && jsonFile->ToStdout()) && !(junitFile && junitFile->ToStdout());
  if (textToStdout) std::cout << boot::ReportText(run, options.trace) << std::flush;
  for (auto *file : {&jsonFile, &junitFile}) {
    if (!*file) continue;
    std::string text = file == &jsonFile ? boot::ReportJson(run, options.trace).dump(2) + "\n"
                                         : boot::LockAuditJunit(run);
    std::string error = (*file)->Write(text);
    if (!error.empty()) {
      std::fprintf(stderr, "simboot: %s\n", boot::Printable(error).c_str());
      return boot::kExitRunError;
    }
  }
  for (auto &b : run.boots) {
    if (!b.failures.empty()) return boot::kExitFailuresReported;
    if (options.strict && !b.boardFindings.empty()) return boot::kExitFailuresReported;
    if (options.strictLocks && b.locks.Findings()) return boot::kExitFailuresReported;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Anything unforeseen still ends in one line and the destructors' clean-up.
  try {
    return Main(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "simboot: internal error: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }
}
