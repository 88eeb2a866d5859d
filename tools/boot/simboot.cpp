// The simulated boot: boots the described board with BoardInitPei,
// BoardInitDxe and SetupItemDxe (their images on the emulator back-end, or
// with --host-build their host builds) and prints what the modules did, phase
// by phase (simboot --help for the options and exit codes).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "host/build_paths.h"
#include "host/file_io.h"
#include "host/format_error.h"
#include "sim/board/cleanup.h"
#include "sim/emu/cpu.h"
#include "tools/boot/gdb/board_debugger.h"
#include "tools/boot/gdb/connection.h"
#include "tools/boot/options.h"
#include "tools/boot/report_file.h"
#include "tools/boot/run.h"
#include "tools/boot/timeline.h"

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

// Two output paths that name one file (both "-": standard output).
bool SamePath(const std::string &a, const std::string &b) {
  if (a == "-" || b == "-") return a == b;
  std::error_code ea, eb;
  auto pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
  return ea || eb ? a == b : pa == pb;
}

std::string ReportJsonText(const boot::RunReport &run, bool trace) { return boot::ReportJson(run, trace).dump(2) + "\n"; }
std::string TimelineText(const boot::RunReport &run, bool) { return boot::TimelineJson(run).dump() + "\n"; }

// The debugger's connection: standard input and output, or one client of a
// TCP port, waited for before the boot.
struct GdbServer {
  std::unique_ptr<gdb::Connection> connection;
  std::unique_ptr<boot::BoardDebugger> debugger;
};

// Exit code when the server cannot be set up, else nothing.
std::optional<int> OpenGdbServer(const boot::Options &options, GdbServer &server) {
  std::string images = options.imagesDir.value_or(host::kImageDir);
  if (options.gdbListen) {
    std::unique_ptr<gdb::Listener> listener;
    try {
      listener = std::make_unique<gdb::Listener>(*options.gdbListen);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "simboot: --gdb-listen %s: %s\n", boot::Printable(*options.gdbListen).c_str(),
                   boot::Printable(e.what()).c_str());
      return boot::kExitBadInput;
    }
    std::fprintf(stderr, "simboot: waiting for gdb on %s (target remote %s)\n", listener->address().c_str(),
                 listener->address().c_str());
    try {
      server.connection = listener->Accept();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "simboot: --gdb-listen: %s\n", e.what());
      return boot::kExitRunError;
    }
  } else {
    server.connection = std::make_unique<gdb::FdConnection>(STDIN_FILENO, STDOUT_FILENO, false);
  }
  try {
    server.debugger = std::make_unique<boot::BoardDebugger>(
        *options.gdb == "pei" ? boot::DebuggedPhase::Pei : boot::DebuggedPhase::Dxe, images, options.board,
        *server.connection);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "simboot: --gdb: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }
  server.debugger->log = [](const std::string &line) {
    std::fprintf(stderr, "simboot: gdb: %s\n", boot::Printable(line).c_str());
  };
  server.debugger->Start();
  return std::nullopt;
}

// Boots, writes the report and returns the exit status.
int Boot(const boot::Options &options, const boot::ModuleSource &source, std::optional<boot::ReportFile> &jsonFile,
         std::optional<boot::ReportFile> &timelineFile, boot::BoardDebugger *debugger) {
  boot::RunReport run;
  std::optional<Progress> progress;
  bool terminal = isatty(STDERR_FILENO) == 1;
  if (terminal || options.progress) progress.emplace(terminal);
  try {
    boot::BootBackend backend(source);
    boot::BootRunner runner(options.board, backend);
    if (debugger) runner.afterPei = [debugger](const boot::PeiResult &pei) { debugger->PeiFinished(pei); };
    run = boot::Analyse(runner.Run());
    progress.reset();
  } catch (const host::FormatError &e) {  // a map or debug twin beside an image that is not its own
    progress.reset();
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitBadInput;
  } catch (const boot::RunError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }
  // Under --gdb standard output is the debugger's.
  bool toStdout = (jsonFile && jsonFile->ToStdout()) || (timelineFile && timelineFile->ToStdout());
  if (!toStdout) {
    if (options.gdb && !options.gdbListen)
      std::cerr << boot::ReportText(run, options.trace) << std::flush;
    else
      host::WriteStdout(boot::ReportText(run, options.trace));
  }
  for (auto [file, form] : {std::pair{&jsonFile, &ReportJsonText}, std::pair{&timelineFile, &TimelineText}}) {
    if (!*file) continue;
    std::string error = (*file)->Write(form(run, options.trace));
    if (!error.empty()) {
      std::fprintf(stderr, "simboot: %s\n", boot::Printable(error).c_str());
      return boot::kExitRunError;
    }
  }
  for (auto &b : run.boots)
    if (!b.failures.empty()) return boot::kExitFailuresReported;
  return 0;
}

int Main(int argc, char **argv) {
  boot::InstallSignalCleanup();
  boot::Options options;
  if (auto code = boot::ParseOptions(argc, argv, options)) return *code;
  if (options.printBoard) {
    host::WriteStdout(nlohmann::json(options.board).dump(2) + "\n");
    return 0;
  }
  // The build's own images are named as such in the report, any others as given.
  const boot::ModuleSource source = options.hostBuild  ? boot::HostBuildsOfThisBuild()
                                    : options.imagesDir ? boot::ImagesIn(*options.imagesDir)
                                                        : boot::ImagesIn(host::kImageDir, "");
  // The outputs' destinations are checked before the boot, not after it,
  // and never replace what the boot reads. A timeline that cannot be written
  // is the run's failure (3), as when its writing fails; any other mistake in
  // either path is bad input.
  std::vector<boot::ReportFile::Input> inputs;
  if (options.boardPath) inputs.push_back({"the board file", *options.boardPath});
  for (auto &f : boot::SourceFiles(source)) inputs.push_back({f.what, f.path});
  std::optional<boot::ReportFile> jsonFile, timelineFile;
  try {
    if (options.jsonPath && options.timelinePath && SamePath(*options.jsonPath, *options.timelinePath))
      throw boot::BoardError("--timeline " + boot::Quote(*options.timelinePath) + ": is the --json file too");
    if (options.jsonPath) {
      try {
        jsonFile.emplace("--json", *options.jsonPath, inputs);
      } catch (const boot::UnwritableOutput &e) {
        throw boot::BoardError(e.what());
      }
    }
    if (options.timelinePath) timelineFile.emplace("--timeline", *options.timelinePath, inputs);
  } catch (const boot::BoardError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitBadInput;
  } catch (const boot::UnwritableOutput &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }

  GdbServer gdbServer;
  if (options.gdb)
    if (auto code = OpenGdbServer(options, gdbServer)) return *code;
  int code = Boot(options, source, jsonFile, timelineFile, gdbServer.debugger.get());
  if (gdbServer.debugger) gdbServer.debugger->Finished(code);
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  // Anything unforeseen still ends in one line and the destructors' clean-up.
  int status;
  try {
    status = Main(argc, argv);
    // The report (or the help) not written is not a success.
    host::CloseStdout();
  } catch (const host::OutputError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "simboot: internal error: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }
  return status;
}
