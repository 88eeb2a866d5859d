// The boards of the whole-boot fault sweep: the healthy board in both variants
// and boards whose devices, firmware tables or platform misbehave.
#include "board/setup_config.h"
#include "tests/reliability/boot_sweep.h"

namespace sweep {

namespace {

boot::Board Variant(unsigned v) {
  boot::Board b = boot::DefaultBoard();
  for (unsigned pad : {0u, 1u}) b.pads[pad].input = v;
  return b;
}

}  // namespace

std::vector<SweepBoard> SweepBoards() {
  std::vector<SweepBoard> c;
  auto add = [&](const char *name, boot::Board b, bool sweep = true) {
    b.name = name;
    c.push_back({name, std::move(b), sweep});
  };
  add("healthy, RQ40MT-7H", Variant(0));
  add("healthy, RQ40LV-2", Variant(1));
  {
    boot::Board b = Variant(1);
    b.pads[0].cfgLock = b.pads[5].cfgLock = b.pads[0].outputLock = true;
    b.faults.sideband = boot::SidebandFault::ErrorCompletion;
    add("strap pads locked, every sideband message completing with an error", b);
    b.faults.sideband = boot::SidebandFault::Absent;
    add("strap pads locked, sideband bridge absent", b);
    b.faults.sideband = boot::SidebandFault::None;
    add("strap pads locked, sideband healthy", b);
  }
  for (auto fault : {boot::SidebandFault::Busy, boot::SidebandFault::BusyAfterStart}) {
    boot::Board b = Variant(1);
    b.faults.sideband = fault;
    add(fault == boot::SidebandFault::Busy ? "sideband bridge busy forever, no lock set"
                                           : "sideband bridge never completing, no lock set",
        b);
  }
  {
    boot::Board b = Variant(1);
    b.lpcDeviceId = 0xFFFF;
    add("PCH LPC controller absent", b);
    b = Variant(1);
    b.lpcDeviceId = boot::kLpcDeviceIdLp;
    add("LP-series PCH: no strap pads", b);
    b = Variant(1);
    b.pads[1].owner = 2;
    add("DXE strap pad owned by another agent", b);
    b = Variant(1);
    b.faults.gpioRegistersAllOnes = true;
    add("GPIO registers all ones", b);
  }
  {
    boot::Board b = Variant(0);
    b.lan1.reset();
    b.lan2.reset();
    add("LAN controllers absent", b);
    b = Variant(0);
    b.faults.lanRegistersAllOnes = true;
    add("LAN registers all ones", b);
    b = Variant(0);
    b.lan1->deviceId = 0x1533;
    add("first LAN controller of another model", b);
  }
  {
    boot::Board b = Variant(0);
    b.rootPort.state = boot::RootPortState::Absent;
    add("root port absent", b);
    b = Variant(0);
    b.rootPort.state = boot::RootPortState::BridgeOnly;
    b.rootPort.buses = {{0x30, 0x31}};
    add("root port numbered, nothing behind its bridge", b);
  }
  {
    boot::Board b = Variant(0);
    b.setup.reset();
    add("no Setup variable", b);
    b = Variant(0);
    b.setup->data.resize(0x1000);
    add("Setup variable shorter than the record", b);
    b = Variant(0);
    b.setup->data.resize(SETUP_CONFIG_SIZE + 16);
    add("Setup variable longer than the record", b);
  }
  {
    boot::Board b = Variant(1);
    b.producers = {false, false, false, false, false};
    add("no platform producers", b);
  }
  {
    boot::Board b = Variant(0);
    b.faults.pmTimer = boot::PmTimerFault::Stuck;
    add("PM timer stuck", b, false);
    b.faults.pmTimer = boot::PmTimerFault::Absent;
    add("PM timer absent", b, false);
  }
  {
    boot::Board b = Variant(0);
    b.skipHob = true;
    add("start-up wait skipped", b);
    add("interrupts disabled before DXE", Variant(0));
    c.back().interruptsOn = false;
    add("flags protocol without a record", Variant(0));
    c.back().flagsRecordNull = true;
  }
  return c;
}

}  // namespace sweep
