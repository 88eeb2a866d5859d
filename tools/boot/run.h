// Boots a described board one or more times: the PEI phase in a 32-bit process
// under the user-mode emulator, then the DXE phase here with both DXE drivers
// loaded from their shared objects. The Setup variable persists from one boot
// to the next; the hardware starts afresh each time.
#pragma once
#include <stdexcept>
#include <string>

#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "tools/boot/report.h"

namespace boot {

struct BootPaths {
  std::string qemu;          // user-mode emulator for the 32-bit PEI process
  std::string peiProgram;    // simboot-pei
  std::string boardInitDxe;  // BoardInitDxe shared object
  std::string setupItemDxe;  // SetupItemDxe shared object
};

// The boot could not be carried out (a process or module failed to start);
// distinct from what the modules did, which the report shows.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BootRunner {
 public:
  BootRunner(const Board &board, BootPaths paths);
  RunReport Run();

 private:
  BootReport RunOne(unsigned index);

  Board board_;
  BootPaths paths_;
  sim::VariableStore variables_;
};

}  // namespace boot
