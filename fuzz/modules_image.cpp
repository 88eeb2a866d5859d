// The image targets' module: its firmware image on the emulator back-end, one
// engine for the whole run, rewound for each input.
#include "fuzz/fuzz_modules.h"
#include "fuzz/image_target.h"
#include "sim/board/image_modules.h"

namespace fuzzmod {

namespace {

boot::Module gModule = boot::Module::BoardInitPei;
// This reference keeps the engine alive between inputs, after the caller has reset its own
// pointer.
std::shared_ptr<boot::ImageModules> gModules;
imgfuzz::ImageCoverage *gCoverage = nullptr;

emu::Cpu &CpuOf(boot::ImageModules &m) {
  return gModule == boot::Module::BoardInitPei ? m.Pei()->cpu() : m.Dxe()->cpu();
}

}  // namespace

void Initialize(int *argc, char ***argv, boot::Module module) {
  gModule = module;
  imgfuzz::LeakCheckOffByDefault(argc, argv);
  imgfuzz::CheckImage(imgfuzz::ImageDir() + "/" + boot::ImageFile(module),
                      module == boot::Module::BoardInitPei ? host::MACHINE_I386 : host::MACHINE_X64);
  gCoverage = new imgfuzz::ImageCoverage;  // before the engine: it instruments compares
}

std::shared_ptr<boot::Modules> ForInput(sim::Machine &machine, sim::PeiCore *core, Limits limits) {
  // Later calls ignore all three arguments, so the caller must rebuild its machine and core at the
  // addresses the first call saw.
  if (gModules) {
    gModules->Restart();
    return gModules;
  }
  try {
    gModules = std::make_shared<boot::ImageModules>(machine, core, imgfuzz::ImageDir(),
                                                    std::vector<boot::Module>{gModule});
  } catch (const std::exception &e) {
    imgfuzz::Refuse(e.what());
  }
  const emu::GuestImage *image = gModules->Image(gModule);
  if (!image) imgfuzz::Refuse(gModules->LoadError(gModule));
  emu::Cpu &cpu = CpuOf(*gModules);
  // Only the first call's limits are applied; the PEI target passes 2,000,000 quiet and 50,000,000
  // in total.
  cpu.quietBudget = limits.quiet;
  cpu.instructionBudget = limits.instructions;
  // Taken once, before the module's entry runs, so that later inputs have a state to rewind to.
  if (gModule == boot::Module::BoardInitPei) gModules->Pei()->Checkpoint();
  else gModules->Dxe()->Checkpoint();
  gCoverage->Register({image});
  return gModules;
}

void EndInput() {
  // The caller also clears before its first build, when gModules is still null.
  if (gModules && gModules->Pei()) gModules->Pei()->EndRun();
}

void Finding(const std::string &what, const std::function<const sim::Trace &()> &rerun) {
  // The rerun must come first: the failing run was untraced, and this one fills the trace whose
  // addresses OriginOf then resolves.
  const sim::Trace &trace = rerun();
  imgfuzz::Finding(what + "\n  last steps of " + boot::ImageFile(gModule) + ":" +
                   imgfuzz::LastSteps(trace, [](uint64_t a) { return gModules->OriginOf(a); }));
}

}  // namespace fuzzmod
