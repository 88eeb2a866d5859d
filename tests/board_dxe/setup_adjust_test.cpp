// Setup bytes adjusted at each driver start; the platform flags patched at
// ready-to-boot when a device sits two bridges below root port 00:1C.6.
#include "tests/board_dxe/dxe_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kRootPortCfg = 0xE00E6000;

class SetupAdjustFixture : public BoardDxeTest {
 protected:
  // The stored record with the given bytes changed.
  Bytes With(Bytes record, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    for (auto &c : changes) record[c.first] = c.second;
    return record;
  }
};
using SetupAdjustTest = OnBothBackends<SetupAdjustFixture>;
BOTH_BACKENDS(SetupAdjustTest);
// Cases that call AdjustSetupVariable, which the image has inlined into its entry.
using SetupAdjustHostTest = SetupAdjustFixture;

TEST_P(SetupAdjustTest, OptionsOneAndTwoAlternateFromStartToStart) {
  const Bytes stored = Setup();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Setup(), With(stored, {{SETUP_SWAP_OPTION_A, 2}, {SETUP_SWAP_OPTION_B, 1}}));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Setup(), stored);
  EXPECT_EQ(variables.Find(u"Setup", gSetupVariableGuid)->attributes, kSetupAttributes);
}

TEST_P(SetupAdjustTest, OtherValuesStayButTheRecordIsStillWritten) {
  const struct {
    uint8_t a, b, expectA, expectB;
  } cases[] = {{0, 3, 0, 3}, {2, 2, 1, 1}, {0xFF, 1, 0xFF, 2}};
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.a) << "," << int(c.b));
    const Bytes stored = With(Setup(), {{SETUP_SWAP_OPTION_A, c.a}, {SETUP_SWAP_OPTION_B, c.b}});
    SetSetup(stored, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    machine.trace.clear();
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    auto set = machine.trace.CallArgs("SetVariable");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0][2], EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    EXPECT_EQ(set[0][3], SETUP_CONFIG_SIZE);
    EXPECT_EQ(Setup(),
              With(stored, {{SETUP_SWAP_OPTION_A, c.expectA}, {SETUP_SWAP_OPTION_B, c.expectB}}));
  }
}

TEST_P(SetupAdjustTest, DevicePresentClearsItsOptionTogetherWithTheExchange) {
  FitDeviceBehindRootPort();
  const Bytes stored = Setup();
  ASSERT_EQ(stored[SETUP_ROOT_PORT_DEVICE_OPTION], 5);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Setup(), With(stored, {{SETUP_ROOT_PORT_DEVICE_OPTION, 0},
                                   {SETUP_SWAP_OPTION_A, 2},
                                   {SETUP_SWAP_OPTION_B, 1}}));
  EXPECT_EQ(machine.trace.CallNames().back(), "SetVariable");
  EXPECT_EQ(machine.CountCalls("SetVariable"), 2u);
  // The second read sees the first write.
  auto reads = machine.trace.CallArgs("GetVariable");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0][3], SETUP_CONFIG_SIZE);
  EXPECT_EQ(reads[1][3], SETUP_CONFIG_SIZE);
}

TEST_P(SetupAdjustTest, DeviceAbsentKeepsItsOption) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Setup()[SETUP_ROOT_PORT_DEVICE_OPTION], 5);
  EXPECT_EQ(machine.CountCalls("SetVariable"), 1u);
}

