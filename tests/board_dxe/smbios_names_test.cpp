// SMBIOS type 1 and type 2 product strings follow the variant strap.
#include "tests/board_dxe/dxe_board.h"

namespace {

using Strings = std::vector<std::string>;

// Formatted areas after the header: type 1 (SMBIOS 2.4, 0x1B bytes) and type 2
// (0x0F bytes), with the product string number at byte 5.
std::vector<uint8_t> SystemArea(uint8_t product) {
  // 0x1B counts the 4-byte header that AddRecord puts in front, so a[1] becomes byte 5 of the
  // finished record.
  std::vector<uint8_t> a(0x1B - 4, 0);
  a[0] = 1;
  a[1] = product;
  return a;
}
std::vector<uint8_t> BaseboardArea(uint8_t product) {
  std::vector<uint8_t> a(0x0F - 4, 0);
  a[0] = 1;
  a[1] = product;
  return a;
}

class SmbiosNamesFixture : public BoardDxeTest {
 protected:
  // The driver starts before there is an SMBIOS protocol, so its work waits for the installation.
  // Records, strap and faults must be in place before InstallSmbios is called, because the tests
  // look at the results as soon as it returns.
  void SetUp() override { ASSERT_EQ(StartDriver(), EFI_SUCCESS); }
  void InstallSmbios() { dxe.Install(gEfiSmbiosProtocolGuid, smbios.Protocol()); }
};
using SmbiosNamesTest = OnBothBackends<SmbiosNamesFixture>;
BOTH_BACKENDS(SmbiosNamesTest);

struct RecordCase {
  const char *name;
  UINT32 strap;
  uint8_t product1;  // 0xFF: no type 1 record
  Strings strings1;
  uint8_t product2;  // 0xFF: no type 2 record
  Strings strings2;
  Strings expect1;
  Strings expect2;
  // Counts calls, not changed strings: with strap 0 a matching name is written again as it was, so
  // Strap0KeepsBoth expects 2.
  unsigned updates;
};

// The string after the product shows whether the rewrite keeps what follows, as the new name is
// one character shorter, 8 instead of 9.
const Strings kMt = {"Maker", "RQ40MT-7H", "1.0"};
const Strings kLv = {"Maker", "RQ40LV-2", "1.0"};
// clang-format off
const RecordCase kRecordCases[] = {
    {"Strap1RenamesBoth", 1, 2, kMt, 2, kMt, kLv, kLv, 2},
    {"Strap0KeepsBoth", 0, 2, kMt, 2, kMt, kMt, kMt, 2},
    {"LongerAndShorter", 1, 2, {"M", "RQ40MT-7HX"}, 2, {"M", "RQ40MT-7"},
     {"M", "RQ40MT-7HX"}, {"M", "RQ40MT-7"}, 0},
    {"LetterCase", 1, 1, {"rq40mt-7h"}, 1, {"RQ40Mt-7H"}, {"rq40mt-7h"}, {"RQ40Mt-7H"}, 0},
    {"Type2OnlyMatches", 1, 2, {"M", "Other"}, 2, kMt, {"M", "Other"}, kLv, 1},
    {"NoType1Record", 1, 0xFF, {}, 2, kMt, {}, kLv, 1},
    {"NoType2Record", 1, 2, kMt, 0xFF, {}, kLv, {}, 1},
    {"ThirdString", 1, 3, {"A", "B", "RQ40MT-7H"}, 3, {"A", "B", "RQ40MT-7H", "D"},
     {"A", "B", "RQ40LV-2"}, {"A", "B", "RQ40LV-2", "D"}, 2},
    {"StringNumber0", 1, 0, kMt, 0, {"RQ40MT-7H"}, kMt, {"RQ40MT-7H"}, 0},
    {"PastTheLastString", 1, 4, kMt, 5, {"RQ40MT-7H"}, kMt, {"RQ40MT-7H"}, 0},
    {"EmptyStringSets", 1, 1, {}, 3, {}, {}, {}, 0},
};
// clang-format on

using ProductNameTest = CasesOnBothBackends<SmbiosNamesFixture, RecordCase>;

// The whole name has to match, letter case included: "RQ40MT-7HX", "RQ40MT-7" and "rq40mt-7h" all
// stay. A string number of 0 or past the last string leaves the record alone too.
TEST_P(ProductNameTest, ProductStringsFollowTheStrap) {
  const RecordCase &c = TestCase();
  SetStrap(c.strap);
  // 0xFFFF marks a record that was never added; asking for its strings gives an empty list, as the
  // rows without a record expect.
  uint16_t h1 = 0xFFFF, h2 = 0xFFFF;
  if (c.product1 != 0xFF) h1 = smbios.AddRecord(1, 0x10, SystemArea(c.product1), c.strings1);
  if (c.product2 != 0xFF) h2 = smbios.AddRecord(2, 0x11, BaseboardArea(c.product2), c.strings2);
  InstallSmbios();

  EXPECT_EQ(smbios.Strings(h1), c.expect1);
  EXPECT_EQ(smbios.Strings(h2), c.expect2);
  EXPECT_EQ(machine.CountCalls("Smbios.UpdateString"), c.updates);
  EXPECT_EQ(dxe.OpenEvents(), 2u) << "the SMBIOS event is closed";
  // The rename changes the string's text, not the number that points to it.
  if (h1 != 0xFFFF) EXPECT_EQ(smbios.Record(h1)[5], c.product1);
}

CASES_ON_BOTH_BACKENDS(Records, ProductNameTest, kRecordCases);

TEST_P(SmbiosNamesTest, OnlyTheFirstRecordOfEachTypeIsExamined) {
  SetStrap(1);
  smbios.AddRecord(1, 0x40, SystemArea(1), {"RQ40MT-7H"});
  smbios.AddRecord(1, 0x08, SystemArea(1), {"Something"});
  smbios.AddRecord(2, 0x09, BaseboardArea(1), {"RQ40MT-7H"});
  smbios.AddRecord(2, 0x03, BaseboardArea(1), {"RQ40MT-7H"});
  InstallSmbios();
  // First means lowest handle, not first added. Type 1 starts at 0x08, whose name does not match,
  // and the search does not go on to 0x40. Type 2 starts at 0x03.
  EXPECT_EQ(smbios.Strings(0x08), Strings{"Something"});
  EXPECT_EQ(smbios.Strings(0x40), Strings{"RQ40MT-7H"});
  EXPECT_EQ(smbios.Strings(0x03), Strings{"RQ40LV-2"});
  EXPECT_EQ(smbios.Strings(0x09), Strings{"RQ40MT-7H"});
  // Each search starts at the first record.
  for (auto &args : machine.trace.CallArgs("Smbios.GetNext")) EXPECT_EQ(args[0], SMBIOS_HANDLE_PI_RESERVED);
}

TEST_P(SmbiosNamesTest, FormattedAreaTooShortForTheFieldIsLeftAlone) {
  SetStrap(1);
  // Length 5: byte 5 would be the first string's first byte.
  smbios.AddRecord(1, 0x10, {2}, {"\x01RQ40MT-7H"});
  InstallSmbios();
  EXPECT_EQ(machine.CountCalls("Smbios.UpdateString"), 0u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

TEST_P(SmbiosNamesTest, AFailedUpdateDoesNotStopTheOtherType) {
  SetStrap(1);
  smbios.AddRecord(1, 0x10, SystemArea(1), {"RQ40MT-7H"});
  smbios.AddRecord(2, 0x11, BaseboardArea(1), {"RQ40MT-7H"});
  // The first update is the one for type 1, as that type is handled before type 2.
  machine.faults.Arm("Smbios.UpdateString", 1, EFI_OUT_OF_RESOURCES);
  InstallSmbios();
  EXPECT_EQ(smbios.Strings(0x10), Strings{"RQ40MT-7H"});
  EXPECT_EQ(smbios.Strings(0x11), Strings{"RQ40LV-2"});
  // The event closes even so: a failed update is not tried again.
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

// A producer may answer with a warning and no record: that type is skipped.
TEST_P(SmbiosNamesTest, WarningWithoutARecordSkipsOnlyThatType) {
  SetStrap(1);
  smbios.AddRecord(2, 0x11, BaseboardArea(1), {"RQ40MT-7H"});
  // EFI_ERROR does not count a warning as an error, so the driver also has to notice that no
  // record came back before it reads one. The fault hits the first search, the one for type 1.
  machine.faults.Arm("Smbios.GetNext", 1, EFI_WARN_STALE_DATA);
  InstallSmbios();
  auto searches = machine.trace.CallArgs("Smbios.GetNext");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0][1], 1u);
  EXPECT_EQ(smbios.Strings(0x11), Strings{"RQ40LV-2"});
  EXPECT_EQ(machine.CountCalls("Smbios.UpdateString"), 1u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

TEST_P(SmbiosNamesTest, ProtocolNotLocatedKeepsTheEventForTheNextInstallation) {
  SetStrap(1);
  smbios.AddRecord(1, 0x10, SystemArea(1), {"RQ40MT-7H"});
  // Found installed without an interface, then located with an error.
  EFI_HANDLE handle = nullptr;
  // This installation uses up LocateProtocol call 1. The fault is armed for call 2, which the next
  // installation makes, and the third one succeeds.
  ASSERT_EQ(dxe.Install(gEfiSmbiosProtocolGuid, nullptr, &handle), EFI_SUCCESS);
  dxe.SystemTable()->BootServices->UninstallProtocolInterface(
      handle, const_cast<EFI_GUID *>(&gEfiSmbiosProtocolGuid), nullptr);
  machine.faults.Arm("LocateProtocol", 2, EFI_NOT_FOUND);
  InstallSmbios();
  EXPECT_EQ(machine.CountCalls("LocateProtocol"), 2u);
  EXPECT_EQ(machine.CountCalls("Smbios.GetNext"), 0u);
  EXPECT_EQ(StrapReads(), 0u);
  // Three open events mean that the driver is still waiting; two mean that it is done.
  EXPECT_EQ(dxe.OpenEvents(), 3u);

  InstallSmbios();
  EXPECT_EQ(smbios.Strings(0x10), Strings{"RQ40LV-2"});
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

// An unknown variant leaves what the producer wrote; the reading would not
// change, so the notification is done. Host build only: the PCH series the
// module caches is forgotten in between.
class StrapFailureNamesTest : public SmbiosNamesFixture,
                              public ::testing::WithParamInterface<EFI_STATUS> {};

TEST_P(StrapFailureNamesTest, UpdatesNothing) {
  SetStrap(1);
  FailStrap(GetParam());
  // The record matches and the strap asks for a rename, so the failed strap read is what has to
  // hold the update back.
  smbios.AddRecord(1, 0x10, SystemArea(1), {"RQ40MT-7H"});
  InstallSmbios();
  EXPECT_EQ(machine.CountCalls("Smbios.UpdateString"), 0u);
  EXPECT_EQ(smbios.Strings(0x10), Strings{"RQ40MT-7H"});
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Failures, StrapFailureNamesTest,
                         ::testing::Values(EFI_INVALID_PARAMETER, EFI_UNSUPPORTED));

}  // namespace
