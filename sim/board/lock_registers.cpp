/*
 * Finds the waits for the sideband bridge in a trace. SidebandWaits goes through it once,
 * extending the latest wait while status reads are adjacent, and a wait once marked as timed out
 * stays so.
 */
#include "sim/board/lock_registers.h"

#include "gpio/sideband.h"

namespace boot {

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
    // Any other entry in between ends a wait: reads at 4, 5 and 9 give waits 4-5 and 9-9.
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

}  // namespace boot