// The first read's status is the result; the second read and exchange still run.
TEST_F(SetupAdjustHostTest, FirstReadFailingSkipsThePresenceTestAndFirstWrite) {
  FitDeviceBehindRootPort();
  const Bytes stored = Setup();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);  // sets the module's service pointers
  SetSetup(stored);
  machine.trace.clear();
  machine.faults.Arm("GetVariable", machine.faults.Calls("GetVariable") + 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(AdjustSetupVariable(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(machine.Accesses().empty()) << "no presence test";
  EXPECT_EQ(machine.CountCalls("SetVariable"), 1u);
  EXPECT_EQ(Setup(), With(stored, {{SETUP_SWAP_OPTION_A, 2}, {SETUP_SWAP_OPTION_B, 1}}));
}

TEST_P(SetupAdjustTest, SecondReadFailingSkipsTheExchange) {
  FitDeviceBehindRootPort();
  const Bytes stored = Setup();
  machine.faults.Arm("GetVariable", 2, EFI_DEVICE_ERROR);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(machine.CountCalls("SetVariable"), 1u);
  EXPECT_EQ(Setup(), With(stored, {{SETUP_ROOT_PORT_DEVICE_OPTION, 0}}));
}

// A record of another size is not the layout the offsets belong to: nothing
// is written, so no unread byte can reach the store.
TEST_F(SetupAdjustHostTest, StoredRecordOfAnotherSizeIsNeverWritten) {
  FitDeviceBehindRootPort();
  for (size_t size : {size_t{0x1000}, SETUP_CONFIG_SIZE - 1, SETUP_CONFIG_SIZE + 1}) {
    SCOPED_TRACE(size);
    const Bytes stored(size, 1);
    SetSetup(stored);
    machine.trace.clear();
    EXPECT_EQ(StartDriver(), EFI_SUCCESS);
    EXPECT_EQ(machine.CountCalls("SetVariable"), 0u);
    EXPECT_EQ(Setup(), stored);
    EXPECT_NE(AdjustSetupVariable(), EFI_SUCCESS);
  }
}

TEST_F(SetupAdjustHostTest, MissingSetupIsLeftMissing) {
  variables.Remove(u"Setup", gSetupVariableGuid);
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(AdjustSetupVariable(), EFI_NOT_FOUND);
  EXPECT_EQ(variables.writes, 0u);
  EXPECT_EQ(variables.size(), 0u);
}

// Presence test over the root port's bus-number register.
struct PresenceCase {
  const char *name;
  bool rootPort;
  uint32_t rootPortBuses;  // register 0x18 as firmware left it
  bool fitted;             // a bridge and a device below the root port
  BOOLEAN present;
  size_t writes;
  size_t reads;
};

// A board with or without the root port, on either back-end.
template <class Case>
class RootPortCasesOnBothBackends
    : public BoardDxeTest,
      public ::testing::WithParamInterface<std::tuple<Case, boot::Backend>> {
 protected:
  RootPortCasesOnBothBackends() : BoardDxeTest(TestCase().rootPort) {
    backend = std::get<1>(this->GetParam());
  }
  static const Case &TestCase() {
    return std::get<0>(::testing::WithParamInterface<std::tuple<Case, boot::Backend>>::GetParam());
  }
};

using PresenceTest = RootPortCasesOnBothBackends<PresenceCase>;

TEST_P(PresenceTest, FindsTheDeviceOnlyWhereOneIs) {
  const PresenceCase &c = TestCase();
  if (c.fitted) {
    FitDeviceBehindRootPort();
    // Firmware that numbered the root port numbered the bridge as well.
    if (c.rootPortBuses) bridge->Set(0x18, 4, 0x00050504);
  }
  if (rootPort) rootPort->Set(0x18, 4, c.rootPortBuses);
  EXPECT_EQ(Driver().Call("IsDeviceBehindRootPortPresent", &IsDeviceBehindRootPortPresent),
            c.present);
  auto accesses = machine.Accesses();
  size_t writes = std::count_if(accesses.begin(), accesses.end(),
                                [](auto &a) { return a.kind == sim::TraceKind::MmioWrite; });
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(accesses.size() - writes, c.reads);
}

const PresenceCase kPresenceCases[] = {
    {"NoRootPort", false, 0, false, FALSE, 0, 1},
    {"UnnumberedWithDevice", true, 0, true, TRUE, 3, 3},
    {"UnnumberedEmpty", true, 0, false, FALSE, 3, 3},
    {"NumberedWithDevice", true, 0x00050400, true, TRUE, 0, 3},
    {"NumberedEmpty", true, 0x00050400, false, FALSE, 0, 3},
    {"SubordinateBus0", true, 0x00000400, true, FALSE, 0, 2},
};
CASES_ON_BOTH_BACKENDS(Topologies, PresenceTest, kPresenceCases);

TEST_P(SetupAdjustTest, UnnumberedPathGetsBusNumbersThatStay) {
  FitDeviceBehindRootPort();
  auto present = [&] {
    return Driver().Call("IsDeviceBehindRootPortPresent", &IsDeviceBehindRootPortPresent);
  };
  ASSERT_TRUE(present());
  auto accesses = machine.Accesses();
  ASSERT_EQ(accesses.size(), 6u);
  const struct {
    sim::TraceKind kind;
    uint64_t address;
    unsigned width;
    uint64_t value;
  } expected[] = {
      {sim::TraceKind::MmioRead, kRootPortCfg, 4, 0x7ABE8086},
      {sim::TraceKind::MmioRead, kRootPortCfg + 0x18, 4, 0},
      {sim::TraceKind::MmioWrite, kRootPortCfg + 0x04, 1, 0x07},
      {sim::TraceKind::MmioWrite, kRootPortCfg + 0x18, 4, 0x00232200},
      {sim::TraceKind::MmioWrite, 0xE2200018, 4, 0x00232322},
      {sim::TraceKind::MmioRead, 0xE2300000, 4, 0x816810EC},
  };
  for (size_t i = 0; i < accesses.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accesses[i].kind, expected[i].kind);
    EXPECT_EQ(accesses[i].address, expected[i].address);
    EXPECT_EQ(accesses[i].width, expected[i].width);
    EXPECT_EQ(accesses[i].value, expected[i].value);
  }
  EXPECT_EQ(rootPort->Get(0x18, 4), 0x00232200u);
  EXPECT_EQ(bridge->Get(0x18, 4), 0x00232322u);
  EXPECT_EQ(pci.Find(0x23, 0, 0), device);

  // Numbered now: a second test only reads.
  machine.trace.clear();
  EXPECT_TRUE(present());
  EXPECT_TRUE(machine.trace.Writes(0xE0000000, 0xEFFFFFFF).empty());
}

class ReadyToBootFixture : public BoardDxeTest {
 protected:
  explicit ReadyToBootFixture(bool withRootPort = true) : BoardDxeTest(withRootPort) {}
  // A record that ends right after the patched bytes.
  sim::PlatformFlags fiveBytes{Bytes{0x11, 0xFF, 0xFF, 0xFF, 0xFF}};
};
using ReadyToBootTest = OnBothBackends<ReadyToBootFixture>;
BOTH_BACKENDS(ReadyToBootTest);

TEST_P(ReadyToBootTest, DevicePresentClearsTheFlagBitsOnce) {
  FitDeviceBehindRootPort();
  fiveBytes.Install(dxe);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  dxe.SignalReadyToBoot();
  EXPECT_EQ(fiveBytes.Bytes(), (Bytes{0x11, 0x8F, 0xBF, 0xC0, 0xFF}));
  EXPECT_EQ(dxe.OpenEvents(), 2u);

  fiveBytes.Record()[1] = 0xFF;
  dxe.SignalReadyToBoot();
  EXPECT_EQ(fiveBytes.Bytes()[1], 0xFF) << "no second patch";
}

TEST_P(ReadyToBootTest, OnlyTheMaskedBitsChange) {
  FitDeviceBehindRootPort();
  sim::PlatformFlags mixed{Bytes{0xA5, 0x7A, 0x5B, 0x3C, 0x96, 0xC3}};
  mixed.Install(dxe);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  dxe.SignalReadyToBoot();
  EXPECT_EQ(mixed.Bytes(), (Bytes{0xA5, 0x7A & 0x8F, 0x5B & 0xBF, 0x3C & 0xC0, 0x96, 0xC3}));
}

// What the platform flags protocol lookup finds.
enum class FlagsInstalled { Record, Nothing, NullInterface, NullRecord };

struct NoPatchCase {
  const char *name;
  bool rootPort, fitted;
  FlagsInstalled flags;
};

class NoPatchTest : public RootPortCasesOnBothBackends<NoPatchCase> {
 protected:
  sim::PlatformFlags fiveBytes{Bytes{0x11, 0xFF, 0xFF, 0xFF, 0xFF}};
  // Zeroed, in core memory, where an image reads a producer's interface.
  sim::CoreBlock withoutRecord{sim::Region::Protocols, sizeof(PLATFORM_FLAGS_PROTOCOL), sim::kRead};
};

TEST_P(NoPatchTest, RecordUntouchedAndEventClosed) {
  const NoPatchCase &c = TestCase();
  if (c.fitted) FitDeviceBehindRootPort();
  switch (c.flags) {
    case FlagsInstalled::Record: fiveBytes.Install(dxe); break;
    case FlagsInstalled::Nothing: break;
    case FlagsInstalled::NullInterface: dxe.Install(gPlatformFlagsProtocolGuid, nullptr); break;
    case FlagsInstalled::NullRecord: dxe.Install(gPlatformFlagsProtocolGuid, withoutRecord.get()); break;
  }
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  dxe.SignalReadyToBoot();
  EXPECT_EQ(fiveBytes.Bytes(), (Bytes{0x11, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(machine.CountCalls("LocateProtocol"), c.fitted ? 1u : 0u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

const NoPatchCase kNoPatchCases[] = {
    {"NoRootPort", false, false, FlagsInstalled::Record},
    {"DeviceAbsent", true, false, FlagsInstalled::Record},
    {"ProtocolAbsent", true, true, FlagsInstalled::Nothing},
    {"NullInterface", true, true, FlagsInstalled::NullInterface},
    {"NullRecord", true, true, FlagsInstalled::NullRecord},
};
CASES_ON_BOTH_BACKENDS(Cases, NoPatchTest, kNoPatchCases);

TEST_P(ReadyToBootTest, LocateFailureLeavesTheRecordAndClosesTheEvent) {
  FitDeviceBehindRootPort();
  fiveBytes.Install(dxe);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  machine.faults.Arm("LocateProtocol", machine.faults.Calls("LocateProtocol") + 1,
                     EFI_DEVICE_ERROR);
  dxe.SignalReadyToBoot();
  EXPECT_EQ(fiveBytes.Bytes(), (Bytes{0x11, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

}  // namespace
