#include "sim/board/dxe_phase.h"

#include "board/guids.h"
#include "board/onboard_lan_mac.h"
#include "sim/module_call.h"

namespace boot {

void Replay(SimBoard &hw, const std::vector<sim::TraceEntry> &trace,
            std::vector<std::string> &failures, const std::function<void(size_t)> &afterEntry) {
  bool saved = hw.machine.tracing;
  hw.machine.tracing = false;
  unsigned mismatches = 0;
  for (size_t i = 0; i < trace.size(); i++) {
    const sim::TraceEntry &e = trace[i];
    // A repeated access is made as often as the PEI phase made it: devices
    // count polls.
    for (uint64_t n = 0; n < (e.IsAccess() ? e.count : 0); n++) {
      uint64_t got = e.value;
      switch (e.kind) {
        case sim::TraceKind::IoRead: got = hw.machine.IoRead((uint16_t)e.address, e.width); break;
        case sim::TraceKind::IoWrite: hw.machine.IoWrite((uint16_t)e.address, e.width, (uint32_t)e.value); break;
        case sim::TraceKind::MmioRead: got = hw.machine.MmioRead(e.address, e.width); break;
        case sim::TraceKind::MmioWrite: hw.machine.MmioWrite(e.address, e.width, e.value); break;
        default: break;
      }
      if (got != e.value && mismatches++ == 0)
        failures.push_back("handing the board to DXE: " + RegisterName(e.kind, e.address) + " read " +
                           Hex(got) + " where the PEI phase read " + Hex(e.value));
    }
    if (afterEntry) afterEntry(i);
  }
  if (mismatches > 1)
    failures.push_back("handing the board to DXE: " + std::to_string(mismatches) + " reads differed in all");
  hw.machine.tracing = saved;
}

DxePhase::DxePhase(const Board &b, const PeiResult &pei, sim::VariableStore &variables, const ModulesLoader &load)
    : board(b), hw(board), modules(load(hw.machine, nullptr)), core(hw.machine, variables), producers(core, board) {
  Replay(hw, pei.trace, replayFailures);
  for (auto &h : pei.guidHobs) core.Hobs().AddGuidHob(h.name, h.data);
  if (board.skipHob) core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid, {0, 0, 0, 0, 0, 0, 0, 0});
  hw.machine.unmappedAccesses = 0;
  hw.machine.interruptsEnabled = board.dxeInterrupts;
  // The phase begins where PEI ended, whatever the replay cost.
  hw.machine.trace = sim::Trace();
  hw.machine.clock.now = hw.machine.trace.tBegin = pei.trace.tEnd;
}

void DxePhase::Step(const char *note) {
  if (beforeStep) beforeStep(note);
  hw.machine.Note(note);
}

namespace {

// Runs one step of the phase; module code that cannot finish ends the step
// alone, and the phase goes on so that the rest of the boot is still seen.
template <class F>
void Guarded(std::vector<std::string> &errors, F step) {
  try {
    step();
  } catch (const sim::ModuleCodeError &e) {
    errors.push_back(e.what());
  }
}

}  // namespace

EFI_STATUS DxePhase::Start(Module driver, DxeOutcome &out) {
  auto entry = reinterpret_cast<sim::DxeCore::ImageEntry>((uintptr_t)modules->Entry(driver));
  if (!entry) {
    out.errors.push_back(modules->LoadError(driver));
    return EFI_LOAD_ERROR;
  }
  EFI_STATUS status = EFI_ABORTED;  // the entry point did not return
  Guarded(out.errors, [&] { status = core.StartImage(ModuleName(driver), entry); });
  return status;
}

sim::DxeHealth DxePhase::Health(const DxeOutcome &out) const {
  sim::DxeHealth h = sim::DxeHealth::Of(core);
  h.unexpectedCalls += producers.UnexpectedCalls();
  for (auto *lan : hw.lan) h.lanReadsWithoutDecoding += lan->readsWithoutDecoding ? 1 : 0;
  h.unmappedAccesses = hw.machine.unmappedAccesses;
  h.interruptsEnabled = hw.machine.interruptsEnabled;
  for (int i = 0; i < 2; i++) h.startsChangingInterrupts += out.interruptsAfterStart[i] != out.interruptsBeforeStart[i];
  return h;
}

DxeOutcome DxePhase::Run() {
  DxeOutcome out;
  auto &m = hw.machine;
  Step(kStepStartBoardInitDxe);
  out.interruptsBeforeStart[0] = m.interruptsEnabled;
  out.boardInitDxeStatus = Start(Module::BoardInitDxe, out);
  out.interruptsAfterStart[0] = m.interruptsEnabled;
  Step(kStepStartSetupItemDxe);
  out.interruptsBeforeStart[1] = m.interruptsEnabled;
  out.setupItemDxeStatus = Start(Module::SetupItemDxe, out);
  out.interruptsAfterStart[1] = m.interruptsEnabled;
  Guarded(out.errors, [&] { producers.InstallAll(beforeStep); });

  Step(kStepLanConsumer);
  Guarded(out.errors, [&] {
    // The consumer's memory, as another driver's would be: its interface
    // pointer and the two buffers it hands the protocol, each a block of its
    // own size, so that a write past one is caught.
    sim::CoreBlock pointer(sim::Region::Pool, sizeof(VOID *), sim::kReadWrite);
    sim::CoreBlock buffer1(sim::Region::Pool, 10, sim::kReadWrite, 16, 0xEE);
    sim::CoreBlock list2(sim::Region::Pool, sizeof(LAN_MAC_LIST), sim::kReadWrite, 16, 0xEE);
    VOID **lan = pointer.as<VOID *>();
    EFI_STATUS st = core.LocateProtocol(gOnboardLanMacProtocolGuid, lan);
    if (!EFI_ERROR(st) && *lan) {
      // An image's protocol record lies in the image, which this process sees at its own address;
      // an interface the driver installed that points into nothing is not followed.
      if (m.moduleCode && !m.moduleCode->Reaches((uint64_t)(uintptr_t)*lan, sizeof(ONBOARD_LAN_MAC_PROTOCOL), false))
        throw sim::ModuleCodeError("ONBOARD_LAN_MAC_PROTOCOL: the interface " + Hex((uint64_t)(uintptr_t)*lan) +
                                   " installed for it is not memory the driver may hand out");
      auto *protocol = static_cast<ONBOARD_LAN_MAC_PROTOCOL *>(*lan);
      out.lanProtocolFound = true;
      if (protocol->GetMacAddresses)
        out.lanStatus = sim::CallModule(m, protocol->GetMacAddresses, buffer1.bytes(), list2.as<LAN_MAC_LIST>());
      out.lanBuffer1.assign(buffer1.bytes(), buffer1.bytes() + 10);
      out.lanList2.assign(list2.bytes(), list2.bytes() + sizeof(LAN_MAC_LIST));
    }
  });

  Step(kStepReadyToBoot);
  Guarded(out.errors, [&] { core.SignalReadyToBoot(); });
  Step(kStepEnd);
  return out;
}

}  // namespace boot
