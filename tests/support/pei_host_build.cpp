// The 32-bit test programs' BoardInitPei: its host build, linked in.
#include "pei/board_info_ppi.h"
#include "pei/super_io.h"
#include "sim/board/host_modules.h"
#include "tests/support/module_state.h"
#include "tests/support/pei_module.h"

std::unique_ptr<boot::Modules> PeiTestModules(sim::Machine &machine, sim::PeiCore &core) {
  boot::HostBuilds builds;
  builds.linked.push_back({boot::Module::BoardInitPei,
                           {{"BoardInitPeiEntry", reinterpret_cast<const void *>(&BoardInitPeiEntry)},
                            {"gBoardInfoPpi", &gBoardInfoPpi},
                            {"ConfigureSuperIoFromSetup", reinterpret_cast<const void *>(&ConfigureSuperIoFromSetup)}},
                           &ForgetBoardInitPeiState});
  return std::make_unique<boot::HostModules>(machine, &core, builds);
}
