// The host-build targets' module: the one this target links (its library's
// BOARD_MODULE_ definition names it), called directly.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_modules.h"
#include "sim/board/host_modules.h"
#include "tests/support/module_state.h"

#if defined(BOARD_MODULE_PEI)
#include "pei/board_info_ppi.h"
#elif defined(BOARD_MODULE_BOARD_DXE)
#include "dxe/board/board_init_dxe.h"
#elif defined(BOARD_MODULE_SETUP_ITEM_DXE)
#include "dxe/setup_item/setup_item_dxe.h"
#endif

namespace fuzzmod {

namespace {

boot::HostBuilds::Linked Linked() {
#if defined(BOARD_MODULE_PEI)
  return {boot::Module::BoardInitPei,
          {{"BoardInitPeiEntry", reinterpret_cast<const void *>(&BoardInitPeiEntry)}, {"gBoardInfoPpi", &gBoardInfoPpi}},
          &ForgetBoardInitPeiState};
#elif defined(BOARD_MODULE_BOARD_DXE)
  return {boot::Module::BoardInitDxe,
          {{"BoardInitDxeEntry", reinterpret_cast<const void *>(&BoardInitDxeEntry)},
           {"gOnboardLanMacProtocol", &gOnboardLanMacProtocol}},
          &ForgetBoardInitDxeState};
#elif defined(BOARD_MODULE_SETUP_ITEM_DXE)
  return {boot::Module::SetupItemDxe,
          {{"SetupItemDxeEntry", reinterpret_cast<const void *>(&SetupItemDxeEntry)}},
          &ForgetSetupItemDxeState};
#endif
}

}  // namespace

void Initialize(int *, char ***, boot::Module) {}

std::shared_ptr<boot::Modules> ForInput(sim::Machine &machine, sim::PeiCore *core, Limits) {
  boot::HostBuilds builds;
  builds.linked.push_back(Linked());
  // Made anew each input: a host build's fresh load is its state forgotten.
  return std::make_shared<boot::HostModules>(machine, core, builds);
}

void EndInput() {}

void Finding(const std::string &what, const std::function<const sim::Trace &()> &) {
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace fuzzmod
