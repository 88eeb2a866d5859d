#include "sim/board/pei_phase.h"

#include "sim/pei_core.h"
#include "sim/board/sim_board.h"

namespace boot {

namespace {

// 32-bit EFI statuses: a module that is missing or cannot run, and an entry
// point that did not return.
constexpr uint32_t kLoadError32 = 0x80000001, kAborted32 = 0x80000015;

}  // namespace

PeiResult RunPeiPhase(const Board &board, const ModulesLoader &load) {
  SimBoard hw(board);
  sim::VariableStore variables = BoardVariables(board);
  sim::PeiCore core(hw.machine, &variables);
  std::shared_ptr<Modules> modules = load(hw.machine, &core);
  PeiResult r;
  if (!modules->Entry(Module::BoardInitPei)) {
    r.errors.push_back(modules->LoadError(Module::BoardInitPei));
    r.entryStatus = kLoadError32;
  } else {
    hw.machine.Note("PEI: BoardInitPeiEntry");
    r.entryStatus = kAborted32;
    try {
      r.entryStatus = modules->RunPeiEntry();
    } catch (const sim::ModuleCodeError &e) {
      r.errors.push_back(e.what());
    }
    // The consumer still looks for the PPI: the entry point may have installed it before it failed.
    hw.machine.Note("PEI: consumer of BOARD_INFO_PPI");
    try {
      BoardInfoAnswers info =
          modules->ConsumeBoardInfo([&](const char *fn) { hw.machine.Note(std::string("PEI: ") + fn); });
      r.ppiLocated = info.located;
      r.boardValueStatus = info.status;
      r.boardValue = info.value;
      r.boardFlag = info.flag;
      r.variantStrap = info.variantStrap;
    } catch (const sim::ModuleCodeError &e) {
      r.errors.push_back(e.what());
    }
    Modules::FlashFacts flash = modules->PeiFlashFacts();
    r.flashWritesDropped = flash.writesDropped;
    r.imageUnchanged = flash.imageUnchanged;
    r.instructions = flash.instructions;
  }
  CollectPeiResult(r, board, hw, core);
  r.trace.origins = modules->OriginsOf(r.trace);
  return r;
}

}  // namespace boot
