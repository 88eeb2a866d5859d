#include "sim/board/dxe_phase.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>

#include "board/guids.h"
#include "board/onboard_lan_mac.h"
#include "sim/module_call.h"

namespace boot {

LoadedModule::LoadedModule(const std::string &path, const char *entryName) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw RunError("cannot load " + path + ": " + dlerror());
  entry = reinterpret_cast<sim::DxeCore::ImageEntry>(dlsym(handle_, entryName));
  if (!entry) {
    dlclose(handle_);
    throw RunError(path + " has no entry point " + entryName);
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(entry), &info)) base_ = info.dli_fbase;
}

LoadedModule::~LoadedModule() {
  if (handle_) dlclose(handle_);
}

bool LoadedModule::Contains(const void *address) const {
  Dl_info info;
  return dladdr(address, &info) && info.dli_fbase == base_;
}

void *LoadedModule::Symbol(const char *name) const { return dlsym(handle_, name); }

bool LoadedModule::StillLoaded(const std::string &path) {
  void *again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!again) return false;
  dlclose(again);
  return true;
}

std::string FunctionName(const void *address) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_sname) return Hex((uint64_t)(uintptr_t)address);
  int status = 0;
  char *plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : info.dli_sname;
  std::free(plain);
  auto paren = name.find('(');
  return paren == std::string::npos ? name : name.substr(0, paren);
}

void Replay(SimBoard &hw, const std::vector<sim::TraceEntry> &trace,
            std::vector<std::string> &failures) {
  bool saved = hw.machine.tracing;
  hw.machine.tracing = false;
  unsigned mismatches = 0;
  for (auto &e : trace) {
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
  if (mismatches > 1)
    failures.push_back("handing the board to DXE: " + std::to_string(mismatches) + " reads differed in all");
  hw.machine.tracing = saved;
}

void ContinueFromPei(SimBoard &hw, sim::DxeCore &core, const Board &board, const PeiResult &pei,
                     std::vector<std::string> &replayFailures) {
  Replay(hw, pei.trace, replayFailures);
  for (auto &h : pei.guidHobs) core.Hobs().AddGuidHob(h.name, h.data);
  if (board.skipHob) core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid, {0, 0, 0, 0, 0, 0, 0, 0});
  hw.machine.unmappedAccesses = 0;
  hw.machine.trace.clear();
}

DxeOutcome RunDxeSteps(SimBoard &hw, sim::DxeCore &core, Producers &producers,
                       sim::DxeCore::ImageEntry boardInitDxe, sim::DxeCore::ImageEntry setupItemDxe,
                       const std::function<void(const char *step)> &beforeStep) {
  auto &m = hw.machine;
  auto step = [&](const char *note) {
    if (beforeStep) beforeStep(note);
    m.Note(note);
  };
  DxeOutcome out;
  step(kStepStartBoardInitDxe);
  out.interruptsBeforeStart[0] = m.interruptsEnabled;
  out.boardInitDxeStatus = core.StartImage("BoardInitDxe", boardInitDxe);
  out.interruptsAfterStart[0] = m.interruptsEnabled;
  step(kStepStartSetupItemDxe);
  out.interruptsBeforeStart[1] = m.interruptsEnabled;
  out.setupItemDxeStatus = core.StartImage("SetupItemDxe", setupItemDxe);
  out.interruptsAfterStart[1] = m.interruptsEnabled;
  producers.InstallAll(beforeStep);

  step(kStepLanConsumer);
  VOID *lan = nullptr;
  EFI_BOOT_SERVICES *bs = core.SystemTable()->BootServices;
  EFI_STATUS st = bs->LocateProtocol(const_cast<EFI_GUID *>(&gOnboardLanMacProtocolGuid), nullptr, &lan);
  if (!EFI_ERROR(st) && lan) {
    // The protocol record lies in the driver, which the host sees at its own address.
    auto *protocol = static_cast<ONBOARD_LAN_MAC_PROTOCOL *>(lan);
    out.lanProtocolFound = true;
    out.lanBuffer1.assign(10, 0xEE);
    out.lanList2.assign(sizeof(LAN_MAC_LIST), 0xEE);
    if (protocol->GetMacAddresses)
      out.lanStatus = sim::CallModule(m, protocol->GetMacAddresses, out.lanBuffer1.data(),
                                      reinterpret_cast<LAN_MAC_LIST *>(out.lanList2.data()));
  }

  step(kStepReadyToBoot);
  core.SignalReadyToBoot();
  step(kStepEnd);
  return out;
}

DxePhase::DxePhase(const Board &b, const PeiResult &pei, sim::VariableStore &variables,
                   const std::string &boardInitDxePath, const std::string &setupItemDxePath)
    : board(b),
      boardInitDxe(boardInitDxePath, "BoardInitDxeEntry"),
      setupItemDxe(setupItemDxePath, "SetupItemDxeEntry"),
      hw(board),
      core(hw.machine, variables),
      producers(core, board) {
  ContinueFromPei(hw, core, board, pei, replayFailures);
}

DxeOutcome DxePhase::Run() {
  return RunDxeSteps(hw, core, producers, boardInitDxe.entry, setupItemDxe.entry, beforeStep);
}

}  // namespace boot
