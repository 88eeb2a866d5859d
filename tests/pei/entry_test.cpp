// The entry as the PEI core starts it, on the host build and on the image.
#include "tests/pei/pei_board.h"

namespace {

class EntryTest : public PeiBoard {};

TEST_F(EntryTest, InstallsPpiThenProgramsSuperIo) {
  SetSuperIoOption(1);
  EXPECT_EQ(module.Entry(), EFI_SUCCESS);

  // The PPI goes in before the first port access.
  size_t install = 0, firstIo = 0;
  for (size_t i = 0; i < machine.trace.size(); i++) {
    if (machine.trace[i].name == "InstallPpi" && !install) install = i + 1;
    if (machine.trace[i].kind == sim::TraceKind::IoWrite && !firstIo) firstIo = i + 1;
  }
  ASSERT_NE(install, 0u);
  EXPECT_LT(install, firstIo);

  // One 12-byte descriptor from pool, installed as the whole list.
  EXPECT_EQ(core.poolAllocations, 1u);
  EXPECT_EQ(core.poolBytes, 12u);
  ASSERT_EQ(core.Ppis().size(), 2u);  // the variable PPI and ours
  auto &installed = core.Ppis()[1];
  EXPECT_TRUE(installed.guid == gBoardInfoPpiGuid);
  ASSERT_NE(installed.descriptor, nullptr);
  EXPECT_EQ(installed.descriptor->Flags, 0x80000010u);
}

TEST_F(EntryTest, ConsumerSeesTheRecordAndBoardValue) {
  ASSERT_EQ(module.Entry(), EFI_SUCCESS);
  // The record's four 32-bit fields, then what consumers reading past the
  // fourth field see: zeros.
  std::vector<uint32_t> words = module.BoardInfoWords(10);
  ASSERT_EQ(words.size(), 10u);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  for (int i = 4; i < 10; i++) EXPECT_EQ(words[i], 0u) << "word " << i;

  size_t before = machine.trace.size();
  for (UINT32 arg : {0u, 1u, 0xFFFFFFFFu}) {
    UINT32 value = 0;
    UINT8 flag = 0;
    EXPECT_EQ(module.GetBoardValue(arg, ~arg, &value, &flag), EFI_SUCCESS);
    EXPECT_EQ(value, 0x01011C3Eu);
    EXPECT_EQ(flag, 1);
  }
  EXPECT_EQ(machine.trace.size(), before) << "GetBoardValue touches nothing";
}

TEST_F(EntryTest, InstallFailureIsReturnedWithoutPortAccess) {
  SetSuperIoOption(1);
  machine.faults.Arm("InstallPpi", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(module.Entry(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(IoAccesses().empty());
  EXPECT_EQ(machine.CountCalls("LocatePpi"), 0u);
}

// An injected status replaces the call: with a warning the core hands back
// no buffer, which the entry must not fill.
TEST_F(EntryTest, PoolFailureInstallsNothingAndTouchesNoPort) {
  const struct {
    EFI_STATUS injected, returned;
  } cases[] = {{EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
               {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
               {EFI_WARN_STALE_DATA, EFI_OUT_OF_RESOURCES}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.injected);
    machine.trace.clear();
    machine.faults.Clear();
    machine.faults.Arm("AllocatePool", 1, c.injected);
    EXPECT_EQ(module.Entry(), c.returned);
    EXPECT_EQ(machine.CountCalls("AllocatePool"), 1u);
    EXPECT_EQ(machine.CountCalls("InstallPpi"), 0u);
    EXPECT_EQ(core.Ppis().size(), 1u);  // the variable PPI alone
    EXPECT_TRUE(IoAccesses().empty());
  }
}

TEST_F(EntryTest, SuperIoFailuresDoNotChangeTheResult) {
  // No Setup variable: GetVariable fails, the entry still succeeds.
  EXPECT_EQ(module.Entry(), EFI_SUCCESS);
  EXPECT_EQ(IoAccesses().size(), 21u);
}

TEST_F(EntryTest, NoVariablePpiStillSucceeds) {
  sim::Machine m2;
  sim::SuperIo &sio2 = m2.Add<sim::SuperIo>(m2);
  sim::PeiCore bare(m2, nullptr);
  PeiModule onBare(m2, bare);
  EXPECT_EQ(onBare.Entry(), EFI_SUCCESS);
  EXPECT_EQ(m2.Accesses().size(), 0u);
  EXPECT_FALSE(sio2.inConfigMode());
}

}  // namespace
