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

boot::SmbiosRecord *Nth(boot::Board &b, uint8_t type, unsigned instance) {
  for (auto &r : b.smbios)
    if (r.type == type && --instance == 0) return &r;
  return nullptr;
}

void Erase(boot::Board &b, uint16_t handle) {
  for (auto it = b.smbios.begin(); it != b.smbios.end(); ++it)
    if (it->handle == handle) {
      b.smbios.erase(it);
      return;
    }
}

}  // namespace

std::vector<SweepBoard> SweepBoards() {
  std::vector<SweepBoard> c;
  // Boards that take the drivers down a path of their own get every call
  // failing in turn; those that differ from another board only in a value the
  // drivers pass on, or in the PEI phase, boot clean on both back-ends.
  auto add = [&](const std::string &name, boot::Board b, bool sweep = true) {
    b.name = name;
    boot::ValidateBoard(b);
    c.push_back({name, std::move(b), sweep});
  };
  auto clean = [&](const std::string &name, boot::Board b) { add(name, std::move(b), false); };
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
    b = Variant(1);
    b.producers.setupItem = false;
    clean("no Setup-item producer", b);
  }
  // Pad locks: which ones BoardInitPei lifts, and with what messages.
  {
    boot::Board b = Variant(1);
    b.pads[0].cfgLock = true;
    clean("PEI strap pad's configuration locked alone: ten messages, each for pad 0", b);
    b.faults.sideband = boot::SidebandFault::ErrorCompletion;
    clean("PEI strap pad's configuration locked, every message failing", b);
    b = Variant(1);
    b.pads[5].cfgLock = true;
    clean("pad 5 configuration locked alone: no enable update touches it, no message", b);
    b = Variant(1);
    b.pads[0].outputLock = b.pads[5].outputLock = true;
    clean("output locks alone: the strap record leaves the output state, no message", b);
    b = Variant(0);
    b.pads[0].cfgLock = b.pads[5].cfgLock = b.pads[5].outputLock = true;
    clean("pads 0 and 5 locked, strap low: ten messages, the enables for both pads", b);
    b = Variant(1);
    b.pads[1].cfgLock = b.pads[1].outputLock = true;
    clean("DXE strap pad locked: read as it stands", b);
  }
  // Every owner of both strap pads.
  for (unsigned owner : {1u, 2u, 3u}) {
    boot::Board b = Variant(1);
    b.pads[0].owner = owner;
    clean("PEI strap pad owned by agent " + std::to_string(owner), b);
    if (owner == 2) continue;  // above, with the whole sweep
    b = Variant(1);
    b.pads[1].owner = owner;
    clean("DXE strap pad owned by agent " + std::to_string(owner), b);
  }
  // PCH device IDs: the series is the ID's upper bits; any other ID counts as H.
  for (uint16_t id : {(uint16_t)(boot::kLpcDeviceIdH | 0x1F), (uint16_t)(boot::kLpcDeviceIdLp | 0x05),
                      (uint16_t)0x1234}) {
    boot::Board b = Variant(1);
    b.lpcDeviceId = id;
    clean("PCH LPC device ID " + boot::Hex(id, 4), b);
  }
  // Setup sizes and attributes.
  {
    boot::Board b = Variant(0);
    b.setup->data.resize(SETUP_CONFIG_SIZE - 1);
    clean("Setup variable one byte short", b);
    b = Variant(0);
    b.setup->data.resize(1);
    clean("Setup variable of one byte", b);
    for (uint32_t attributes : {3u, 6u, 0x47u}) {
      b = Variant(0);
      b.setup->attributes = attributes;
      clean("Setup variable with attributes " + boot::Hex(attributes), b);
    }
    b = Variant(0);
    b.setup->data[SETUP_SWAP_OPTION_A] = 0;
    b.setup->data[SETUP_SWAP_OPTION_B] = 3;
    b.setup->data[SETUP_ROOT_PORT_DEVICE_OPTION] = 5;
    clean("Setup options with nothing to exchange", b);
  }
  // SMBIOS tables with records missing, repeated or odd.
  {
    boot::Board b = Variant(1);
    b.smbios.clear();
    clean("SMBIOS table empty", b);
    b = Variant(1);
    Erase(b, Nth(b, 1, 1)->handle);
    clean("no SMBIOS system record, strap high", b);
    b = Variant(1);
    {
      boot::SmbiosRecord second = *Nth(b, 1, 1);
      second.handle = 0x0003;
      b.smbios.push_back(second);
      Nth(b, 2, 1)->strings[1] = "RQ40MT-7HX";
    }
    add("two system records, baseboard name longer than the model's", b);
    b = Variant(1);
    Nth(b, 1, 1)->fields[1] = 0;
    Nth(b, 2, 1)->fields[1] = 9;
    clean("product string numbers 0 and past the strings", b);
    b = Variant(1);
    {
      boot::SmbiosRecord *sys = Nth(b, 1, 1);
      sys->strings = {"Board Maker", "1.0", "RQ40MT-7H", "SN-0001", "SKU-1", "Desktop"};
      sys->fields[1] = 3;
      Nth(b, 2, 1)->strings[1] = "rq40mt-7h";
    }
    clean("product string third in its set, baseboard name in lower case", b);
    b = Variant(1);
    for (uint16_t h : {0x0400, 0x0401, 0x0402, 0x0403}) Erase(b, h);
    clean("no onboard-device records, strap high", b);
    b = Variant(1);
    Erase(b, 0x0402);
    Erase(b, 0x0802);
    add("strap high: record H + 2 and the third port record missing", b);
    b = Variant(0);
    Erase(b, 0x0403);
    add("strap low: three onboard-device records, no fourth", b);
  }
  // LAN controller models and bus layouts.
  for (uint16_t first : {0x15F2, 0x15F3}) {
    boot::Board b = Variant(0);
    b.lan1->deviceId = first;
    b.lan2->deviceId = first == 0x15F2 ? 0x0D4C : 0x15F2;
    clean("LAN controllers " + boot::Hex(first, 4) + " and " + boot::Hex(b.lan2->deviceId, 4), b);
  }
  {
    boot::Board b = Variant(0);
    b.lan2->deviceId = 0x1533;
    b.lan1->command = 0x07;
    clean("second LAN controller of another model, first one decoding before the boot", b);
    b = Variant(0);
    b.lan1Address = boot::PciAddress16(0, 0x19, 2);
    b.lan2Bridge = boot::PciAddress16(0, 0x1D, 3);
    b.lan2Bus = 0x40;
    b.pcd484 = 0xABCD0000u | b.lan1Address;
    clean("LAN controllers elsewhere, token 484 with high bits set", b);
    b = Variant(0);
    b.pcd484 = boot::PciAddress16(0, 0x14, 0);
    clean("token 484 naming an empty slot", b);
    b = Variant(0);
    b.lan2.reset();
    clean("second LAN controller absent, its bridge numbered", b);
  }
  // Root-port layouts.
  {
    boot::Board b = Variant(0);
    b.rootPort.state = boot::RootPortState::Empty;
    clean("root port with nothing below it", b);
    b = Variant(0);
    b.rootPort.state = boot::RootPortState::Empty;
    b.rootPort.buses = {{0x30, 0x30}};
    clean("root port numbered, no bus below its secondary", b);
    b = Variant(0);
    b.rootPort.buses = {{0x30, 0x31}};
    clean("device behind the root port, path numbered before the boot", b);
    b = Variant(0);
    b.rootPort.state = boot::RootPortState::BridgeOnly;
    clean("root port and bridge, no device, path not numbered", b);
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
