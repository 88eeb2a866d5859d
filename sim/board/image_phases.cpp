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

namespace {

std::vector<GuidHob> GuidHobs(sim::HobList &hobs) {
  std::vector<GuidHob> out;
  auto *p = static_cast<uint8_t *>(hobs.Head());
  while (true) {
    auto *hdr = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(p);
    if (hdr->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || hdr->HobLength < 8) break;
    if (hdr->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hdr->HobLength >= 24) {
      auto *g = reinterpret_cast<EFI_HOB_GUID_TYPE *>(p);
      out.push_back({g->Name, std::vector<uint8_t>(p + 24, p + hdr->HobLength)});
    }
    p += hdr->HobLength;
  }
  return out;
}

}  // namespace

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

DxeOutcome RunDxeImages(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
                        const std::string &imageDir, const std::function<void(const DxeImageState &)> &inspect) {
  SimBoard hw(board);
  sim::DxeCore core(hw.machine, variables);
  Producers producers(core, board);
  std::vector<std::string> failures;
  Replay(hw, pei.trace, failures);
  for (auto &h : pei.guidHobs) core.Hobs().AddGuidHob(h.name, h.data);
  if (board.skipHob) core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid, {0, 0, 0, 0, 0, 0, 0, 0});
  auto &m = hw.machine;
  m.unmappedAccesses = 0;
  m.trace.clear();
  emu::DxeImages images(m);
  const emu::GuestImage &boardInitDxe = images.Load(imageDir + "/BoardInitDxe.efi");
  const emu::GuestImage &setupItemDxe = images.Load(imageDir + "/SetupItemDxe.efi");

  DxeOutcome out;
  m.Note(kStepStartBoardInitDxe);
  out.interruptsBeforeStart[0] = m.interruptsEnabled;
  out.boardInitDxeStatus = core.StartImage("BoardInitDxe", images.Entry(boardInitDxe));
  out.interruptsAfterStart[0] = m.interruptsEnabled;
  m.Note(kStepStartSetupItemDxe);
  out.interruptsBeforeStart[1] = m.interruptsEnabled;
  out.setupItemDxeStatus = core.StartImage("SetupItemDxe", images.Entry(setupItemDxe));
  out.interruptsAfterStart[1] = m.interruptsEnabled;
  producers.InstallAll();

  m.Note(kStepLanConsumer);
  VOID *lan = nullptr;
  EFI_BOOT_SERVICES *bs = core.SystemTable()->BootServices;
  EFI_STATUS st = bs->LocateProtocol(const_cast<EFI_GUID *>(&gOnboardLanMacProtocolGuid), nullptr, &lan);
  if (!EFI_ERROR(st) && lan) {
    // The protocol record lies in the driver's image, which the host sees at its own address.
    auto *protocol = static_cast<ONBOARD_LAN_MAC_PROTOCOL *>(lan);
    out.lanProtocolFound = true;
    out.lanBuffer1.assign(10, 0xEE);
    out.lanList2.assign(sizeof(LAN_MAC_LIST), 0xEE);
    if (protocol->GetMacAddresses)
      out.lanStatus = sim::CallModule(m, protocol->GetMacAddresses, out.lanBuffer1.data(),
                                      reinterpret_cast<LAN_MAC_LIST *>(out.lanList2.data()));
  }
  m.Note(kStepReadyToBoot);
  core.SignalReadyToBoot();
  m.Note(kStepEnd);
  if (inspect) inspect({hw, core, producers});
  return out;
}

}  // namespace boot
