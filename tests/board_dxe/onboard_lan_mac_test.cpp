// ONBOARD_LAN_MAC_PROTOCOL reads both onboard controllers' MAC addresses.
#include "sim/module_call.h"
#include "tests/board_dxe/dxe_board.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr uint16_t kLan1Address = 0x00FE;          // 00:1F.6
constexpr uint16_t kLan2RootPortAddress = 0x00E0;  // 00:1C.0
constexpr uint8_t kLan2Bus = 0x02;
constexpr Mac kMac1 = {0x00, 0x1B, 0x21, 0xA1, 0xB2, 0xC3};
constexpr Mac kMac2 = {0x3C, 0x7C, 0x3F, 0x44, 0x55, 0x66};

// GetMacAddresses on b1 and l2 as a caller's memory: a core memory block of
// each one's size, where an image can reach it, copied back after the call.
EFI_STATUS CallGet(sim::Machine &machine, ONBOARD_LAN_MAC_PROTOCOL *protocol, Bytes &b1, Bytes &l2) {
  sim::CoreBlock m1(sim::Region::Pool, b1.size(), sim::kReadWrite), m2(sim::Region::Pool, l2.size(), sim::kReadWrite);
  std::copy(b1.begin(), b1.end(), m1.bytes());
  std::copy(l2.begin(), l2.end(), m2.bytes());
  EFI_STATUS st = sim::CallModule(machine, protocol->GetMacAddresses, m1.bytes(), m2.as<LAN_MAC_LIST>());
  std::copy(m1.bytes(), m1.bytes() + b1.size(), b1.begin());
  std::copy(m2.bytes(), m2.bytes() + l2.size(), l2.begin());
  return st;
}

Bytes List(uint8_t count, const Mac &mac) {
  Bytes out{count};
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// The integrated controller at 00:1F.6 and a discrete one at device 0 of the
// bus below root port 00:1C.0.
class LanMacFixture : public BoardDxeTest {
 protected:
  void SetUp() override {
    lan2Port.Set(0x18, 4, kLan2Bus << 16 | kLan2Bus << 8);
    pcd.tokens[484] = kLan1Address;
    pcd.tokens[485] = kLan2RootPortAddress;
    pcd.Install(dxe);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    protocol = static_cast<ONBOARD_LAN_MAC_PROTOCOL *>(dxe.Locate(gOnboardLanMacProtocolGuid));
    ASSERT_NE(protocol, nullptr);
    machine.trace.clear();
  }

  sim::EthernetController &AddLan1(uint16_t deviceId, uint16_t vendor = 0x8086) {
    return pci.Attach<sim::EthernetController>(0x1F, 6, machine, deviceId, kMac1, 0x80000000u,
                                               vendor);
  }
  sim::EthernetController &AddLan2(uint16_t deviceId, uint8_t device = 0) {
    return pci.AttachBelow<sim::EthernetController>(lan2Port, device, 0, machine, deviceId, kMac2,
                                                    0x80100000u);
  }

  // Calls the protocol with both buffers pre-filled with a marker.
  EFI_STATUS Get() {
    buffer1.assign(16, 0xEE);
    list2.assign(16, 0xDD);
    return GetInto(buffer1, list2);
  }
  EFI_STATUS GetInto(Bytes &b1, Bytes &l2) { return CallGet(machine, protocol, b1, l2); }
  sim::PciBridge &lan2Port = pci.Attach<sim::PciBridge>(0x1C, 0, 0x8086, 0x7AB8);
  ONBOARD_LAN_MAC_PROTOCOL *protocol = nullptr;
  Bytes buffer1, list2;
};
using LanMacTest = OnBothBackends<LanMacFixture>;
BOTH_BACKENDS(LanMacTest);

TEST_P(LanMacTest, BothListsCarryTheAddressesLowByteFirst) {
  AddLan1(0x0D4C);
  AddLan2(0x15F3).SetBarFlags(0x0C);  // 64-bit prefetchable: low bits are not address
  EXPECT_EQ(Get(), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer1.begin(), buffer1.begin() + 3), Bytes(3, 0xEE));
  EXPECT_EQ(Bytes(buffer1.begin() + 3, buffer1.begin() + 10), List(1, kMac1));
  EXPECT_EQ(Bytes(buffer1.begin() + 10, buffer1.end()), Bytes(6, 0xEE));
  EXPECT_EQ(Bytes(list2.begin(), list2.begin() + 7), List(1, kMac2));
  EXPECT_EQ(Bytes(list2.begin() + 7, list2.end()), Bytes(9, 0xDD));
  EXPECT_EQ(machine.trace.CallArgs("Pcd.Get32"), (std::vector<std::vector<uint64_t>>{{484}, {485}}));
}

