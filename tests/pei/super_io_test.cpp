#include "pei/super_io.h"

#include "tests/pei/pei_board.h"

namespace {

using sim::TraceKind;

class SuperIoTest : public PeiBoard {
 protected:
  // Runs the Super I/O set-up with the services of `on` and checks its status.
  // The host build's function is called directly. The image has it inlined in
  // its entry, which does not pass its status on: there the entry runs (after
  // installing the PPI) and must succeed.
  static void Configure(PeiModule &module, sim::PeiCore &on, EFI_STATUS want) {
    using ConfigureFn = EFI_STATUS (*)(const EFI_PEI_SERVICES **);
    if (auto configure = module.Function<ConfigureFn>("ConfigureSuperIoFromSetup"))
      EXPECT_EQ(configure(on.Services()), want);
    else
      EXPECT_EQ(module.Entry(), EFI_SUCCESS);
  }
  void Configure(EFI_STATUS want) { Configure(module, core, want); }

  // Leaves the stack below the caller full of non-zero bytes, where the next
  // call's Setup buffer will lie.
  void DirtyStack() { module.FillStack(0xFF); }

  void PresetRegisters(uint8_t r30, uint8_t rf0, uint8_t rf1, uint8_t rf4) {
    sio.Reg(8, 0x30) = r30;
    sio.Reg(8, 0xF0) = rf0;
    sio.Reg(8, 0xF1) = rf1;
    sio.Reg(8, 0xF4) = rf4;
  }
  // The 21 accesses the controller must see, given the values it returns.
  static std::vector<std::tuple<TraceKind, uint16_t, uint8_t>> Expected(uint8_t a, uint8_t b,
                                                                         uint8_t c, uint8_t d,
                                                                         bool set) {
    auto W = TraceKind::IoWrite;
    auto R = TraceKind::IoRead;
    return {{W, 0x2E, 0x87}, {W, 0x2E, 0x87}, {W, 0x2E, 0x07}, {W, 0x2F, 0x08},
            {W, 0x2E, 0x30}, {R, 0x2F, a},    {W, 0x2E, 0x30}, {W, 0x2F, uint8_t(a | 0x80)},
            {W, 0x2E, 0xF0}, {R, 0x2F, b},    {W, 0x2E, 0xF0}, {W, 0x2F, uint8_t(b & 0xF7)},
            {W, 0x2E, 0xF1}, {R, 0x2F, c},    {W, 0x2E, 0xF1},
            {W, 0x2F, uint8_t(set ? (c | 0x08) : (c & 0xF7))},
            {W, 0x2E, 0xF4}, {R, 0x2F, d},    {W, 0x2E, 0xF4}, {W, 0x2F, uint8_t(d & 0xF7)},
            {W, 0x2E, 0xAA}};
  }
  void ExpectSequence(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool set) {
    auto io = IoAccesses();
    auto want = Expected(a, b, c, d, set);
    ASSERT_EQ(io.size(), want.size());
    for (size_t i = 0; i < io.size(); i++) {
      SCOPED_TRACE("access " + std::to_string(i + 1));
      EXPECT_EQ(io[i].kind, std::get<0>(want[i]));
      EXPECT_EQ(io[i].address, std::get<1>(want[i]));
      EXPECT_EQ(io[i].width, 1u);
      EXPECT_EQ(io[i].value, std::get<2>(want[i]));
    }
    EXPECT_FALSE(sio.inConfigMode());
  }
};

TEST_F(SuperIoTest, OptionDecidesRegisterF1Bit3) {
  struct Case {
    uint8_t option;
    bool set;
  } cases[] = {{0, false}, {1, true}, {0xFF, true}};
  for (auto c : cases) {
    SCOPED_TRACE(int(c.option));
    machine.trace.clear();
    SetSuperIoOption(c.option);
    // Bits other than the ones named must survive; 0x30 bit 7 already set.
    PresetRegisters(0xC1, 0x5A, c.set ? 0x52 : 0x5A, 0xFF);
    Configure(EFI_SUCCESS);
    ExpectSequence(0xC1, 0x5A, c.set ? 0x52 : 0x5A, 0xFF, c.set);
    EXPECT_EQ(sio.Reg(8, 0x30), 0xC1);
    EXPECT_EQ(sio.Reg(8, 0xF0), 0x52);
    EXPECT_EQ(sio.Reg(8, 0xF1), c.set ? 0x5A : 0x52);
    EXPECT_EQ(sio.Reg(8, 0xF4), 0xF7);
  }
}

TEST_F(SuperIoTest, VariableProblemsClearTheBitAndReturnTheReadStatus) {
  struct Case {
    const char *what;
    std::vector<uint8_t> stored;  // empty: no variable
    EFI_STATUS want;
  };
  std::vector<uint8_t> big(SETUP_CONFIG_SIZE + 1, 0xFF);
  std::vector<uint8_t> shortVar(0x11, 0xFF);  // ends just before the option byte
  Case cases[] = {{"absent", {}, EFI_NOT_FOUND},
                  {"larger than the record", big, EFI_BUFFER_TOO_SMALL},
                  {"too short for the option", shortVar, EFI_SUCCESS}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    variables.Remove(u"Setup", gSetupVariableGuid);
    if (!c.stored.empty()) SetSetup(c.stored);
    machine.trace.clear();
    PresetRegisters(0, 0, 0xFF, 0);
    Configure(c.want);
    ExpectSequence(0, 0, 0xFF, 0, false);
  }
}

TEST_F(SuperIoTest, InjectedErrorAndWarningStatuses) {
  SetSuperIoOption(1);
  machine.faults.Arm("GetVariable", 1, EFI_DEVICE_ERROR);
  Configure(EFI_DEVICE_ERROR);
  ExpectSequence(0, 0, 0, 0, false);

  // A warning counts as success: the option byte is used.
  machine.trace.clear();
  machine.faults.Arm("GetVariable", 2, EFI_WARN_STALE_DATA);
  Configure(EFI_WARN_STALE_DATA);
  EXPECT_EQ(sio.Reg(8, 0xF1) & 0x08, 0x08);
}

TEST_F(SuperIoTest, WarningWithNothingReadCountsAsOptionZero) {
  // No Setup variable: the call finds nothing, yet its status comes back a warning.
  machine.faults.Arm("GetVariable", 1, EFI_WARN_STALE_DATA);
  DirtyStack();
  Configure(EFI_WARN_STALE_DATA);
  ExpectSequence(0, 0, 0, 0, false);
}

TEST_F(SuperIoTest, PassesTheSetupNameGuidAndFullSize) {
  SetSuperIoOption(0);
  Configure(EFI_SUCCESS);
  ASSERT_EQ(machine.CountCalls("GetVariable"), 1u);
  for (auto &e : machine.trace)
    if (e.name == "GetVariable") {
      EXPECT_EQ(e.args[1], gSetupVariableGuid.Data1);
      EXPECT_EQ(e.args[2], 0u) << "attributes are not requested";
      EXPECT_EQ(e.args[3], 0x1292u);
    }
  for (auto &e : machine.trace)
    if (e.name == "LocatePpi") {
      EXPECT_EQ(e.args[1], gEfiPeiReadOnlyVariable2PpiGuid.Data1);
      EXPECT_EQ(e.args[2], 0u);
      EXPECT_EQ(e.args[3], 0u) << "no descriptor wanted";
    }
}

TEST_F(SuperIoTest, NoVariablePpiMeansNoAccessAtAll) {
  sim::Machine m2;
  sim::SuperIo &sio2 = m2.Add<sim::SuperIo>(m2);
  sim::PeiCore bare(m2, nullptr);
  PeiModule onBare(m2, bare);
  Configure(onBare, bare, EFI_UNSUPPORTED);
  EXPECT_TRUE(m2.Accesses().empty());
  EXPECT_EQ(m2.CountCalls("GetVariable"), 0u);
  (void)sio2;
}

}  // namespace
