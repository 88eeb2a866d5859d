/*
 * Turns a board description into devices on one simulated machine, and turns register addresses
 * and a finished PEI phase back into readable results. The constructor attaches the PCH, the root
 * port path and the LAN controllers, then applies faults last, because they alter devices that
 * must already exist. Tracing is off meanwhile, so the trace holds nothing of the construction.
 * RegisterMeaning builds a board of its own to ask which device claims an address, while
 * RegisterName works from the address alone. CollectPeiResult must come after the phase has run,
 * since it moves the trace out of the machine.
 */
#include "sim/board/sim_board.h"

#include <cstdio>

#include "board/pci_address.h"
#include "board/setup_config.h"

namespace boot {

namespace {
constexpr uint64_t kEcamBase = PCIE_ECAM_BASE;
constexpr uint64_t kPrivateCfgBase = sim::Pch::PRIVATE_CFG_BASE;
}  // namespace

SimBoard::SimBoard(const Board &b)
    : pci(machine.Add<sim::PciExpressWindow>(machine)),
      superIo(machine.Add<sim::SuperIo>(machine)),
      pmTimer(machine.Add<sim::PmTimer>(machine)) {
  machine.tracing = false;
  for (auto &[reg, value] : b.superIo) superIo.Reg(8, reg) = value;
  pmTimer.advancePerRead = b.pmTicksPerRead;
  pmTimer.count = 0x123456;
  BuildPch(b);
  BuildRootPort(b);
  BuildLan(b);
  ApplyFaults(b.faults);
  machine.tracing = true;
}

void SimBoard::ApplyFaults(const DeviceFaults &f) {
  auto &bridge = pch->bridge;
  switch (f.sideband) {
    case SidebandFault::None: break;
    case SidebandFault::Absent: bridge.present = false; break;
    case SidebandFault::Busy: bridge.BusyFor(sim::SidebandBridge::kForever); break;
    case SidebandFault::BusyAfterStart: bridge.busyAfterStart = sim::SidebandBridge::kForever; break;
    // The statuses run 1, 2, 3, 1 and so on: i = 4 gives 1 + 4 % 3 = 2. Status 0 is not among
    // them.
    case SidebandFault::ErrorCompletion:
      // Every message the boot sends fails, with each error status in turn.
      for (int i = 0; i < 64; i++) bridge.QueueCompletion((uint8_t)(1 + i % 3));
      break;
  }
  // Stuck replaces the advance the constructor took from the board, so this has to run after that
  // assignment.
  if (f.pmTimer == PmTimerFault::Stuck) pmTimer.advancePerRead = 0;
  if (f.pmTimer == PmTimerFault::Absent) pmTimer.absent = true;
  pch->privateCfgHidden = f.gpioRegistersAllOnes;
  for (auto *c : lan) c->registersAllOnes = f.lanRegistersAllOnes;
}

sim::VariableStore BoardVariables(const Board &board) {
  sim::VariableStore variables;
  if (board.setup) variables.Set(u"Setup", gSetupVariableGuid, board.setup->attributes, board.setup->data);
  return variables;
}

// 0xFFFF is what a configuration read returns where no function answers, so it is sorted out
// before the ID is tried against the two series.
sim::PchPart PchPartFor(uint16_t lpcDeviceId) {
  if (lpcDeviceId == 0xFFFF) return sim::PchPart::Absent;
  if (IsHSeries(lpcDeviceId)) return sim::PchPart::H;
  if (IsLpSeries(lpcDeviceId)) return sim::PchPart::LP;
  return sim::PchPart::Unrecognised;
}

void SimBoard::BuildPch(const Board &b) {
  sim::PchPart part = PchPartFor(b.lpcDeviceId);
  pch = &machine.Add<sim::Pch>(machine, pci, part);
  if (part != sim::PchPart::Absent) pch->SetDeviceId(b.lpcDeviceId);
  for (auto &[n, pad] : b.pads) {
    pch->SetOwner(kStrapGroup, n, pad.owner);
    pch->SetPinLevel(kStrapGroup, n, pad.input != 0);
    pch->SetCfgLock(kStrapGroup, n, pad.cfgLock);
    pch->SetOutputLock(kStrapGroup, n, pad.outputLock);
  }
}

// Builds the path from the port downwards and stops where the state says: Empty leaves the port
// alone, BridgeOnly the port and the bridge, and a state that passes all three returns gets the
// device too.
void SimBoard::BuildRootPort(const Board &b) {
  if (b.rootPort.state == RootPortState::Absent) return;
  auto &port = pci.Attach<sim::PciBridge>(0x1C, 6, 0x8086, 0x43BE);
  if (b.rootPort.buses) {
    auto [sec, sub] = *b.rootPort.buses;
    // Register 0x18 holds the primary, secondary and subordinate bus from the low byte up. With
    // sec 0x22 and sub 0x23 the port gets 0x00232200: primary 0, buses 0x22 to 0x23 behind it.
    port.Set(0x18, 4, (uint32_t)sub << 16 | (uint32_t)sec << 8);
  }
  if (b.rootPort.state == RootPortState::Empty) return;
  // A switch's upstream port two levels above the device.
  auto &bridge = pci.AttachBelow<sim::PciBridge>(port, 0, 0, 0x10B5, 0x8608);
  if (b.rootPort.buses) {
    auto [sec, sub] = *b.rootPort.buses;
    // The bridge sits on the port's secondary bus and has the last bus of the range behind it:
    // with sec 0x22 and sub 0x23 it gets 0x00232322.
    bridge.Set(0x18, 4, (uint32_t)sub << 16 | (uint32_t)sub << 8 | sec);
  }
  if (b.rootPort.state == RootPortState::BridgeOnly) return;
  pci.AttachBelow<sim::PciFunction>(bridge, 0, 0, b.rootPort.deviceVendor, b.rootPort.deviceId);
}

void SimBoard::BuildLan(const Board &b) {
  // The address packs the device above three function bits: 0x00FE gives device 0x1F, function 6.
  // A bus number in the upper byte is dropped here.
  auto dev = [](uint16_t a) { return (uint8_t)((a >> 3) & 0x1F); };
  auto fn = [](uint16_t a) { return (uint8_t)(a & 7); };
  if (b.lan1) {
    auto &c = pci.Attach<sim::EthernetController>(dev(b.lan1Address), fn(b.lan1Address), machine,
                                                  b.lan1->deviceId, b.lan1->mac, b.lan1->bar0);
    c.Set(4, 1, b.lan1->command);
    lan.push_back(&c);
  }
  // The second controller's bridge is numbered by earlier firmware.
  auto &bridge = pci.Attach<sim::PciBridge>(dev(b.lan2Bridge), fn(b.lan2Bridge), 0x8086, 0x43B8);
  bridge.Set(0x18, 4, (uint32_t)b.lan2Bus << 16 | (uint32_t)b.lan2Bus << 8);
  if (b.lan2) {
    auto &c = pci.AttachBelow<sim::EthernetController>(bridge, 0, 0, machine, b.lan2->deviceId,
                                                       b.lan2->mac, b.lan2->bar0);
    c.Set(4, 1, b.lan2->command);
    lan.push_back(&c);
  }
}

// A write kind is turned into the matching read, so an entry of the trace can be passed as it
// stands, whichever way the access went.
uint64_t SimBoard::Peek(sim::TraceKind kind, uint64_t address, unsigned width) {
  bool io = kind == sim::TraceKind::IoRead || kind == sim::TraceKind::IoWrite;
  return machine.Peek(io ? sim::TraceKind::IoRead : sim::TraceKind::MmioRead, address, width);
}

std::string RegisterMeaning(sim::TraceKind kind, uint64_t address, const Board &b) {
  SimBoard hw(b);
  auto reg = hw.machine.Describe(kind, address);
  // The bridge below the root port answers only once the firmware numbers the path.
  const uint64_t bridge = PCIE_ECAM_BASE + ((uint64_t)PciAddress16(0x22, 0, 0) << 12);
  // Reached only when no device claimed the address. The 0x1000 bytes tested are one function's
  // share of the ECAM window.
  if (!reg && address >= bridge && address < bridge + 0x1000)
    reg = sim::MakeRegisterRef("PCI 22:00.0", sim::PciType1Registers(), address - bridge);
  if (!reg) return "";
  std::string name = reg->layout->name;
  if (reg->byteOffset) name += " +" + std::to_string(reg->byteOffset);
  // What the board has at each place, where it names it.
  const std::string strapGroup = "GPIO group " + Hex(kStrapGroup, 4) + " pad ";
  if (reg->device == strapGroup + std::to_string(kPeiStrapPad)) return "PEI strap pad " + name;
  if (reg->device == strapGroup + std::to_string(kDxeStrapPad)) return "DXE strap pad " + name;
  // Names not starting with "PCI " are finished here, so the subtraction below sees only addresses
  // of PCI functions.
  if (reg->device.rfind("PCI ", 0) != 0) return reg->device + " " + name;
  // Each function has 4 KiB, so the shift leaves bus, device and function: offset 0xE6018 gives
  // 0xE6, which is 00:1C.6.
  const uint64_t function = (address - PCIE_ECAM_BASE) >> 12;
  auto is = [&](uint16_t a) { return function == a; };
  if (is(PciAddress16(0, 0x1F, 0))) return "LPC " + name;
  if (is(PciAddress16(0, 0x1C, 6))) return "root port 00:1C.6 " + name;
  if (is(PciAddress16(0x22, 0, 0))) return "bridge 22:00.0 " + name;
  if (b.lan1 && is(b.lan1Address)) return "first LAN controller " + name;
  if (b.lan2 && is(PciAddress16(b.lan2Bus, 0, 0))) return "second LAN controller " + name;
  return name;
}

std::string RegisterName(sim::TraceKind kind, uint64_t address) {
  char buf[64];
  if (kind == sim::TraceKind::IoRead || kind == sim::TraceKind::IoWrite) {
    std::snprintf(buf, sizeof buf, "port 0x%04llX", (unsigned long long)address);
  } else if (address >= kEcamBase && address < kEcamBase + 0x10000000) {
    uint64_t off = address - kEcamBase;
    std::snprintf(buf, sizeof buf, "PCI %02X:%02X.%X +0x%02X", (unsigned)(off >> 20) & 0xFF,
                  (unsigned)(off >> 15) & 0x1F, (unsigned)(off >> 12) & 7, (unsigned)off & 0xFFF);
  } else if (address >= kPrivateCfgBase && address < kPrivateCfgBase + 0x1000000) {
    // The port and offset come from the address itself, without subtracting the base, so this
    // relies on the base having its low 24 bits clear.
    std::snprintf(buf, sizeof buf, "PCR port 0x%02X +0x%04X", (unsigned)(address >> 16) & 0xFF,
                  (unsigned)address & 0xFFFF);
  } else {
    std::snprintf(buf, sizeof buf, "mem 0x%08llX", (unsigned long long)address);
  }
  return buf;
}

void CollectPeiResult(PeiResult &r, const Board &board, SimBoard &hw, sim::PeiCore &core) {
  for (auto &[reg, v] : board.superIo) r.superIoAfter[reg] = hw.superIo.Reg(8, reg);
  auto *p = static_cast<uint8_t *>(core.Hobs().Head());
  while (true) {
    auto *hdr = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(p);
    // A length below the 8-byte header ends the walk too: a length of 0 would otherwise keep p in
    // place for good.
    if (hdr->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || hdr->HobLength < 8) break;
    if (hdr->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hdr->HobLength >= 24) {
      auto *g = reinterpret_cast<EFI_HOB_GUID_TYPE *>(p);
      // The data starts after the 8-byte header and the 16-byte GUID, so a HOB of 40 bytes yields
      // 16.
      r.guidHobs.push_back({g->Name, std::vector<uint8_t>(p + 24, p + hdr->HobLength)});
    }
    p += hdr->HobLength;
  }
  r.unexpectedCalls = core.unexpectedCalls;
  r.unmappedAccesses = hw.machine.unmappedAccesses;
  r.poolBytes = core.poolBytes;
  r.trace = std::move(hw.machine.trace);
  // Set after the move, which would overwrite an end time stored earlier.
  r.trace.tEnd = hw.machine.clock.Now();
}

}  // namespace boot
