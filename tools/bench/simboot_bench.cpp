// Wall time of one simulated boot of the default board with the host builds
// (PEI in its 32-bit process under the user-mode emulator, DXE from the
// drivers' shared objects) and with the images on the emulator back-end, and
// their ratio; then the stuck-PM-timer board with the images, where every
// start-up wait runs to its bound, and its cost per poll against the same
// poll on bare Unicorn; with --stuck-bridge also the board whose sideband
// bridge never answers while pads 0 and 5 are locked (ten messages, each
// polling 268,435,455 times: minutes), with its peak memory; and the boot
// program on the stuck-PM-timer board as a process, alone and under a
// debugger's continue (`--gdb dxe`, the phase that waits), and their ratio.
// The boards are the board files of tests/boards. A program to run by hand
// on a release build, not a test.
//
//   simboot-bench [BOOTS] [--stuck-bridge]     (default 5 boots per mode)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/build_paths.h"
#include "host/file_io.h"
#include "sim/board/backend.h"
#include "sim/board/sim_board.h"
#include "tools/bench/bare_loop.h"
#include "tools/bench/gdb_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// One boot as the boot program runs it, its DXE phase unrecorded: its wall time
// in seconds, and the PEI guest's instructions (images) in peiInstructions. A
// phase that did not run to its end is an error.
double Boot(boot::BootBackend &backend, const boot::Board &board, uint64_t *peiInstructions = nullptr) {
  auto start = Clock::now();
  boot::PeiResult pei = backend.RunPei(board);
  sim::VariableStore variables = boot::BoardVariables(board);
  if (!pei.errors.empty()) throw std::runtime_error(pei.errors.front());
  {
    boot::DxeOutcome out = backend.NewDxePhase(board, pei, variables)->Run();
    if (!out.errors.empty()) throw std::runtime_error(out.errors.front());
  }
  if (peiInstructions) *peiInstructions = pei.instructions;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A board file of tests/boards, checked as the boot program checks it.
boot::Board Board(const std::string &file) {
  boot::Board b = boot::LoadBoardFile(std::string(host::kBoardsDir) + "/" + file, boot::DefaultBoard());
  boot::ValidateBoard(b);
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned boots = 5;
  bool bridge = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--stuck-bridge") == 0) {
      bridge = true;
    } else if ((boots = (unsigned)std::strtoul(argv[i], nullptr, 10)) == 0) {
      std::fprintf(stderr, "usage: simboot-bench [BOOTS] [--stuck-bridge]   (BOOTS a positive number)\n");
      return 2;
    }
  }
  try {
    boot::BootBackend hostBuilds(boot::HostBuildsOfThisBuild());
    boot::BootBackend images(boot::ImagesIn(host::kImageDir));
    boot::Board board = Board("fault-sweep/healthy-rq40mt-7h.json");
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

    // Both drivers wait out 1,000,000 readings of a timer that never moves.
    boot::Board stuck = Board("clean-boot/pm-timer-stuck.json");
    constexpr double kPolls = 2'000'000;
    double t = 1e9;
    for (unsigned i = 0; i < 3; i++) t = std::min(t, Boot(images, stuck));
    double perPoll = (t - image / boots) * 1e9 / kPolls;
    double bare = 1e9;
    for (unsigned i = 0; i < 3; i++) bare = std::min(bare, bench::BareUnicornPollNs((uint32_t)kPolls));
    std::printf("stuck PM timer, images: %.1f ms per boot (best of 3)\n", t * 1e3);
    std::printf("  per poll: %.0f ns; bare Unicorn (IN, PAUSE, count, branch): %.0f ns; ratio %.2f\n", perPoll,
                bare, perPoll / bare);

    // The same board as a boot program's process, without and with a debugger
    // that only lets it go: the waits run with the block hook alone either way.
    std::vector<std::string> args = {"--images", host::kImageDir, "--board",
                                     std::string(host::kBoardsDir) + "/clean-boot/pm-timer-stuck.json"};
    double alone = 1e9, underGdb = 1e9;
    for (unsigned i = 0; i < 3; i++) {
      alone = std::min(alone, bench::SimbootSeconds(args));
      underGdb = std::min(underGdb, bench::SimbootSeconds(args, "dxe"));
    }
    std::printf("stuck PM timer, simboot: %.1f ms alone, %.1f ms under --gdb dxe and continue (best of 3); "
                "ratio %.2f\n",
                alone * 1e3, underGdb * 1e3, underGdb / alone);

    if (bridge) {
      boot::Board b = Board("long-waits/sideband-bridge-busy-forever-pads-0-and-5-locked.json");
      auto start = Clock::now();
      boot::PeiResult pei = images.RunPei(b);
      double peiSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      // The status register's reads, run by run: each message's wait ends at the limit.
      unsigned limits = 0;
      uint64_t polls = 0;
      for (auto &e : pei.trace)
        if (e.IsAccess() && e.count == 0x0FFFFFFF) limits++, polls += e.count;
      sim::VariableStore variables = boot::BoardVariables(b);
      {
        boot::DxeOutcome out = images.NewDxePhase(b, pei, variables)->Run();
        if (!out.errors.empty()) throw std::runtime_error(out.errors.front());
      }
      double all = std::chrono::duration<double>(Clock::now() - start).count();
      rusage use{};
      getrusage(RUSAGE_SELF, &use);
      std::printf("stuck sideband bridge, pads 0 and 5 locked, images: %.1f s (PEI %.1f s); waits that ran to "
                  "268,435,455 polls: %u (%llu polls); trace entries: %zu; peak memory of this program: %.0f MB\n",
                  all, peiSeconds, limits, (unsigned long long)polls, pei.trace.size(),
                  use.ru_maxrss / 1024.0);
    }
    host::CloseStdout();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "simboot-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
