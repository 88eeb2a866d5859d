// The simulated boot: boots the described board with BoardInitPei,
// BoardInitDxe and SetupItemDxe (their images on the emulator back-end, or
// with --host-build their host builds) and prints what the modules did, phase
// by phase (simboot --help for the options and exit codes).
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "sim/board/cleanup.h"
#include "tools/boot/options.h"
#include "tools/boot/report_file.h"
#include "tools/boot/run.h"

namespace {

int Main(int argc, char **argv) {
  boot::InstallSignalCleanup();
  boot::Options options;
  if (auto code = boot::ParseOptions(argc, argv, options)) return *code;
  if (options.printBoard) {
    std::cout << nlohmann::json(options.board).dump(2) << "\n";
    return 0;
  }
  // The report's destination is checked before the boot, not after it.
  std::optional<boot::ReportFile> jsonFile;
  try {
    if (options.jsonPath) jsonFile.emplace(*options.jsonPath, options.boardPath);
  } catch (const boot::BoardError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitBadInput;
  }

  boot::RunReport run;
  try {
    std::unique_ptr<boot::BootBackend> backend;
    if (options.hostBuild)
      backend = std::make_unique<boot::HostBackend>(
          boot::HostBackend::Paths{BOOT_QEMU, BOOT_PEI_PROGRAM, BOOT_BOARD_INIT_DXE, BOOT_SETUP_ITEM_DXE});
    else
      backend = std::make_unique<boot::ImageBackend>(options.imagesDir.value_or(BOOT_IMAGE_DIR));
    run = boot::Analyse(boot::BootRunner(options.board, *backend).Run());
  } catch (const boot::RunError &e) {
    std::fprintf(stderr, "simboot: %s\n", boot::Printable(e.what()).c_str());
    return boot::kExitRunError;
  }
  if (!jsonFile || !jsonFile->ToStdout()) std::cout << boot::ReportText(run, options.trace) << std::flush;
  if (jsonFile) {
    std::string error = jsonFile->Write(boot::ReportJson(run, options.trace).dump(2) + "\n");
    if (!error.empty()) {
      std::fprintf(stderr, "simboot: %s\n", boot::Printable(error).c_str());
      return boot::kExitRunError;
    }
  }
  for (auto &b : run.boots)
    if (!b.failures.empty()) return boot::kExitFailuresReported;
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
