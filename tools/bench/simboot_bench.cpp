// Wall time of one simulated boot of the default board with the host builds
// (PEI in its 32-bit process under the user-mode emulator, DXE from the
// drivers' shared objects) and with the images on the emulator back-end, and
// their ratio; then the stuck-PM-timer board with the images, where every
// start-up wait runs to its bound. A program to run by hand, not a test.
//
//   simboot-bench [BOOTS]     (default 5 boots per mode)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "board/setup_config.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/image_phases.h"
#include "sim/board/pei_process.h"

namespace {

using Clock = std::chrono::steady_clock;

sim::VariableStore VariablesFor(const boot::Board &board) {
  sim::VariableStore variables;
  if (board.setup) variables.Set(u"Setup", gSetupVariableGuid, board.setup->attributes, board.setup->data);
  return variables;
}

double HostBuildBoot(const boot::Board &board) {
  auto start = Clock::now();
  boot::PeiResult pei = boot::RunPeiProcess(board, BENCH_QEMU, BENCH_PEI);
  sim::VariableStore variables = VariablesFor(board);
  {
    boot::DxePhase phase(board, pei, variables, BENCH_BOARD_INIT_DXE, BENCH_SETUP_ITEM_DXE);
    phase.Run();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ImageBoot(const boot::Board &board, uint64_t *peiInstructions = nullptr) {
  auto start = Clock::now();
  boot::PeiImageResult pei = boot::RunPeiImage(board, BENCH_IMAGE_DIR);
  sim::VariableStore variables = VariablesFor(board);
  if (!pei.pei.errors.empty()) throw std::runtime_error(pei.pei.errors.front());
  {
    boot::DxePhase phase(board, pei.pei, variables, boot::ImageDriverLoader(BENCH_IMAGE_DIR));
    boot::DxeOutcome out = phase.Run();
    if (!out.errors.empty()) throw std::runtime_error(out.errors.front());
  }
  if (peiInstructions) *peiInstructions = pei.instructions;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  unsigned boots = 5;
  if (argc > 2 || (argc == 2 && (boots = (unsigned)std::strtoul(argv[1], nullptr, 10)) == 0)) {
    std::fprintf(stderr, "usage: simboot-bench [BOOTS]   (BOOTS a positive number)\n");
    return 2;
  }
  try {
    boot::Board board = boot::DefaultBoard();
    double host = 0, image = 0;
    // The first boot of each mode pays for loading and translation caches; it is left out.
    HostBuildBoot(board);
    ImageBoot(board);
    for (unsigned i = 0; i < boots; i++) {
      host += HostBuildBoot(board);
      image += ImageBoot(board);
    }
    std::printf("default board, %u boots per mode\n", boots);
    std::printf("  host builds: %8.1f ms per boot\n", host / boots * 1e3);
    std::printf("  images:      %8.1f ms per boot\n", image / boots * 1e3);
    std::printf("  images / host builds: %.2f\n", image / host);

    boot::Board stuck = boot::DefaultBoard();
    stuck.faults.pmTimer = boot::PmTimerFault::Stuck;
    uint64_t instructions = 0;
    double t = ImageBoot(stuck, &instructions);
    std::printf("stuck PM timer, images: %.1f ms (PEI guest: %llu instructions)\n", t * 1e3,
                (unsigned long long)instructions);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "simboot-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
