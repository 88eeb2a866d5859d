#include "pei/board_info_ppi.h"
#include "tests/pei/pei_board.h"

namespace {

class EntryTest : public PeiBoard {};

TEST_F(EntryTest, InstallsPpiThenProgramsSuperIo) {
  SetSuperIoOption(1);
  EXPECT_EQ(BoardInitPeiEntry(nullptr, core.Services()), EFI_SUCCESS);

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
  ASSERT_EQ(BoardInitPeiEntry(nullptr, core.Services()), EFI_SUCCESS);
  auto *ppi = static_cast<BOARD_INFO_PPI *>(core.FindPpi(gBoardInfoPpiGuid));
  ASSERT_NE(ppi, nullptr);
  EXPECT_EQ(ppi->Reserved0, 0u);
  EXPECT_EQ(ppi->Reserved1, 0u);
  // Consumers reading past the fourth field see zeros.
  const UINTN *tail = reinterpret_cast<const UINTN *>(ppi + 1);
  for (int i = 0; i < 6; i++) EXPECT_EQ(tail[i], 0u);

  size_t before = machine.trace.size();
  for (UINT32 arg : {0u, 1u, 0xFFFFFFFFu}) {
    UINT32 value = 0;
    UINT8 flag = 0;
    EXPECT_EQ(ppi->GetBoardValue(arg, ~arg, &value, &flag), EFI_SUCCESS);
    EXPECT_EQ(value, 0x01011C3Eu);
    EXPECT_EQ(flag, 1);
  }
  EXPECT_EQ(machine.trace.size(), before) << "GetBoardValue touches nothing";
}

TEST_F(EntryTest, InstallFailureIsReturnedWithoutPortAccess) {
  SetSuperIoOption(1);
  machine.faults.Arm("InstallPpi", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BoardInitPeiEntry(nullptr, core.Services()), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(IoAccesses().empty());
  EXPECT_EQ(machine.CountCalls("LocatePpi"), 0u);
}

TEST_F(EntryTest, PoolFailureInstallsNothingAndTouchesNoPort) {
  machine.faults.Arm("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BoardInitPeiEntry(nullptr, core.Services()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(machine.CountCalls("InstallPpi"), 0u);
  EXPECT_TRUE(IoAccesses().empty());
}

TEST_F(EntryTest, SuperIoFailuresDoNotChangeTheResult) {
  // No Setup variable: GetVariable fails, the entry still succeeds.
  EXPECT_EQ(BoardInitPeiEntry(nullptr, core.Services()), EFI_SUCCESS);
  EXPECT_EQ(IoAccesses().size(), 21u);
}

TEST_F(EntryTest, NoVariablePpiStillSucceeds) {
  sim::Machine m2;
  sim::SuperIo &sio2 = m2.Add<sim::SuperIo>(m2);
  sim::PeiCore bare(m2, nullptr);
  EXPECT_EQ(BoardInitPeiEntry(nullptr, bare.Services()), EFI_SUCCESS);
  EXPECT_EQ(m2.Accesses().size(), 0u);
  EXPECT_FALSE(sio2.inConfigMode());
}

}  // namespace
