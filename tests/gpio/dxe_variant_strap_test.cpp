// The DXE driver's copy of the read path: its own strap pad (pad 1), its own
// direct read of the device ID, and no configuration.
#include "gpio/gpio_instance.h"
#include "gpio/variant_strap.h"
#include "tests/gpio/gpio_board.h"

namespace {

using sim::GpioRegRole;
using sim::TraceKind;
constexpr TraceKind R = TraceKind::MmioRead;

class DxeVariantStrapTest : public PchBoard {};

TEST_F(DxeVariantStrapTest, ReadsPadOneAsItsConfigurationStands) {
  static_assert(GPIO_STRAP_PAD == 1);
  struct Case {
    const char *what;
    sim::PchPart part;
    uint32_t ownership;
    bool pin;
    EFI_STATUS status;
    UINT32 value;  // 7: untouched
  } cases[] = {
      {"input high", sim::PchPart::H, 0, true, EFI_SUCCESS, 1},
      {"input low", sim::PchPart::H, 0, false, EFI_SUCCESS, 0},
      {"pad 1 owned elsewhere", sim::PchPart::H, 0x10, true, EFI_UNSUPPORTED, 7},
      {"other owner codes", sim::PchPart::H, 0x30, true, EFI_UNSUPPORTED, 7},
      {"owner field's upper bits are not the owner", sim::PchPart::H, 0xC0, true, EFI_SUCCESS, 1},
      {"pad 0 owned elsewhere", sim::PchPart::H, 0x1, true, EFI_SUCCESS, 1},
      {"unrecognised PCH reads as H", sim::PchPart::Unrecognised, 0, true, EFI_SUCCESS, 1},
      {"absent LPC controller reads as H", sim::PchPart::Absent, 0, true, EFI_SUCCESS, 1},
      {"LP series", sim::PchPart::LP, 0, true, EFI_INVALID_PARAMETER, 7},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    UsePart(c.part);
    if (c.part != sim::PchPart::LP) {
      pch.SetGroupReg(GpioRegRole::Ownership, kStrapGroup, 0, c.ownership);
      pch.SetPinLevel(kStrapGroup, 1, c.pin);
      pch.SetPinLevel(kStrapGroup, 0, !c.pin);
      pch.SetCfgLock(kStrapGroup, 1, true);  // a lock does not matter to a read
    }
    machine.trace.clear();
    UINT32 value = 7;
    EXPECT_EQ(GetDxeVariantStrap(&value), c.status);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(machine.trace.Writes().size(), 0u);
    if (c.part == sim::PchPart::LP) EXPECT_TRUE(GpioAccesses().empty());
  }
  EXPECT_EQ(GetDxeVariantStrap(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DxeVariantStrapTest, AccessesAreTheDeviceIdOwnerAndDw0) {
  pch.SetPinLevel(kStrapGroup, 1, true);
  UINT32 value = 0;
  EXPECT_EQ(GetDxeVariantStrap(&value), EFI_SUCCESS);
  EXPECT_EQ(Accesses(), (std::vector<Access>{{R, kLpcDeviceId, 2, sim::Pch::kDeviceIdH},
                                             {R, Port6A(0x034), 4, 0},
                                             {R, Port6A(0x830), 4, 2}}));
  // Detected once: the next read goes straight to the pad.
  machine.trace.clear();
  EXPECT_EQ(GetDxeVariantStrap(&value), EFI_SUCCESS);
  EXPECT_EQ(machine.trace.Count(R, kLpcDeviceId), 0u);
  EXPECT_EQ(Accesses().size(), 2u);
}

TEST_F(DxeVariantStrapTest, UnrecognisedPchIsDetectedOnEveryCall) {
  UsePart(sim::PchPart::Unrecognised);
  for (int i = 0; i < 3; i++) EXPECT_EQ(GetPchSeries(), PCH_SERIES_UNKNOWN);
  EXPECT_EQ(machine.trace.Count(R, kLpcDeviceId), 3u);
  UsePart(sim::PchPart::LP);
  EXPECT_FALSE(IsStrapPadValid());
}

}  // namespace
