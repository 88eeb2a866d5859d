#include "sim/board/backend.h"

#include <filesystem>

#include <unistd.h>

#include "sim/module_call.h"
#include "sim/board/image_phases.h"
#include "sim/board/pei_process.h"

namespace boot {

DxeRecord RecordDxePhase(DxePhase &phase) {
  DxeRecord r;
  auto &m = phase.hw.machine;
  r.outcome = phase.Run();
  r.trace = m.trace;
  r.replayFailures = phase.replayFailures;
  for (auto &e : r.trace) {
    if (IsWrite(e)) r.registersAfter[{e.kind, e.address, e.width}] = phase.hw.Peek(e.kind, e.address, e.width);
    // Event functions are named while their module is still loaded.
    if (e.kind == sim::TraceKind::Call && (e.name == "CreateEvent" || e.name == "CreateEventEx") &&
        e.args.size() >= 3) {
      r.functions[e.args[2]] = {phase.drivers->FunctionAt(e.args[2]), phase.drivers->ModuleOf(e.args[2])};
    }
  }
  r.smbiosAfter = phase.producers.SmbiosTable();
  r.smbiosDeleted = phase.producers.SmbiosRemoved();
  r.smbiosMisses = phase.producers.Smbios().Misses();
  r.flagsAfter = phase.producers.FlagsRecord();
  r.setupItems = phase.producers.SetupItems();
  r.health = phase.Health(r.outcome);
  r.pauses = m.pauseCount;
  r.errors = r.outcome.errors;
  r.origins = OriginsOf(r.trace, *phase.drivers);
  return r;
}

DxeRecord BootBackend::RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) {
  // The phase is constructed last: the seam forwards to the newest machine.
  std::unique_ptr<DxePhase> phase = NewDxePhase(board, pei, variables);
  return RecordDxePhase(*phase);
}

HostBackend::HostBackend(Paths paths) : paths_(std::move(paths)) {
  // scripts/boot.sh builds the host builds only when asked for them.
  for (const std::string *path : {&paths_.peiProgram, &paths_.boardInitDxe, &paths_.setupItemDxe})
    if (access(path->c_str(), R_OK) != 0)
      throw RunError("--host-build: " + *path + " is not built (bash scripts/boot.sh --host-build builds it)");
  if (access(paths_.qemu.c_str(), X_OK) != 0)
    throw RunError("--host-build: no qemu-i386 at '" + paths_.qemu +
                   "' (bash scripts/boot.sh --host-build installs it)");
}

PeiRun HostBackend::RunPei(const Board &board) {
  return {RunPeiProcess(board, paths_.qemu, paths_.peiProgram)};
}

std::unique_ptr<DxePhase> HostBackend::NewDxePhase(const Board &board, const PeiResult &pei,
                                                   sim::VariableStore &variables) {
  return std::make_unique<DxePhase>(board, pei, variables, paths_.boardInitDxe, paths_.setupItemDxe);
}

DxeRecord HostBackend::RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) {
  DxeRecord r = BootBackend::RunDxe(board, pei, variables);
  // A driver that stayed in memory would start the next boot with this boot's state.
  if (LoadedModule::StillLoaded(paths_.boardInitDxe) || LoadedModule::StillLoaded(paths_.setupItemDxe))
    throw RunError("a DXE driver's shared object stayed loaded after the boot; it cannot be started afresh");
  return r;
}

PeiRun ImageBackend::RunPei(const Board &board) {
  PeiImageResult r = RunPeiImage(board, dir_);
  return {std::move(r.pei), r.imageUnchanged, r.instructions};
}

std::unique_ptr<DxePhase> ImageBackend::NewDxePhase(const Board &board, const PeiResult &pei,
                                                    sim::VariableStore &variables) {
  try {
    return std::make_unique<DxePhase>(board, pei, variables, ImageDriverLoader(dir_));
  } catch (const sim::ModuleCodeError &e) {  // the emulator itself could not be set up
    throw RunError(e.what());
  }
}

DxeRecord ImageBackend::RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) {
  try {
    return BootBackend::RunDxe(board, pei, variables);
  } catch (const sim::ModuleCodeError &e) {
    throw RunError(e.what());
  }
}

std::string ImageBackend::Describe() const {
  std::string s = "images in " + dir_ + ":";
  const char *files[] = {"BoardInitPei.efi", "BoardInitDxe.efi", "SetupItemDxe.efi"};
  for (auto *f : files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(dir_ + "/" + f, ec);
    s += std::string(f == files[0] ? " " : ", ") + f + (ec ? " (missing)" : " (" + std::to_string(size) + " bytes)");
  }
  return s;
}

}  // namespace boot
