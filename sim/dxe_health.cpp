#include "sim/dxe_health.h"

namespace sim {

DxeHealth DxeHealth::Of(const DxeCore &core) {
  DxeHealth h;
  h.callbacksIntoUnloadedImages = core.callbacksIntoUnloadedImages;
  h.unexpectedCalls = core.unexpectedCalls;
  h.badFrees = core.badFrees;
  h.outstandingPool = core.OutstandingPool();
  h.openEvents = core.OpenEvents();
  h.tableWrites = core.machine().tableWrites;
  h.damagedTables = core.DamagedTables();
  return h;
}

std::vector<std::string> DxeHealthFindings(const DxeHealth &h, const DxeExpected &x) {
  using std::to_string;
  std::vector<std::string> f;
  if (h.callbacksIntoUnloadedImages)
    f.push_back(to_string(h.callbacksIntoUnloadedImages) + " notifications pointed into an unloaded driver");
  if (h.unexpectedCalls)
    f.push_back(to_string(h.unexpectedCalls) + " calls of services or members the drivers must not use");
  for (unsigned i = 0; i < h.lanReadsWithoutDecoding; i++)
    f.push_back("a LAN controller's registers were read while its memory decoding was off");
  if (h.badFrees) f.push_back(to_string(h.badFrees) + " frees of memory the pool never handed out");
  if (h.tableWrites) f.push_back(to_string(h.tableWrites) + " writes of module code into the core's tables");
  for (auto &d : h.damagedTables) f.push_back("module code changed " + d);
  if (x.pool && h.outstandingPool != *x.pool)
    f.push_back(*x.pool == 0 ? to_string(h.outstandingPool) + " pool allocations never freed"
                             : to_string(h.outstandingPool) + " pool allocations left, expected " +
                                   to_string(*x.pool));
  if (h.unmappedAccesses)
    f.push_back("DXE: " + to_string(h.unmappedAccesses) + " accesses to addresses no device answers");
  if (x.interruptsEnabled && h.interruptsEnabled != *x.interruptsEnabled)
    f.push_back(h.interruptsEnabled ? "interrupts left enabled after the DXE drivers started"
                                    : "interrupts left disabled after the DXE drivers started");
  if (x.startsKeepInterrupts && h.startsChangingInterrupts)
    f.push_back(to_string(h.startsChangingInterrupts) + " driver starts changed the interrupt flag");
  if (x.openEvents && h.openEvents != *x.openEvents)
    f.push_back(to_string(h.openEvents) + " events open, expected " + to_string(*x.openEvents));
  return f;
}

}  // namespace sim
