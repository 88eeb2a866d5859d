// The simulated SMBIOS producer and Ethernet controller keep the rules a driver
// relies on; the trace names the registers the devices describe.
#include <functional>

#include "hal/hal.h"
#include "tests/board_dxe/dxe_board.h"

namespace {

using Strings = std::vector<std::string>;

class SimSmbiosTest : public BoardDxeTest {
 protected:
  EFI_SMBIOS_PROTOCOL *p = smbios.Protocol();
  SMBIOS_EDIT_PROTOCOL *edit = smbios.EditProtocol();

  // Collects the handles that GetNext yields, beginning with SMBIOS_HANDLE_PI_RESERVED, which asks
  // for the first record. GetNext writes the handle it found back into h, so the next round
  // continues after that record. A null type matches records of every type.
  std::vector<uint16_t> Walk(EFI_SMBIOS_TYPE *type) {
    std::vector<uint16_t> out;
    EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER *rec = nullptr;
    while (p->GetNext(p, &h, type, &rec, nullptr) == EFI_SUCCESS) {
      EXPECT_EQ(rec->Handle, h);
      out.push_back(h);
    }
    // The call that finds nothing more must put the reserved value back, so that a caller reusing
    // h starts over instead of resuming at the last record.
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
  // String numbers count from 1, so 2 picks the product. Its replacement is longer, and the "1.0"
  // behind it has to move up rather than be overwritten.
  UINTN n = 2;
  ASSERT_EQ(p->UpdateString(p, &h, &n, const_cast<CHAR8 *>("A much longer product")), EFI_SUCCESS);
  EXPECT_EQ(smbios.Strings(h), (Strings{"Maker", "A much longer product", "1.0"}));
  n = 1;
  ASSERT_EQ(p->UpdateString(p, &h, &n, const_cast<CHAR8 *>("M")), EFI_SUCCESS);
  EXPECT_EQ(smbios.Strings(h), (Strings{"M", "A much longer product", "1.0"}));
  // Header and formatted area stay; the size follows the strings.
  const uint8_t *r = smbios.Record(h);
  EXPECT_EQ(std::vector<uint8_t>(r, r + 7), (std::vector<uint8_t>{1, 7, 0x10, 0, 1, 2, 3}));
  // Seven bytes of header and formatted area, then "M" with its NUL (2), the 21-character product
  // with its NUL (22), "1.0" with its NUL (4) and the NUL that ends the set: 36 bytes.
  EXPECT_EQ(smbios.RecordSize(h), 7u + 2 + 22 + 4 + 1);

  // Number 0 means that a field has no string, and 4 lies past the three that exist.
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
  // h now holds 0 from the first call, so this asks for a handle in use instead of a new one.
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
  // Instances count from 1 within one type, in handle order. Type 41 sits at 0x30, 0x31 and 0x35,
  // so instance 2 is 0x31, although that record was added first.
  ASSERT_EQ(edit->GetRecordCopy(41, 2, &copy, &extra), EFI_SUCCESS);
  EXPECT_TRUE(dxe.IsPool(copy));
  EXPECT_EQ(copy->Handle, 0x31);
  EXPECT_EQ(std::memcmp(copy, smbios.Record(0x31), smbios.RecordSize(0x31)), 0);
  EXPECT_NE(static_cast<const void *>(copy), smbios.Record(0x31));
  // The copy belongs to the caller, and freeing it must bring the pool count back to zero.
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
  // The address registers hold the MAC low byte first: 1, 2, 3, 4 reads as 0x04030201. The next
  // register has 5 and 6 in its low half, 0x0605, and bit 31 marks the entry valid.
  EXPECT_EQ(machine.MmioRead(0x80005400, 4), 0x04030201u);
  EXPECT_EQ(machine.MmioRead(0x80005404, 4), 0x80000605u);
  // Moving BAR0 away leaves nothing at the old address.
  machine.MmioWrite(0xE00FE010, 4, 0x90000000);
  EXPECT_EQ(machine.MmioRead(0x80005400, 4), 0xFFFFFFFFu);
}

}  // namespace

namespace {

// Every traced access names the register it reached and decodes its fields
// from the module headers' masks; an access no device describes stays bare.
TEST_F(BoardDxeTest, TraceNamesAndDecodesEachRegister) {
  // The high byte 0x13 is the opcode. The low byte 0x02 has bit 0, busy, clear and gives a
  // completion value of 1 from bit 1 up.
  pch.bridge.Set(sim::SidebandBridge::SB_STATUS_REG, 2, 0x1302);
  // The expected fields can be worked out by hand. From the low byte up, 0x232200 is primary 0,
  // secondary 0x22, subordinate 0x23 and latency 0. In 0x80000100, bits 31 and 30 give RESET=2 and
  // bit 8 gives DIRECTION=1.
  struct Case {
    std::function<void()> access;
    const char *shown;
  } cases[] = {
      {[] { MmioRead16(0xE00F8002); },
       "mem read16  0xE00F8002 -> 0x4385  PCI 00:1F.0 vendor and device ID +2: DEVICE=0x4385"},
      {[] { MmioRead16(0xE00F90D8); },
       "mem read16  0xE00F90D8 -> 0x1302  "
       "PCI 00:1F.1 sideband status: BUSY=0 COMPLETION=1 OPCODE=0x13"},
      {[] { MmioWrite8(0xE00E6004, 0x06); },
       "mem write8 0xE00E6004 <- 0x6  PCI 00:1C.6 command: IO=0 MEM=1 BUS_MASTER=1"},
      {[] { MmioWrite32(0xE00E6018, 0x232200); },
       "mem write32 0xE00E6018 <- 0x232200  "
       "PCI 00:1C.6 bus numbers: PRIMARY=0 SECONDARY=0x22 SUBORDINATE=0x23 LATENCY=0"},
      {[] { MmioWrite32(0xFD6A0820, 0x80000100); },
       "mem write32 0xFD6A0820 <- 0x80000100  GPIO group 0x080F pad 0 DW0: RESET=2 "
       "INPUT_OVERRIDE=0 EVENT=0 INVERT=0 ROUTE=0 MODE=0 DIRECTION=1 RX_STATE=0 TX_STATE=0"},
      {[] { MmioRead32(0xFD6A00A0); },
       "mem read32  0xFD6A00A0 -> 0x0  GPIO group 0x080F pads 0-31 configuration lock"},
      {[] { IoRead32(0x1808); }, "PM timer count: COUNT="},
      {[] { MmioRead32(0xE00F0000); }, "mem read32  0xE00F0000 -> 0xFFFFFFFF"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.shown);
    machine.trace.clear();
    c.access();
    auto acc = machine.Accesses();
    ASSERT_EQ(acc.size(), 1u);
    std::string shown = acc[0].ToString();
    // The timer's count is left out of the expected text, so this case looks for a fragment; the
    // others must match the whole line.
    if (std::string(c.shown).rfind("PM timer", 0) == 0)
      EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    else
      EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