struct LanIdCase {
  const char *name;
  uint16_t deviceId;
};
const LanIdCase kLanIds[] = {{"Id0D4C", 0x0D4C}, {"Id15F2", 0x15F2}, {"Id15F3", 0x15F3}};
using LanIdTest = CasesOnBothBackends<LanMacFixture, LanIdCase>;

TEST_P(LanIdTest, EachRecognisedControllerIsReadFromItsOwnRegisters) {
  auto &lan1 = AddLan1(TestCase().deviceId);
  EXPECT_EQ(Get(), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer1.begin() + 3, buffer1.begin() + 10), List(1, kMac1));
  EXPECT_EQ(lan1.commandAtRegisterReads.size(), 2u);
}

CASES_ON_BOTH_BACKENDS(Ids, LanIdTest, kLanIds);

// Configuration space and registers at their stated widths, in this order,
// with the command byte restored.
TEST_P(LanMacTest, CommandByteIsSixDuringTheReadsAndRestoredAfter) {
  auto &lan1 = AddLan1(0x0D4C);
  lan1.Set(4, 2, 0x0407);  // the high byte is not the driver's to touch
  auto &lan2 = AddLan2(0x15F2);
  Get();
  EXPECT_EQ(lan1.commandAtRegisterReads, Bytes(2, 0x06));
  EXPECT_EQ(lan2.commandAtRegisterReads, Bytes(2, 0x06));
  EXPECT_EQ(lan1.Get(4, 2), 0x0407u);
  EXPECT_EQ(lan2.Command(), 0x00);

  struct Access {
    sim::TraceKind kind;
    uint64_t address;
    unsigned width;
  };
  const uint64_t cfg = 0xE0000000 + kLan1Address * 4096;
  const Access expected[] = {
      {sim::TraceKind::MmioRead, cfg, 4},        {sim::TraceKind::MmioRead, cfg + 4, 1},
      {sim::TraceKind::MmioWrite, cfg + 4, 1},   {sim::TraceKind::MmioRead, cfg + 0x10, 4},
      {sim::TraceKind::MmioRead, 0x80005400, 4}, {sim::TraceKind::MmioRead, 0x80005404, 4},
      {sim::TraceKind::MmioWrite, cfg + 4, 1},
  };
  auto accesses = machine.Accesses();
  ASSERT_GE(accesses.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_EQ(accesses[i].kind, expected[i].kind) << i;
    EXPECT_EQ(accesses[i].address, expected[i].address) << i;
    EXPECT_EQ(accesses[i].width, expected[i].width) << i;
  }
  EXPECT_EQ(accesses[2].value, 0x06u);
  EXPECT_EQ(accesses[6].value, 0x07u);
}

struct Lan1Case {
  const char *name;
  uint16_t deviceId, vendorId;  // device 0: empty slot
};

const Lan1Case kLan1Cases[] = {{"EmptySlot", 0, 0},
                               {"OtherIntelDevice", 0x15B8, 0x8086},
                               {"OtherVendor", 0x0D4C, 0x10EC}};
using Lan1MissTest = CasesOnBothBackends<LanMacFixture, Lan1Case>;

TEST_P(Lan1MissTest, NoSupportedControllerGivesAnEmptyList) {
  const Lan1Case &c = TestCase();
  sim::EthernetController *lan1 = nullptr;
  if (c.deviceId) lan1 = &AddLan1(c.deviceId, c.vendorId);
  EXPECT_EQ(Get(), EFI_SUCCESS);
  EXPECT_EQ(buffer1[3], 0);
  EXPECT_EQ(Bytes(buffer1.begin() + 4, buffer1.end()), Bytes(12, 0xEE));
  const uint64_t cfg = 0xE0000000 + kLan1Address * 4096;
  EXPECT_TRUE(machine.trace.Writes(cfg, cfg + 0xFFF).empty());
  if (lan1) EXPECT_TRUE(lan1->commandAtRegisterReads.empty());
}

CASES_ON_BOTH_BACKENDS(Configurations, Lan1MissTest, kLan1Cases);

struct Lan2Case {
  const char *name;
  uint32_t busNumbers;  // the root port's register 0x18
  uint8_t device;
  uint8_t count;
};

