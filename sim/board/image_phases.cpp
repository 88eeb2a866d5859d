#include "sim/board/image_phases.h"

#include "board/guids.h"
#include "board/onboard_lan_mac.h"
#include "board/setup_config.h"
#include "sim/dxe_core.h"
#include "sim/emu/dxe_images.h"
#include "sim/emu/pei_image.h"
#include "sim/module_call.h"
#include "sim/pei_core.h"
#include "sim/board/producers.h"
#include "sim/board/sim_board.h"

namespace boot {

PeiImageResult RunPeiImage(const Board &board, const std::string &imageDir) {
  SimBoard hw(board);
  sim::VariableStore variables;
  if (board.setup) variables.Set(u"Setup", gSetupVariableGuid, board.setup->attributes, board.setup->data);
  sim::PeiCore core(hw.machine, &variables);
  emu::PeiImage image(hw.machine, core, imageDir + "/BoardInitPei.efi");
  PeiImageResult out;
  PeiResult &r = out.pei;
  hw.machine.Note("PEI: BoardInitPeiEntry");
  r.entryStatus = image.RunEntry();
  hw.machine.Note("PEI: consumer of BOARD_INFO_PPI");
  auto info = image.ConsumeBoardInfo([&](const char *fn) { hw.machine.Note(std::string("PEI: ") + fn); });
  r.ppiLocated = info.located;
  r.boardValueStatus = info.status;
  r.boardValue = info.value;
  r.boardFlag = info.flag;
  r.variantStrap = info.variantStrap;
  for (auto &[reg, v] : board.superIo) r.superIoAfter[reg] = hw.superIo.Reg(8, reg);
  r.guidHobs = GuidHobs(core.Hobs());
  r.unexpectedCalls = core.unexpectedCalls;
  r.unmappedAccesses = hw.machine.unmappedAccesses;
  r.poolBytes = core.poolBytes;
  r.trace = std::move(hw.machine.trace);
  out.flashWritesDropped = image.cpu().flashWritesDropped;
  out.imageUnchanged = image.ImageUnchanged();
  out.instructions = image.cpu().instructionsExecuted;
  return out;
}

DxeImagePhase::DxeImagePhase(const Board &b, const PeiResult &pei, sim::VariableStore &variables,
                             const std::string &imageDir)
    : board(b),
      hw(board),
      core(hw.machine, variables),
      producers(core, board),
      // The board reaches its post-PEI state before the images' runner attaches.
      images((ContinueFromPei(hw, core, board, pei, replayFailures), hw.machine)),
      boardInitDxe(images.Load(imageDir + "/BoardInitDxe.efi")),
      setupItemDxe(images.Load(imageDir + "/SetupItemDxe.efi")) {}

DxeOutcome DxeImagePhase::Run() {
  return RunDxeSteps(hw, core, producers, images.Entry(boardInitDxe), images.Entry(setupItemDxe),
                     beforeStep);
}

const void *DxeImagePhase::BoardInitDxeSymbol(const std::string &name) const {
  uint32_t rva = boardInitDxe.symbols.Rva(name);
  return rva ? boardInitDxe.host + rva : nullptr;
}

std::string DxeImagePhase::FunctionName(uint64_t address) const {
  for (const emu::GuestImage *image : {&boardInitDxe, &setupItemDxe}) {
    if (!image->Contains(address)) continue;
    std::string fn = image->symbols.Describe((uint32_t)(address - image->base));
    if (auto plus = fn.rfind("+0x0"); plus != std::string::npos && plus + 4 == fn.size())
      return fn.substr(0, plus);
  }
  return Hex(address);
}

DxeOutcome RunDxeImages(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
                        const std::string &imageDir, const std::function<void(const DxeImageState &)> &inspect) {
  DxeImagePhase phase(board, pei, variables, imageDir);
  DxeOutcome out = phase.Run();
  if (inspect) inspect({phase.hw, phase.core, phase.producers});
  return out;
}

}  // namespace boot
