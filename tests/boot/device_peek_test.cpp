// What a debugger does to the board's registers: a peek gives what a read
// would and changes nothing (no busy read spent, no timer tick, no read
// counted, no trace entry); its write reaches the device, traced as the
// debugger's; the access observer sees the guest's accesses, not the
// debugger's.
#include <gtest/gtest.h>

#include <functional>

#include "include/board/pci_address.h"
#include "sim/board/board.h"
#include "sim/board/sim_board.h"

namespace {

using sim::TraceKind;

uint64_t Cfg(uint8_t dev, uint8_t fn, uint16_t offset) {
  return PCIE_ECAM_BASE + ((uint64_t)boot::PciAddress16(0, dev, fn) << 12) + offset;
}

TEST(DevicePeek, APeekIsWhatAReadGivesAndChangesNothing) {
  struct Case {
    const char *name;
    TraceKind kind;
    std::function<uint64_t(boot::SimBoard &)> address;
    unsigned width;
    std::function<void(boot::SimBoard &)> setup;
    // The device's own record of its reads.
    std::function<std::vector<uint64_t>(boot::SimBoard &)> counters;
  } cases[] = {
      {"PM timer", TraceKind::IoRead, [](auto &) { return sim::PmTimer::kPort; }, 4,
       [](auto &hw) { hw.pmTimer.count = 0x123; },
       [](auto &hw) { return std::vector<uint64_t>{hw.pmTimer.reads, hw.pmTimer.count}; }},
      {"PM timer, upper byte lanes", TraceKind::IoRead, [](auto &) { return sim::PmTimer::kPort + 2; }, 1,
       [](auto &hw) { hw.pmTimer.count = 0xABCDEF; },
       [](auto &hw) { return std::vector<uint64_t>{hw.pmTimer.reads, hw.pmTimer.count}; }},
      {"sideband status while busy", TraceKind::MmioRead,
       [](auto &) { return Cfg(0x1F, 1, sim::SidebandBridge::SB_STATUS_REG); }, 2,
       [](auto &hw) { hw.pch->bridge.BusyFor(2); },
       [](auto &hw) { return std::vector<uint64_t>{hw.pch->bridge.statusReads, hw.pch->bridge.busy()}; }},
      {"sideband bridge, a word over the status", TraceKind::MmioRead,
       [](auto &) { return Cfg(0x1F, 1, sim::SidebandBridge::SB_STATUS_REG - 2); }, 4,
       [](auto &hw) { hw.pch->bridge.BusyFor(1); },
       [](auto &hw) { return std::vector<uint64_t>{hw.pch->bridge.statusReads, hw.pch->bridge.busy()}; }},
      {"strap pad DW0 with its input", TraceKind::MmioRead,
       [](auto &hw) { return hw.pch->Address(sim::GpioRegRole::PadDw0, boot::kStrapGroup, 0); }, 4,
       [](auto &hw) { hw.pch->SetPinLevel(boot::kStrapGroup, 0, true); },
       [](auto &hw) { return std::vector<uint64_t>{hw.pch->strayAccesses}; }},
      {"pad DW0 at the wrong width", TraceKind::MmioRead,
       [](auto &hw) { return hw.pch->Address(sim::GpioRegRole::PadDw0, boot::kStrapGroup, 0); }, 2, [](auto &) {},
       [](auto &hw) { return std::vector<uint64_t>{hw.pch->strayAccesses}; }},
      {"LPC device ID", TraceKind::MmioRead, [](auto &) { return Cfg(0x1F, 0, 2); }, 2, [](auto &) {},
       [](auto &) { return std::vector<uint64_t>{}; }},
      {"LAN registers before the driver decodes them", TraceKind::MmioRead,
       [](auto &) { return (uint64_t)boot::DefaultBoard().lan1->bar0; }, 4, [](auto &) {},
       [](auto &hw) {
         return std::vector<uint64_t>{hw.lan[0]->readsWithoutDecoding, hw.lan[0]->commandAtRegisterReads.size()};
       }},
      {"Super I/O index port", TraceKind::IoRead, [](auto &) { return 0x2E; }, 1, [](auto &) {},
       [](auto &) { return std::vector<uint64_t>{}; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot::SimBoard hw(boot::DefaultBoard());
    c.setup(hw);
    unsigned touched = 0;
    hw.pch->onAccess = [&] { touched++; };
    uint64_t address = c.address(hw);
    size_t traced = hw.machine.trace.size();
    uint64_t accesses = hw.machine.accessCount;
    auto before = c.counters(hw);
    uint64_t first = hw.machine.Peek(c.kind, address, c.width);
    uint64_t second = hw.machine.Peek(c.kind, address, c.width);
    EXPECT_EQ(first, second);
    EXPECT_EQ(c.counters(hw), before);
    EXPECT_EQ(touched, 0u);
    EXPECT_EQ(hw.machine.trace.size(), traced);
    EXPECT_EQ(hw.machine.accessCount, accesses);
    // The read that follows gives what the peeks showed.
    uint64_t read = c.kind == TraceKind::IoRead ? hw.machine.IoRead((uint16_t)address, c.width)
                                                : hw.machine.MmioRead(address, c.width);
    EXPECT_EQ(read, first);
    EXPECT_EQ(hw.machine.accessCount, accesses + 1);
  }
}

struct SeenAccess {
  TraceKind kind;
  uint64_t address;
  unsigned width;
  uint64_t value;
  bool operator==(const SeenAccess &) const = default;
};

struct Recorder : sim::Machine::AccessObserver {
  std::vector<SeenAccess> seen;
  void Accessed(TraceKind kind, uint64_t address, unsigned width, uint64_t value) override {
    seen.push_back({kind, address, width, value});
  }
};

TEST(DevicePeek, ADebuggerWriteReachesTheDeviceTracedAsTheDebuggers) {
  boot::SimBoard hw(boot::DefaultBoard());
  Recorder recorder;
  hw.machine.accessObserver = &recorder;
  uint64_t dw0 = hw.pch->Address(sim::GpioRegRole::PadDw0, boot::kStrapGroup, 0);
  hw.machine.traceOrigin = 0xFFF00345;
  hw.machine.MmioWrite(dw0, 4, 0x40000100);
  hw.machine.DebuggerWrite(TraceKind::MmioWrite, dw0, 4, 0x40000300);
  hw.machine.DebuggerWrite(TraceKind::IoWrite, 0x80, 1, 0x5A);
  hw.machine.IoRead(0x2E, 1);
  EXPECT_EQ(hw.pch->PadDw(boot::kStrapGroup, 0, 0) & ~sim::Pch::PAD_DW0_RX_STATE, 0x40000300u);
  ASSERT_GE(hw.machine.trace.size(), 4u);
  auto last = hw.machine.trace.end() - 4;
  EXPECT_EQ(last[0].origin, 0xFFF00345u);
  EXPECT_EQ(last[1].origin, sim::Machine::kDebuggerOrigin);
  EXPECT_EQ(last[1].value, 0x40000300u);
  EXPECT_EQ(last[2].origin, sim::Machine::kDebuggerOrigin);
  EXPECT_EQ(last[2].kind, TraceKind::IoWrite);
  // The guest's origin is back for what comes after.
  EXPECT_EQ(last[3].origin, 0xFFF00345u);
  EXPECT_EQ(recorder.seen, (std::vector<SeenAccess>{{TraceKind::MmioWrite, dw0, 4, 0x40000100},
                                                    {TraceKind::IoRead, 0x2E, 1, 0xFF}}));
}

}  // namespace
