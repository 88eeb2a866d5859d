// SMBIOS type 41 and type 8 records that the fitted variant lacks are deleted.
#include "tests/board_dxe/dxe_board.h"

namespace {

using Handles = std::vector<uint16_t>;

// Both variants' records: type 41 at 0x30-0x34, type 8 at 0x40-0x44, and
// neighbours of other types around them.
class PruneFixture : public BoardDxeTest {
 protected:
  void SetUp() override {
    smbios.AddRecord(1, 0x01, {1}, {"System"});
    for (uint16_t i = 0; i < 5; i++) {
      smbios.AddRecord(41, (uint16_t)(0x30 + i), {1, 0x85, 1, 0, 0, 0, 0xFA},
                       {"Onboard " + std::to_string(i)});
      smbios.AddRecord(8, (uint16_t)(0x40 + i), {1, 0x0B, 2, 0x0D, 0x1F},
                       {"J" + std::to_string(i), "Port"});
    }
    smbios.AddRecord(9, 0x50, {1}, {"Slot"});
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  }
  void InstallEdit() { dxe.Install(gSmbiosEditProtocolGuid, smbios.EditProtocol()); }
  Handles Deleted() const {
    Handles out;
    for (auto &args : machine.trace.CallArgs("SmbiosEdit.DeleteRecord")) out.push_back((uint16_t)args[0]);
    return out;
  }
};
using PruneTest = OnBothBackends<PruneFixture>;
BOTH_BACKENDS(PruneTest);

TEST_P(PruneTest, Strap1DeletesTwoOnboardDevicesAndOnePort) {
  SetStrap(1);
  InstallEdit();
  // The strap is read before the protocol is looked for.
  size_t firstStrapRead = machine.trace.size(), locate = machine.trace.size();
  for (size_t i = 0; i < machine.trace.size(); i++) {
    auto &e = machine.trace[i];
    if (e.kind == sim::TraceKind::MmioRead && e.address >= sim::Pch::PRIVATE_CFG_BASE &&
        firstStrapRead == machine.trace.size())
      firstStrapRead = i;
    if (e.kind == sim::TraceKind::Call && e.name == "LocateProtocol") locate = i;
  }
  EXPECT_LT(firstStrapRead, locate);
  EXPECT_EQ(Deleted(), (Handles{0x30, 0x32, 0x42}));
  EXPECT_EQ(smbios.Handles(41), (Handles{0x31, 0x33, 0x34}));
  EXPECT_EQ(smbios.Handles(8), (Handles{0x40, 0x41, 0x43, 0x44}));
  EXPECT_EQ(smbios.Handles().size(), 2u + 3 + 4);
  EXPECT_EQ(machine.CountCalls("FreePool"), 2u);
  EXPECT_EQ(dxe.OutstandingPool(), 0u);
  EXPECT_EQ(dxe.badFrees, 0u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
  EXPECT_EQ(smbios.unexpectedEditCalls, 0u);

  InstallEdit();
  EXPECT_EQ(Deleted().size(), 3u) << "a completed pruning never runs again";
}

// The series ignores only the device ID's low five bits: 0xA0A0 lies just past
// the LP range, so the part is unrecognised and its strap pad is read as on H.
TEST_P(PruneTest, DeviceIdJustPastTheLpRangeStillReadsTheStrap) {
  pch.SetDeviceId(0xA0A0);
  SetStrap(1);
  InstallEdit();
  // Unrecognised, so detected again at each of the strap read's four looks.
  EXPECT_EQ(machine.trace.Count(sim::TraceKind::MmioRead, 0xE00F8002), 4u);
  EXPECT_EQ(StrapReads(), 2u) << "owner, then the pad's DW0";
  EXPECT_EQ(Deleted(), (Handles{0x30, 0x32, 0x42}));
}

TEST_P(PruneTest, Strap0DeletesTheFourthOnboardDeviceOnly) {
  SetStrap(0);
  InstallEdit();
  EXPECT_EQ(Deleted(), (Handles{0x33}));
  EXPECT_EQ(smbios.Handles(41), (Handles{0x30, 0x31, 0x32, 0x34}));
  EXPECT_EQ(smbios.Handles(8).size(), 5u);
  for (auto &args : machine.trace.CallArgs("SmbiosEdit.GetRecordCopy")) EXPECT_EQ(args[0], 41u);
  EXPECT_EQ(machine.CountCalls("FreePool"), 1u);
  EXPECT_EQ(dxe.OutstandingPool(), 0u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

TEST_P(PruneTest, EditProtocolNotLocatedCallsNoMemberAndKeepsTheEvent) {
  SetStrap(1);
  // Found installed without an interface, then located with an error.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(dxe.Install(gSmbiosEditProtocolGuid, nullptr, &handle), EFI_SUCCESS);
  dxe.SystemTable()->BootServices->UninstallProtocolInterface(
      handle, const_cast<EFI_GUID *>(&gSmbiosEditProtocolGuid), nullptr);
  machine.faults.Arm("LocateProtocol", 2, EFI_NOT_FOUND);
  InstallEdit();
  EXPECT_EQ(machine.CountCalls("LocateProtocol"), 2u);
  EXPECT_EQ(machine.CountCalls("SmbiosEdit.GetRecordCopy"), 0u);
  EXPECT_TRUE(Deleted().empty());
  EXPECT_EQ(dxe.OpenEvents(), 3u);

  InstallEdit();
  EXPECT_EQ(Deleted(), (Handles{0x30, 0x32, 0x42}));
}

TEST_P(PruneTest, FirstQueryFailingDeletesNothingAndKeepsTheEvent) {
  for (UINT32 strap : {0u, 1u}) {
    SCOPED_TRACE(strap);
    SetStrap(strap);
    machine.faults.Arm("SmbiosEdit.GetRecordCopy",
                       machine.CountCalls("SmbiosEdit.GetRecordCopy") + 1, EFI_NOT_FOUND);
    InstallEdit();
    EXPECT_TRUE(Deleted().empty());
    EXPECT_EQ(dxe.OutstandingPool(), 0u);
    EXPECT_EQ(dxe.OpenEvents(), 3u);
  }
}

// The port query failing keeps the event for a later installation, which
// must not count type 41 instances again in the table the first run changed.
TEST_P(PruneTest, PortQueryFailingAfterDeletionsIsRetriedAlone) {
  SetStrap(1);
  machine.faults.Arm("SmbiosEdit.GetRecordCopy", 2, EFI_NOT_FOUND);
  InstallEdit();
  EXPECT_EQ(Deleted(), (Handles{0x30, 0x32}));
  EXPECT_EQ(smbios.Handles(8).size(), 5u);
  EXPECT_EQ(dxe.OutstandingPool(), 0u);
  EXPECT_EQ(dxe.OpenEvents(), 3u);

  InstallEdit();
  EXPECT_EQ(Deleted(), (Handles{0x30, 0x32, 0x42}));
  EXPECT_EQ(smbios.Handles(41), (Handles{0x31, 0x33, 0x34}));
  auto queries = machine.trace.CallArgs("SmbiosEdit.GetRecordCopy");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2][0], 8u);
  EXPECT_EQ(queries[2][1], 3u);
  EXPECT_EQ(dxe.OutstandingPool(), 0u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

TEST_P(PruneTest, DeleteFailuresDoNotStopTheSequence) {
  SetStrap(1);
  machine.faults.ArmAlways("SmbiosEdit.DeleteRecord", EFI_DEVICE_ERROR);
  InstallEdit();
  EXPECT_EQ(Deleted(), (Handles{0x30, 0x32, 0x42}));
  EXPECT_EQ(dxe.OutstandingPool(), 0u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

// Deleting for a guessed variant would destroy the other variant's records.
TEST_P(PruneTest, StrapReadFailureDeletesNothing) {
  SetStrap(1);
  FailStrap(EFI_UNSUPPORTED);
  InstallEdit();
  EXPECT_EQ(machine.CountCalls("SmbiosEdit.GetRecordCopy"), 0u);
  EXPECT_TRUE(Deleted().empty());
  EXPECT_EQ(smbios.Handles().size(), 12u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

}  // namespace
