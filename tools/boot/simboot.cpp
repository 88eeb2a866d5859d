// The simulated boot: boots the described board with BoardInitPei,
// BoardInitDxe and SetupItemDxe and prints what the modules did, phase by
// phase (simboot --help for the options).
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/boot/options.h"
#include "tools/boot/run.h"

int main(int argc, char **argv) {
  boot::Options options;
  if (auto code = boot::ParseOptions(argc, argv, options)) return *code;
  if (options.printBoard) {
    std::cout << boot::BoardToJson(options.board).dump(2) << "\n";
    return 0;
  }
  boot::RunReport run;
  try {
    boot::BootRunner runner(options.board, {SIMBOOT_QEMU, SIMBOOT_PEI, SIMBOOT_BOARD_INIT_DXE,
                                            SIMBOOT_SETUP_ITEM_DXE});
    run = runner.Run();
  } catch (const boot::RunError &e) {
    std::fprintf(stderr, "simboot: %s\n", e.what());
    return boot::kExitRunError;
  }
  bool toStdout = options.jsonPath && *options.jsonPath == "-";
  if (!toStdout) std::cout << boot::ReportText(run, options.trace);
  if (options.jsonPath) {
    std::string text = boot::ReportJson(run, options.trace).dump(2) + "\n";
    if (toStdout) {
      std::cout << text;
    } else {
      std::ofstream out(*options.jsonPath);
      out << text;
      if (!out) {
        std::fprintf(stderr, "simboot: %s: cannot write the JSON report\n", options.jsonPath->c_str());
        return boot::kExitRunError;
      }
    }
  }
  for (auto &b : run.boots)
    if (!b.failures.empty()) return boot::kExitFailuresReported;
  return 0;
}
