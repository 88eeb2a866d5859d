// The 64-bit image programs' BoardInitPei: BoardInitPei.efi of the build on
// the emulator back-end.
#include "host/build_paths.h"
#include "sim/board/image_modules.h"
#include "tests/support/pei_module.h"

// Instructions one call into the image may execute, and spend repeating one
// access (emu::Cpu's budgets): these cases' longest call runs some 1.5e4; a
// program whose cases wait out the sideband bound sets more
// (add_pei_image_test ... CALL_BUDGET).
#ifndef PEI_IMAGE_CALL_BUDGET
#define PEI_IMAGE_CALL_BUDGET (1ull << 24)
#endif

std::unique_ptr<boot::Modules> PeiTestModules(sim::Machine &machine, sim::PeiCore &core) {
  auto modules = std::make_unique<boot::ImageModules>(machine, &core, host::kImageDir,
                                                      std::vector<boot::Module>{boot::Module::BoardInitPei});
  modules->SetPeiCallBudget(PEI_IMAGE_CALL_BUDGET);
  return modules;
}
