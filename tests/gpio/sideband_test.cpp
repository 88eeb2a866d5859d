/*
 * Follows SendSidebandMessage access by access on a simulated bridge. Bad arguments are refused
 * before the hardware is touched; then the call looks for the bridge, waits until it is idle,
 * writes address, opcode, routing and data, sets the start bit and polls for the end. The
 * completion code decides the returned status and is handed back in the response byte. Tests set
 * busy spells and completions on the bridge directly and inspect the messages it received.
 */
#include "gpio/sideband.h"

#include <climits>

#include "tests/gpio/gpio_board.h"

namespace {

using sim::TraceKind;
constexpr TraceKind R = TraceKind::MmioRead;
constexpr TraceKind W = TraceKind::MmioWrite;

class SidebandTest : public PchBoard {
 protected:
  sim::SidebandBridge &bridge = pch.bridge;
};

TEST_F(SidebandTest, RefusedOpcodesTouchNothing) {
  // 0x113 and -0xED both have 0x13, the accepted lock write, as their low byte. They are refused
  // only if the opcode is checked at full width.
  for (INT32 opcode : {2, 3, 8, 0x12, 0x14, 0xFF, 0x113, -1, -0xED, INT_MIN}) {
    SCOPED_TRACE(opcode);
    UINT32 data = 0x55;
    UINT8 response = 0x77;
    EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, opcode, &data, &response), EFI_INVALID_PARAMETER);
    EXPECT_EQ(response, 0x77);
    EXPECT_EQ(data, 0x55u);
  }
  EXPECT_TRUE(machine.trace.empty());
}

TEST_F(SidebandTest, AbsentBridgeIsADeviceError) {
  // A missing PCI device reads as all ones, so the call must stop after the vendor ID and leave
  // the response alone.
  bridge.present = false;
  UINT32 data = 1;
  UINT8 response = 0x77;
  EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, SB_OPCODE_LOCK_WRITE, &data, &response),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(response, 0x77);
  EXPECT_EQ(Accesses(), (std::vector<Access>{{R, kSbVendorId, 2, 0xFFFF}}));
}

// With the bridge idle a message is four writes, two read-modify-writes and
// three reads, in this order, at these widths.
TEST_F(SidebandTest, LockWriteIsExactlyItsAccesses) {
  UINT32 data = 0x00000001;
  UINT8 response = 0x77;
  EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, SB_OPCODE_LOCK_WRITE, &data, &response), EFI_SUCCESS);
  EXPECT_EQ(response, 0);
  EXPECT_EQ(data, 1u);
  // The address word is port 0x6A in the top byte over offset 0xA0. The status word carries opcode
  // 0x13 in its high byte, and bit 0 both starts the message and shows it in progress: 0x1301 is
  // written, and 0x1300 read back means finished with completion 0.
  EXPECT_EQ(Accesses(), (std::vector<Access>{
                            {R, kSbVendorId, 2, 0x8086},
                            {R, kSbStatus, 2, 0x0000},
                            {W, kSbAddress, 4, 0x6A0000A0},
                            {W, kSbAddressHigh, 4, 0},
                            {R, kSbStatus, 2, 0x0000},
                            {W, kSbStatus, 2, 0x1300},
                            {W, kSbRouting, 2, 0xF000},
                            {W, kSbData, 4, 1},
                            {R, kSbStatus, 2, 0x1300},
                            {W, kSbStatus, 2, 0x1301},
                            {R, kSbStatus, 2, 0x1300},
                        }));
  size_t reads = 0, writes = 0;
  for (auto &a : Accesses()) (a.kind == R ? reads : writes)++;
  EXPECT_EQ(reads, 3u + 2u);   // three reads and the reads of the two read-modify-writes
  EXPECT_EQ(writes, 4u + 2u);  // four writes and the writes of the two read-modify-writes
  // The bridge delivered it: the strap group's configuration lock took the value.
  EXPECT_EQ(pch.GroupReg(sim::GpioRegRole::CfgLock, kStrapGroup, 0), 1u);
}

