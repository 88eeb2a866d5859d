#include "sim/board/backend.h"

#include <filesystem>

#include <unistd.h>

#include "host/build_paths.h"
#include "sim/module_call.h"
#include "sim/board/pei_phase.h"
#include "sim/board/pei_process.h"

namespace boot {

DxeRecord RecordDxePhase(DxePhase &phase) {
  DxeRecord r;
  auto &m = phase.hw.machine;
  r.outcome = phase.Run();
  r.trace = m.trace;
  r.trace.tEnd = m.clock.Now();
  // Functions the core called into are named while their module is still loaded.
  for (sim::CodeCall &c : r.trace.codeCalls) {
    c.name = phase.modules->FunctionName(c.function);
    c.module = phase.modules->ModuleOf(c.function);
  }
  r.replayFailures = phase.replayFailures;
  for (auto &e : r.trace) {
    if (e.IsWrite()) r.registersAfter[{e.kind, e.address, e.width}] = phase.hw.Peek(e.kind, e.address, e.width);
    // Event functions are named while their module is still loaded.
    if (e.kind == sim::TraceKind::Call && (e.name == "CreateEvent" || e.name == "CreateEventEx") &&
        e.args.size() >= 3) {
      r.functions[e.args[2]] = {phase.modules->FunctionName(e.args[2]), phase.modules->ModuleOf(e.args[2])};
      if (auto d = phase.modules->DefinitionOf(e.args[2])) r.functionDefinitions[e.args[2]] = *d;
    }
  }
  r.smbiosAfter = phase.producers.SmbiosTable();
  r.smbiosDeleted = phase.producers.SmbiosRemoved();
  r.flagsAfter = phase.producers.FlagsRecord();
  r.setupItems = phase.producers.SetupItems();
  r.health = phase.Health(r.outcome);
  r.pauses = m.pauseCount;
  r.instructions = phase.modules->DxeInstructions();
  r.errors = r.outcome.errors;
  r.trace.origins = phase.modules->OriginsOf(r.trace);
  return r;
}

ModuleSource HostBuildsOfThisBuild() {
  ModuleSource s;
  s.backend = Backend::HostBuild;
  s.host.boardInitDxe = host::kBoardInitDxe;
  s.host.setupItemDxe = host::kSetupItemDxe;
  s.host.qemu = host::kQemuI386;
  s.host.peiProgram = host::kPeiProgram;
  return s;
}

ModuleSource ImagesIn(const std::string &imageDir) { return ImagesIn(imageDir, imageDir); }

ModuleSource ImagesIn(const std::string &imageDir, const std::string &shownAs) {
  ModuleSource s;
  s.backend = Backend::Image;
  s.imageDir = imageDir;
  s.shownAs = shownAs;
  return s;
}

BootBackend::BootBackend(ModuleSource source) : source_(std::move(source)) {
  if (source_.backend == Backend::Image) {
    CheckMapsAndTwins(source_.imageDir);
    return;
  }
  // scripts/boot.sh builds the host builds only when asked for them.
  const HostBuilds &h = source_.host;
  for (const std::string *path : {&h.peiProgram, &h.boardInitDxe, &h.setupItemDxe})
    if (access(path->c_str(), R_OK) != 0)
      throw RunError("--host-build: " + *path + " is not built (bash scripts/boot.sh --host-build builds it)");
  if (access(h.qemu.c_str(), X_OK) != 0)
    throw RunError("--host-build: no qemu-i386 at '" + h.qemu + "' (bash scripts/boot.sh --host-build installs it)");
}

PeiResult BootBackend::RunPei(const Board &board) {
  if (source_.backend == Backend::HostBuild)
    return RunPeiProcess(board, source_.host.qemu, source_.host.peiProgram);
  try {
    return RunPeiPhase(board, LoaderFor(source_, {Module::BoardInitPei}));
  } catch (const sim::ModuleCodeError &e) {  // the emulator itself could not be set up
    throw RunError(e.what());
  }
}

std::unique_ptr<DxePhase> BootBackend::NewDxePhase(const Board &board, const PeiResult &pei,
                                                   sim::VariableStore &variables) {
  try {
    return std::make_unique<DxePhase>(board, pei, variables,
                                      LoaderFor(source_, {Module::BoardInitDxe, Module::SetupItemDxe}));
  } catch (const sim::ModuleCodeError &e) {  // the emulator itself could not be set up
    throw RunError(e.what());
  }
}

DxeRecord BootBackend::RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) {
  DxeRecord r;
  {
    // The phase is constructed last: the seam forwards to the newest machine.
    std::unique_ptr<DxePhase> phase = NewDxePhase(board, pei, variables);
    try {
      r = RecordDxePhase(*phase);
    } catch (const sim::ModuleCodeError &e) {
      throw RunError(e.what());
    }
  }
  if (source_.backend == Backend::HostBuild) HostModules::CheckUnloaded(source_.host);
  return r;
}

std::string BootBackend::Describe() const {
  if (source_.backend == Backend::HostBuild) return "host build";
  const std::string &dir = source_.imageDir;
  // Named as given, never made absolute: the same report in every checkout.
  std::string s = source_.shownAs.empty() ? "images of this build:" : "images in " + source_.shownAs + ":";
  for (Module m : kAllModules) {
    const std::string f = ImageFile(m);
    std::error_code ec;
    auto size = std::filesystem::file_size(dir + "/" + f, ec);
    s += std::string(m == Module::BoardInitPei ? " " : ", ") + f +
         (ec ? " (missing)" : " (" + std::to_string(size) + " bytes)");
  }
  return s;
}

}  // namespace boot
