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

#include "sim/board/backend.h"
#include "sim/board/sim_board.h"

namespace {

using Clock = std::chrono::steady_clock;

// One boot as the boot program runs it, its DXE phase unrecorded: its wall time
// in seconds, and the PEI guest's instructions (images) in peiInstructions. A
// phase that did not run to its end is an error.
double Boot(boot::BootBackend &backend, const boot::Board &board, uint64_t *peiInstructions = nullptr) {
  auto start = Clock::now();
  boot::PeiRun pei = backend.RunPei(board);
  sim::VariableStore variables = boot::BoardVariables(board);
  if (!pei.result.errors.empty()) throw std::runtime_error(pei.result.errors.front());
  {
    boot::DxeOutcome out = backend.NewDxePhase(board, pei.result, variables)->Run();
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
    boot::HostBackend hostBuilds({BOOT_QEMU, BOOT_PEI_PROGRAM, BOOT_BOARD_INIT_DXE, BOOT_SETUP_ITEM_DXE});
    boot::ImageBackend images(BOOT_IMAGE_DIR);
    boot::Board board = boot::DefaultBoard();
    double host = 0, image = 0;
    // The first boot of each mode pays for loading and translation caches; it is left out.
    Boot(hostBuilds, board);
    Boot(images, board);
    for (unsigned i = 0; i < boots; i++) {
      host += Boot(hostBuilds, board);
      image += Boot(images, board);
    }
    std::printf("default board, %u boots per mode\n", boots);
    std::printf("  host builds: %8.1f ms per boot\n", host / boots * 1e3);
    std::printf("  images:      %8.1f ms per boot\n", image / boots * 1e3);
    std::printf("  images / host builds: %.2f\n", image / host);

    boot::Board stuck = boot::DefaultBoard();
    stuck.faults.pmTimer = boot::PmTimerFault::Stuck;
    uint64_t instructions = 0;
    double t = Boot(images, stuck, &instructions);
    std::printf("stuck PM timer, images: %.1f ms (PEI guest: %llu instructions)\n", t * 1e3,
                (unsigned long long)instructions);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "simboot-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