// Every accepted opcode with every completion status: what is sent, what comes
// back, and what one more read costs for an opcode that returns data.
TEST_F(SidebandTest, OpcodesAndCompletionStatuses) {
  struct Opcode {
    INT32 opcode;
    bool returnsData;
  } opcodes[] = {{0, true}, {1, false}, {4, true},    {5, false},
                 {6, true}, {7, false}, {0x13, false}};
  // Indexed by completion code. Codes 1 and 3 share EFI_DEVICE_ERROR, so a caller can tell them
  // apart only by the response byte.
  const EFI_STATUS results[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_NO_RESPONSE, EFI_DEVICE_ERROR};
  for (auto &op : opcodes) {
    for (UINT8 completion = 0; completion < 4; completion++) {
      SCOPED_TRACE(testing::Message() << "opcode " << op.opcode << " completion " << +completion);
      // Selecting the part anew drops the previous pass's messages, so exactly one is expected
      // below.
      UsePart(sim::PchPart::H);
      // The target: the strap group's output lock register, port 0x6A offset 0xA4.
      pch.SetGroupReg(sim::GpioRegRole::OutputLock, kStrapGroup, 0, 0x21);
      machine.trace.clear();
      bridge.QueueCompletion(completion);
      UINT32 data = 0xC0DE;
      UINT8 response = 0x77;
      EXPECT_EQ(SendSidebandMessage(0x6A, 0xA4, op.opcode, &data, &response), results[completion]);
      EXPECT_EQ(response, completion);
      ASSERT_EQ(bridge.messages.size(), 1u);
      EXPECT_EQ(bridge.messages[0].opcode, op.opcode);
      EXPECT_EQ(bridge.messages[0].routing, 0xF000);
      EXPECT_EQ(bridge.messages[0].data, op.returnsData ? 0u : 0xC0DEu);
      // The data register is read back only after a success, which makes eleven accesses twelve. A
      // failed read leaves the caller's 0xC0DE in place.
      bool readsBack = op.returnsData && completion == 0;
      EXPECT_EQ(data, readsBack ? 0x21u : 0xC0DEu);
      EXPECT_EQ(machine.trace.Count(R, kSbData), readsBack ? 1u : 0u);
      EXPECT_EQ(Accesses().size(), readsBack ? 12u : 11u);
      bool lockWritten = op.opcode == SB_OPCODE_LOCK_WRITE && completion == 0;
      EXPECT_EQ(pch.GroupReg(sim::GpioRegRole::OutputLock, kStrapGroup, 0),
                lockWritten ? 0xC0DEu : 0x21u);
    }
  }
}

TEST_F(SidebandTest, OffsetAboveSixteenBitsGoesToTheHighRegister) {
  UINT32 data = 0;
  UINT8 response;
  // The offset splits into 0x789A, joined with port 0xC3 as 0xC300789A, and 0x123456 for the high
  // register.
  EXPECT_EQ(SendSidebandMessage(0xC3, 0x123456789AULL, 1, &data, &response), EFI_SUCCESS);
  // Without this count the loop would also pass if the address were never written.
  EXPECT_EQ(machine.trace.Count(W, kSbAddress), 1u);
  for (auto &a : Accesses()) {
    if (a.kind == W && a.address == kSbAddress) EXPECT_EQ(a.value, 0xC300789Au);
    if (a.kind == W && a.address == kSbAddressHigh) EXPECT_EQ(a.value, 0x00123456u);
  }
  ASSERT_EQ(bridge.messages.size(), 1u);
  EXPECT_EQ(bridge.messages[0].offset, 0x123456789AULL);
  EXPECT_EQ(pch.unhandledMessages, 0u);
}

TEST_F(SidebandTest, WaitsOutABusyBridgeWithinTheLimit) {
  // For {3, 4} the status is read 3 + 1 times before the start, 4 + 1 times after it and twice to
  // rewrite it, 11 in all.
  struct Case {
    uint64_t busyBefore, busyAfter;
  } cases[] = {{5, 0}, {0, 7}, {3, 4}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.busyBefore << " " << c.busyAfter);
    // The cases share one bridge, so its counter has to restart here.
    bridge.statusReads = 0;
    bridge.BusyFor(c.busyBefore);
    bridge.busyAfterStart = c.busyAfter;
    UINT32 data = 0x20;
    UINT8 response = 0x77;
    EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, SB_OPCODE_LOCK_WRITE, &data, &response), EFI_SUCCESS);
    EXPECT_EQ(response, 0);
    // Polls until idle on each side, plus the read of the opcode placement and the start.
    EXPECT_EQ(bridge.statusReads, c.busyBefore + 1 + c.busyAfter + 1 + 2);
    // Starting while busy would disturb a message already under way, however long the wait.
    EXPECT_EQ(bridge.startsWhileBusy, 0u);
    EXPECT_EQ(pch.GroupReg(sim::GpioRegRole::CfgLock, kStrapGroup, 0), 0x20u);
  }
}

TEST_F(SidebandTest, NullDataOrResponseIsRefusedBeforeAnyAccess) {
  UINT32 data = 0;
  UINT8 response = 0;
  EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, SB_OPCODE_LOCK_WRITE, nullptr, &response),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, 0, &data, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(machine.trace.empty());
}

}  // namespace
