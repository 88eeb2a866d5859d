// The simulated SMBIOS producer and Ethernet controller keep the rules a driver
// relies on.
#include "tests/board_dxe/dxe_board.h"

namespace {

using Strings = std::vector<std::string>;

class SimSmbiosTest : public BoardDxeTest {
 protected:
  EFI_SMBIOS_PROTOCOL *p = smbios.Protocol();
  SMBIOS_EDIT_PROTOCOL *edit = smbios.EditProtocol();

  std::vector<uint16_t> Walk(EFI_SMBIOS_TYPE *type) {
    std::vector<uint16_t> out;
    EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER *rec = nullptr;
    while (p->GetNext(p, &h, type, &rec, nullptr) == EFI_SUCCESS) {
      EXPECT_EQ(rec->Handle, h);
      out.push_back(h);
    }
    EXPECT_EQ(h, SMBIOS_HANDLE_PI_RESERVED);
    return out;
  }
};

TEST_F(SimSmbiosTest, GetNextWalksInHandleOrderWithAndWithoutType) {
  smbios.AddRecord(2, 0x20, {1, 0}, {"b"});
  smbios.AddRecord(1, 0x05, {1}, {"a"});
  smbios.AddRecord(2, 0x10, {1}, {"c"});
  smbios.AddRecord(127, 0xFFFE, {}, {});  // lowest free handle
  EXPECT_EQ(Walk(nullptr), (std::vector<uint16_t>{0x00, 0x05, 0x10, 0x20}));
  EFI_SMBIOS_TYPE two = 2, three = 3;
  EXPECT_EQ(Walk(&two), (std::vector<uint16_t>{0x10, 0x20}));
  EXPECT_TRUE(Walk(&three).empty());
}

TEST_F(SimSmbiosTest, UpdateStringRewritesTheStringSet) {
  uint16_t h = smbios.AddRecord(1, 0x10, {1, 2, 3}, {"Maker", "RQ40MT-7H", "1.0"});
  UINTN n = 2;
  ASSERT_EQ(p->UpdateString(p, &h, &n, const_cast<CHAR8 *>("A much longer product")), EFI_SUCCESS);
  EXPECT_EQ(smbios.Strings(h), (Strings{"Maker", "A much longer product", "1.0"}));
  n = 1;
  ASSERT_EQ(p->UpdateString(p, &h, &n, const_cast<CHAR8 *>("M")), EFI_SUCCESS);
  EXPECT_EQ(smbios.Strings(h), (Strings{"M", "A much longer product", "1.0"}));
  // Header and formatted area stay; the size follows the strings.
  const uint8_t *r = smbios.Record(h);
  EXPECT_EQ(std::vector<uint8_t>(r, r + 7), (std::vector<uint8_t>{1, 7, 0x10, 0, 1, 2, 3}));
  EXPECT_EQ(smbios.RecordSize(h), 7u + 2 + 22 + 4 + 1);

  for (UINTN bad : {0u, 4u}) {
    n = bad;
    EXPECT_EQ(p->UpdateString(p, &h, &n, const_cast<CHAR8 *>("x")), EFI_NOT_FOUND) << bad;
  }
  std::string tooLong(65, 'x');
  n = 1;
  EXPECT_EQ(p->UpdateString(p, &h, &n, tooLong.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(smbios.Strings(h), (Strings{"M", "A much longer product", "1.0"}));
}

TEST_F(SimSmbiosTest, AddAssignsHandlesAndRefusesTakenOnes) {
  uint8_t rec[] = {8, 9, 0, 0, 1, 0, 2, 0, 0, 'J', '1', 0, 0};
  EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(p->Add(p, nullptr, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(rec)), EFI_SUCCESS);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(smbios.Strings(0), (Strings{"J1"}));
  EXPECT_NE(p->Add(p, nullptr, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(rec)), EFI_SUCCESS);
  EXPECT_EQ(smbios.Handles().size(), 1u);
}

TEST_F(SimSmbiosTest, RemoveAndDeleteRecordTakeOnlyTheirRecord) {
  for (uint16_t h : {1, 2, 3, 4}) smbios.AddRecord(41, h, {}, {});
  EXPECT_EQ(p->Remove(p, 2), EFI_SUCCESS);
  EXPECT_EQ(edit->DeleteRecord(4), EFI_SUCCESS);
  EXPECT_EQ(edit->DeleteRecord(4), EFI_NOT_FOUND);
  EXPECT_EQ(p->Remove(p, 9), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smbios.Handles(), (std::vector<uint16_t>{1, 3}));
}

TEST_F(SimSmbiosTest, GetRecordCopyCountsInstancesOfTheTypeInTableOrder) {
  smbios.AddRecord(41, 0x31, {}, {"second"});
  smbios.AddRecord(8, 0x20, {}, {"port"});
  smbios.AddRecord(41, 0x30, {}, {"first"});
  smbios.AddRecord(41, 0x35, {}, {"third"});
  EFI_SMBIOS_TABLE_HEADER *copy = nullptr;
  UINT64 extra = 0;
  ASSERT_EQ(edit->GetRecordCopy(41, 2, &copy, &extra), EFI_SUCCESS);
  EXPECT_TRUE(dxe.IsPool(copy));
  EXPECT_EQ(copy->Handle, 0x31);
  EXPECT_EQ(std::memcmp(copy, smbios.Record(0x31), smbios.RecordSize(0x31)), 0);
  EXPECT_NE(static_cast<const void *>(copy), smbios.Record(0x31));
  dxe.SystemTable()->BootServices->FreePool(copy);
  EXPECT_EQ(dxe.OutstandingPool(), 0u);

  for (UINT8 missing : {0, 4})
    EXPECT_EQ(edit->GetRecordCopy(41, missing, &copy, &extra), EFI_NOT_FOUND);
  EXPECT_EQ(edit->GetRecordCopy(2, 1, &copy, &extra), EFI_NOT_FOUND);
  EXPECT_EQ(dxe.OutstandingPool(), 0u);
}

using SimEthernetTest = BoardDxeTest;

TEST_F(SimEthernetTest, RegistersAnswerOnlyWithMemoryDecodingOn) {
  auto &nic = pci.Attach<sim::EthernetController>(
      0x1F, 6, machine, 0x0D4C, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}, 0x80000000u);
  EXPECT_EQ(machine.MmioRead(0x80005400, 4), 0xFFFFFFFFu);
  nic.Set(4, 1, 0x02);
  EXPECT_EQ(machine.MmioRead(0x80005400, 4), 0x04030201u);
  EXPECT_EQ(machine.MmioRead(0x80005404, 4), 0x80000605u);
  // Moving BAR0 away leaves nothing at the old address.
  machine.MmioWrite(0xE00FE010, 4, 0x90000000);
  EXPECT_EQ(machine.MmioRead(0x80005400, 4), 0xFFFFFFFFu);
}

}  // namespace
