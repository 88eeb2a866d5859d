#include "sim/board/lock_registers.h"

#include <algorithm>
#include <map>

#include "gpio/sideband.h"
#include "host/hex.h"
#include "sim/board/dxe_phase.h"

namespace boot {

std::string LockRegister::Name() const {
  return "GPIO group " + host::Hex(group, 4) +
         (role == sim::GpioRegRole::CfgLock ? " configuration lock, pads " : " output lock, pads ") +
         std::to_string(32 * block) + "-" + std::to_string(32 * block + 31);
}

std::vector<LockRegister> LockRegisters(const sim::Pch &pch) {
  std::vector<LockRegister> out;
  for (uint32_t row = 0; row < pch.Layout().size(); row++) {
    uint32_t group = pch.GroupNumber(row);
    for (uint32_t block = 0; block < pch.BlockCount(group); block++)
      for (sim::GpioRegRole role : {sim::GpioRegRole::CfgLock, sim::GpioRegRole::OutputLock})
        out.push_back({role, group, block, pch.Address(role, group, block)});
  }
  return out;
}

bool IsSidebandStatusRead(const sim::TraceEntry &e) {
  return e.kind == sim::TraceKind::MmioRead && e.address == PCIE_ECAM_BASE + SB_STATUS_REG;
}

bool ShowsSidebandBusy(const sim::TraceEntry &e) { return IsSidebandStatusRead(e) && (e.value & SB_STATUS_BUSY); }

std::vector<SidebandWait> SidebandWaits(const sim::Trace &trace) {
  std::vector<SidebandWait> out;
  uint64_t busyRun = 0;
  for (size_t i = 0; i < trace.size(); i++) {
    const sim::TraceEntry &e = trace[i];
    if (!IsSidebandStatusRead(e)) continue;
    if (out.empty() || out.back().last + 1 != i) {
      out.push_back({i, i, e.t, e.tEnd, 0, false});
      busyRun = 0;
    }
    SidebandWait &w = out.back();
    w.last = i;
    w.tEnd = e.tEnd;
    w.reads += e.count;
    busyRun = ShowsSidebandBusy(e) ? busyRun + e.count : 0;
    w.timedOut |= busyRun == SB_POLL_LIMIT;
  }
  return out;
}

LockHistory FollowLocks(SimBoard &board, const sim::Trace &trace) {
  LockHistory h;
  sim::Pch *pch = board.pch;
  if (pch) h.registers = LockRegisters(*pch);
  auto value = [&](const LockRegister &r) { return (uint64_t)pch->GroupReg(r.role, r.group, r.block); };
  std::map<uint64_t, size_t> byAddress;
  for (size_t k = 0; k < h.registers.size(); k++) {
    h.before.push_back(value(h.registers[k]));
    byAddress[h.registers[k].address] = k;
  }
  h.touched.assign(h.registers.size(), false);
  h.busyBefore = pch && pch->bridge.busy();
  std::vector<uint64_t> now = h.before;
  bool busy = h.busyBefore;
  unsigned starts = pch ? pch->bridge.starts : 0;
  auto touch = [&](uint64_t address) {
    auto it = byAddress.find(address & ~3ull);
    if (it != byAddress.end()) h.touched[it->second] = true;
  };
  Replay(board, trace, h.replayFailures, [&](size_t i) {
    if (!pch) return;
    const sim::TraceEntry &e = trace[i];
    if (e.kind == sim::TraceKind::MmioRead) touch(e.address);
    // A message started: the register its address names, whether it ever completes.
    if (pch->bridge.starts != starts) {
      starts = pch->bridge.starts;
      uint64_t to = board.Peek(sim::TraceKind::MmioRead, PCIE_ECAM_BASE + SB_ADDRESS_REG, 4);
      touch(sim::Pch::PRIVATE_CFG_BASE | (to >> SB_ADDRESS_PORT_SHIFT) << 16 | (to & SB_ADDRESS_OFFSET_LOW_MASK));
    }
    for (size_t k = 0; k < h.registers.size(); k++) {
      uint64_t v = value(h.registers[k]);
      if (v == now[k]) continue;
      now[k] = v;
      h.changes.push_back({i, e.tEnd, (int)k, v});
    }
    if (pch->bridge.busy() != busy) {
      busy = !busy;
      h.changes.push_back({i, e.tEnd, -1, busy ? 1u : 0u});
    }
  });
  return h;
}

}  // namespace boot
