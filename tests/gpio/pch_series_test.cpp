/*
 * Checks how the PCH device ID selects one of two GPIO group tables and what the lookups built on
 * that choice return. A recognised series is read from the device once and remembered, while an
 * unrecognised one is read again. Group numbers and pad counts follow the series, but the
 * alternative reset groups do not. The tests pick a part, adjust it and clear the trace before the
 * calls they judge by accesses.
 */
#include "gpio/pch_series.h"

#include <cstring>

#include "tests/gpio/gpio_board.h"

namespace {

using sim::TraceKind;

class PchSeriesTest : public PchBoard {};

// The series follows the device ID with its low five bits ignored; anything
// else, an absent controller included, uses the H table and is detected again
// on every call.
TEST_F(PchSeriesTest, SeriesTableAndNumberingFollowTheDeviceId) {
  // The IDs probe both ends of each 32-value block: 0x439F with its low five bits cleared is
  // 0x4380, still H, while 0x43A0 stays as it is and matches neither series.
  struct Case {
    uint16_t deviceId;
    bool present;
    PchSeries series;
    const GpioGroupInfo *table;
    UINT32 rows, first, last;
    size_t idReadsForThreeCalls;
  } cases[] = {
      {0x4380, true, PCH_SERIES_H, GpioGroupTableH, 19, 0x0800, 0x0812, 1},
      {0x439F, true, PCH_SERIES_H, GpioGroupTableH, 19, 0x0800, 0x0812, 1},
      {0xA080, true, PCH_SERIES_LP, GpioGroupTableLp, 18, 0x0900, 0x0911, 1},
      {0xA09F, true, PCH_SERIES_LP, GpioGroupTableLp, 18, 0x0900, 0x0911, 1},
      {0x43A0, true, PCH_SERIES_UNKNOWN, GpioGroupTableH, 19, 0x0800, 0x0812, 3},
      {0x0000, true, PCH_SERIES_UNKNOWN, GpioGroupTableH, 19, 0x0800, 0x0812, 3},
      {0xFFFF, false, PCH_SERIES_UNKNOWN, GpioGroupTableH, 19, 0x0800, 0x0812, 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.deviceId);
    UsePart(c.present ? sim::PchPart::H : sim::PchPart::Absent);
    // The LP rows replace just the ID of an H part. A series remembered from the previous case
    // must be gone by now, or 0xA080 after 0x439F would still answer H.
    if (c.present) pch.SetDeviceId(c.deviceId);
    machine.trace.clear();
    for (int i = 0; i < 3; i++) EXPECT_EQ(GetPchSeries(), c.series);
    // Counted before the lookups below, because with an unknown series they read the ID again.
    EXPECT_EQ(machine.trace.Count(TraceKind::MmioRead, kLpcDeviceId), c.idReadsForThreeCalls);
    for (auto &a : Accesses()) EXPECT_EQ(a.width, 2u) << "the device ID is one 16-bit read";

    UINT32 rows = 0;
    EXPECT_EQ(GetGpioGroupTable(&rows), c.table);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(IsPchLp(), c.series == PCH_SERIES_LP);
    EXPECT_EQ(GetGpioGroupNumber(0), c.first);
    EXPECT_EQ(GetGpioGroupNumber(5), c.first + 5);
    EXPECT_EQ(GetLastGpioGroupNumber(), c.last);
    EXPECT_EQ(IsStrapPadValid(), c.series != PCH_SERIES_LP);
  }
}

// The tables are the silicon's layout, byte for byte, as the simulated PCH has it.
TEST_F(PchSeriesTest, TablesMatchTheSiliconLayout) {
  static_assert(sizeof(sim::GpioGroupLayout) == sizeof(GpioGroupInfo));
  struct Case {
    const GpioGroupInfo *table;
    size_t bytes;
    const std::vector<sim::GpioGroupLayout> &layout;
  } cases[] = {{GpioGroupTableH, sizeof(GpioGroupTableH), sim::GpioLayoutH()},
               {GpioGroupTableLp, sizeof(GpioGroupTableLp), sim::GpioLayoutLp()}};
  for (auto &c : cases) {
    // An ASSERT, since the loop would read past a table shorter than the layout.
    ASSERT_EQ(c.bytes, c.layout.size() * 30);
    for (size_t row = 0; row < c.layout.size(); row++)
      EXPECT_EQ(std::memcmp(&c.table[row], &c.layout[row], 30), 0) << "row " << row;
  }
  // Little-endian 16-bit columns: row 15 of the H table starts 6A 00 34 00.
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(&GpioGroupTableH[15]);
  EXPECT_EQ(bytes[0], 0x6A);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0x34);
  EXPECT_EQ(bytes[28], 12);
  EXPECT_EQ(GpioGroupTableLp[4].GpeEnableReg, REG_ABSENT);
}

TEST_F(PchSeriesTest, PadCountsIgnoreThePrefixAndStopAtTheTable) {
  // The prefix is dropped, so 0x090F on an H part is row 15 like 0x080F. H rows end at 18 and LP
  // rows at 17, so 0x0813 and 0x0912 are one too far and give 0.
  struct Case {
    sim::PchPart part;
    UINT32 group;
    UINT16 pads;
  } cases[] = {
      {sim::PchPart::H, 0x080F, 12},
      {sim::PchPart::H, 0x090F, 12},
      {sim::PchPart::H, 0x080C, 84},
      {sim::PchPart::H, 0x0812, 14},
      {sim::PchPart::H, 0x0813, 0},
      {sim::PchPart::H, 0x081F, 0},
      {sim::PchPart::LP, 0x0911, 91},
      {sim::PchPart::LP, 0x0811, 91},
      {sim::PchPart::LP, 0x0912, 0},
      {sim::PchPart::LP, 0x0900, 26},
      {sim::PchPart::Unrecognised, 0x080F, 12},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.group);
    UsePart(c.part);
    EXPECT_EQ(GetGpioGroupPadCount(c.group), c.pads);
  }
}

TEST_F(PchSeriesTest, AltResetGroupsAreTwoFixedNumbers) {
  for (auto part : {sim::PchPart::H, sim::PchPart::LP}) {
    UsePart(part);
    machine.trace.clear();
    EXPECT_TRUE(IsGpioAltResetGroup(0x0809));
    EXPECT_TRUE(IsGpioAltResetGroup(0x0905));
    // Here the prefix does count: 0x0909 and 0x0805 are the two groups with prefixes swapped.
    // 0x10809 would match if cut to 16 bits.
    for (UINT32 other : {0x080Fu, 0x0909u, 0x0805u, 0x0009u, 0x10809u})
      EXPECT_FALSE(IsGpioAltResetGroup(other)) << std::hex << other;
    EXPECT_TRUE(machine.trace.empty()) << "the series is not consulted";
  }
}

}  // namespace
