// The LAN MAC protocol's Get over any pair of configuration values and any
// controllers: functions anywhere on bus 0 or below a bridge with any bus
// numbers, any vendor and device ID, BAR0 anywhere below 4 GiB with any flag
// bits, any command byte and register contents, registers that read all ones,
// the configuration database present or not. Each list gets the address that
// the named function's registers hold when it is a supported controller and
// nothing otherwise; the caller's bytes around the lists stay as they were;
// every register read happens with memory decoding on; each controller ends
// with its configuration as found; nothing but command bytes is written.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "board/guids.h"
#include "board/onboard_lan_mac.h"
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "fuzz/hob_input.h"
#include "sim/dxe_core.h"
#include "sim/ethernet.h"
#include "sim/pcd.h"
#include "sim/pci.h"
#include "tests/support/module_state.h"

namespace {

constexpr uint8_t kCanary = 0xEE;
constexpr uint64_t kEcamBase = 0xE0000000;

bool Supported(uint32_t id) { return id == 0x0D4C8086 || id == 0x15F28086 || id == 0x15F38086; }

uint16_t DeviceId(FuzzInput &in) {
  static const uint16_t kIds[] = {0x0D4C, 0x15F2, 0x15F3};
  uint8_t pick = in.Byte();
  return pick < 0xC0 ? kIds[pick % 3] : in.Word();
}

sim::EthernetController &AddController(FuzzInput &in, sim::Machine &machine,
                                       sim::PciExpressWindow &pci, sim::PciFunction *below,
                                       uint8_t device, uint8_t function, uint32_t barLow) {
  uint16_t id = DeviceId(in);
  uint16_t vendor = in.Byte() < 0xF0 ? sim::EthernetController::kIntelVendor : in.Word();
  std::array<uint8_t, 6> mac;
  in.Fill(mac.data(), mac.size());
  // BAR0 in its own 768 MiB of the space below the PCI window.
  uint32_t bar = barLow + (in.Word() % 0x1800) * sim::EthernetController::kBarSize;
  auto &c = below ? pci.AttachBelow<sim::EthernetController>(*below, device, function, machine, id,
                                                             mac, bar, vendor)
                  : pci.Attach<sim::EthernetController>(device, function, machine, id, mac, bar,
                                                        vendor);
  uint8_t flags = in.Byte();
  c.SetBarFlags(flags & 0x0F);
  c.registersAllOnes = flags >= 0xF0;
  c.highRegisterUpper = in.Word();
  c.Set(4, 1, in.Byte());
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();

  sim::Machine machine;
  machine.tracing = true;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  sim::VariableStore variables;
  sim::DxeCore core{machine, variables};
  sim::PcdDatabase pcd{machine};
  ForgetBoardInitDxeState();
  gSystemTable = core.SystemTable();
  gBootServices = core.SystemTable()->BootServices;
  gRuntimeServices = core.SystemTable()->RuntimeServices;

  // The first controller on bus 0; a bridge on bus 0 with the second below it.
  const uint8_t at1 = in.Byte(), at2 = in.Byte();
  const uint8_t d1 = at1 >> 3, f1 = at1 & 7;
  const uint8_t d2 = at2 >> 3, f2 = at2 & 7;
  std::vector<sim::EthernetController *> controllers;
  if (!(flags & 1)) controllers.push_back(&AddController(in, machine, pci, nullptr, d1, f1, 0x80000000));
  sim::PciBridge *bridge = nullptr;
  if (!(flags & 2) && at2 != at1) {
    bridge = &pci.Attach<sim::PciBridge>(d2, f2, 0x8086, 0x43B8);
    const uint8_t secondary = in.Byte(), subordinate = in.Byte();
    bridge->Set(0x18, 4, (uint32_t)subordinate << 16 | (uint32_t)secondary << 8);
    if (!(flags & 4)) {
      // Mostly at device 0, function 0, where the driver looks.
      uint8_t where = in.Byte();
      uint8_t device = where < 0xE0 ? 0 : where & 0x1F, function = where < 0xE0 ? 0 : where >> 5;
      controllers.push_back(&AddController(in, machine, pci, bridge, device, function, 0xB0000000));
    }
  }
  // The configuration values: mostly where the devices are, in any upper bits.
  uint32_t token484 = in.Dword(), token485 = in.Dword();
  if (!(flags & 8)) token484 = (token484 & 0xFFFF0000) | (uint32_t)(d1 << 3 | f1);
  if (!(flags & 0x10)) token485 = (token485 & 0xFFFF0000) | (uint32_t)(d2 << 3 | f2);
  pcd.tokens[PCD_TOKEN_LAN1_PCI_ADDRESS] = token484;
  pcd.tokens[PCD_TOKEN_LAN2_BRIDGE_PCI_ADDRESS] = token485;
  const bool pcdPresent = !(flags & 0x20);
  if (pcdPresent) pcd.Install(core);

  // What each list should get: the address in the registers of the function
  // that the value names, when it is a supported controller.
  auto functionAt = [&](uint16_t address) {
    return pci.Find((uint8_t)(address >> 8), (address >> 3) & 0x1F, address & 7);
  };
  auto expected = [&](uint16_t address) -> std::optional<std::array<uint8_t, 6>> {
    sim::PciFunction *f = functionAt(address);
    if (!f || !Supported(f->Get(0, 4))) return std::nullopt;
    for (auto *c : controllers)
      if (c == f) {
        std::array<uint8_t, 6> mac = c->mac;
        if (c->registersAllOnes) mac.fill(0xFF);
        return mac;
      }
    FUZZ_CHECK(false, "a supported ID on something other than a controller");
    return std::nullopt;
  };
  const auto want1 = expected((uint16_t)token484);
  sim::PciFunction *bridgeFn = functionAt((uint16_t)token485);
  const uint8_t bus = bridgeFn ? (uint8_t)bridgeFn->Get(0x1A, 1) : 0xFF;
  const auto want2 = expected((uint16_t)(bus << 8));
  std::vector<std::array<uint8_t, 4096>> before;
  for (auto *c : controllers) before.push_back(c->config);

  uint8_t buffer1[10];
  std::memset(buffer1, kCanary, sizeof buffer1);
  std::unique_ptr<uint8_t[]> list2(new uint8_t[sizeof(LAN_MAC_LIST)]);
  std::memset(list2.get(), kCanary, sizeof(LAN_MAC_LIST));
  machine.trace.clear();
  EFI_STATUS status = OnboardLanMacGet(buffer1, reinterpret_cast<LAN_MAC_LIST *>(list2.get()));

  FUZZ_CHECK(status == (pcdPresent ? EFI_SUCCESS : EFI_NOT_FOUND), "status %llx",
             (unsigned long long)status);
  auto checkList = [&](const uint8_t *list, const std::optional<std::array<uint8_t, 6>> &want,
                       const char *which) {
    const bool found = pcdPresent && want.has_value();
    FUZZ_CHECK(list[0] == (found ? 1 : 0), "%s list count %u", which, list[0]);
    for (int i = 0; i < 6; i++)
      FUZZ_CHECK(list[1 + i] == (found ? (*want)[i] : kCanary), "%s list byte %d: %02x", which,
                 1 + i, list[1 + i]);
  };
  for (int i = 0; i < 3; i++) FUZZ_CHECK(buffer1[i] == kCanary, "Buffer1 byte %d touched", i);
  checkList(buffer1 + 3, want1, "first");
  checkList(list2.get(), want2, "second");

  for (size_t i = 0; i < controllers.size(); i++) {
    FUZZ_CHECK(controllers[i]->config == before[i], "controller %zu: configuration not restored", i);
    FUZZ_CHECK(controllers[i]->readsWithoutDecoding == 0, "registers read with decoding off");
    for (uint8_t command : controllers[i]->commandAtRegisterReads)
      FUZZ_CHECK(command == 0x06, "command byte %02x during a register read", command);
    FUZZ_CHECK(controllers[i]->registerWrites == 0, "controller register written");
  }
  // Only command bytes are written: one 6 and one restore per controller read.
  for (auto &e : machine.trace) {
    if (e.kind != sim::TraceKind::MmioWrite) continue;
    FUZZ_CHECK(e.width == 1 && e.address >= kEcamBase && (e.address & 0xFFF) == 4,
               "write %s", e.ToString().c_str());
  }
  FUZZ_CHECK(machine.unmappedAccesses == 0, "stray access");
  FUZZ_CHECK(core.unexpectedCalls == 0 && pcd.unexpectedCalls == 0, "unexpected call");
  FUZZ_CHECK(core.OutstandingPool() == 0, "pool left");
  return 0;
}