const Lan2Case kLan2Cases[] = {{"Found", 0x00020200, 0, 1},
                               {"SubordinateBus0", 0x00000200, 0, 0},
                               {"ControllerAtDevice1", 0x00020200, 1, 0},
                               {"UnnumberedBridge", 0x00000000, 0, 0}};
using Lan2Test = CasesOnBothBackends<LanMacFixture, Lan2Case>;

TEST_P(Lan2Test, SecondControllerSitsAtDevice0OfTheSubordinateBus) {
  const Lan2Case &c = TestCase();
  lan2Port.Set(0x18, 4, c.busNumbers);
  AddLan2(0x15F3, c.device);
  EXPECT_EQ(Get(), EFI_SUCCESS);
  EXPECT_EQ(list2[0], c.count);
  if (c.count == 0) EXPECT_EQ(Bytes(list2.begin() + 1, list2.end()), Bytes(15, 0xDD));
}

CASES_ON_BOTH_BACKENDS(Bridges, Lan2Test, kLan2Cases);

TEST_P(LanMacTest, OnlyTheLow16BitsOfTheTokensCount) {
  AddLan1(0x0D4C);
  AddLan2(0x15F3);
  pcd.tokens[484] = 0xABCD0000u | kLan1Address;
  pcd.tokens[485] = 0x12340000u | kLan2RootPortAddress;
  Get();
  EXPECT_EQ(Bytes(buffer1.begin() + 3, buffer1.begin() + 10), List(1, kMac1));
  EXPECT_EQ(Bytes(list2.begin(), list2.begin() + 7), List(1, kMac2));
}

TEST_P(LanMacTest, CountsLeftByTheCallerAreReset) {
  buffer1.assign(16, 0xEE);
  list2.assign(16, 0xDD);
  buffer1[3] = 5;
  list2[0] = 9;
  EXPECT_EQ(GetInto(buffer1, list2), EFI_SUCCESS);
  EXPECT_EQ(buffer1[3], 0);
  EXPECT_EQ(list2[0], 0);
  EXPECT_EQ(Bytes(buffer1.begin() + 4, buffer1.end()), Bytes(12, 0xEE));
  EXPECT_EQ(Bytes(list2.begin() + 1, list2.end()), Bytes(15, 0xDD));
}

// Without the configuration database no controller can be found: empty
// lists, no hardware access, and the database is asked for again next time.
using NoPcdLanTest = OnBothBackends<BoardDxeTest>;
BOTH_BACKENDS(NoPcdLanTest);

TEST_P(NoPcdLanTest, AbsentPcdProtocolGivesEmptyListsAndNotFound) {
  pci.Attach<sim::EthernetController>(0x1F, 6, machine, 0x0D4C, kMac1, 0x80000000u);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  auto *protocol = static_cast<ONBOARD_LAN_MAC_PROTOCOL *>(dxe.Locate(gOnboardLanMacProtocolGuid));
  machine.trace.clear();
  Bytes buffer1(16, 0xEE), list2(16, 0xDD);
  buffer1[3] = 5;
  list2[0] = 9;
  for (size_t call = 1; call <= 2; call++) {
    EXPECT_EQ(CallGet(machine, protocol, buffer1, list2), EFI_NOT_FOUND);
    EXPECT_EQ(buffer1[3], 0);
    EXPECT_EQ(list2[0], 0);
    EXPECT_EQ(machine.CountCalls("LocateProtocol"), call);
  }
  EXPECT_TRUE(machine.Accesses().empty());

  pcd.tokens[484] = kLan1Address;
  pcd.Install(dxe);
  EXPECT_EQ(CallGet(machine, protocol, buffer1, list2), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer1.begin() + 3, buffer1.begin() + 10), List(1, kMac1));
}

TEST_P(LanMacTest, FalseMembersReturnFalseAndTouchNothing) {
  typedef BOOLEAN(EFIAPI * WithArgs)(void *, UINTN, void *);
  for (auto member : {protocol->Query0, protocol->Query3}) {
    EXPECT_EQ(sim::CallModule(machine, member), FALSE);
    EXPECT_EQ(sim::CallModule(machine, reinterpret_cast<WithArgs>(member), (void *)nullptr,
                              (UINTN)0x1234, (void *)protocol),
              FALSE);
  }
  EXPECT_TRUE(machine.trace.empty());
}

}  // namespace
