// The 64-bit image programs' BoardInitPei: BoardInitPei.efi of the build on
// the emulator back-end.
#include "host/build_paths.h"
#include "sim/board/image_modules.h"
#include "tests/support/pei_module.h"

std::unique_ptr<boot::Modules> PeiTestModules(sim::Machine &machine, sim::PeiCore &core) {
  return std::make_unique<boot::ImageModules>(machine, &core, host::kImageDir,
                                              std::vector<boot::Module>{boot::Module::BoardInitPei});
}
