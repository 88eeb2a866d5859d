// Which frame of the code at an address an origin shows as its source line:
// the innermost that is not a seam accessor and has a line.
#include <gtest/gtest.h>

#include "sim/emu/guest_image.h"

namespace {

using Frames = std::vector<host::SourceFrame>;
using Source = sim::Origin::Source;

TEST(OriginSource, TheInnermostModuleLineThatHasOne) {
  const host::SourceFrame accessor{"MmioRead32", "hal/x86/hal_x86.cpp", 27},
      helper{"MmioAndThenOr32", "hal/hal.h", 33}, pad{"GpioReadPadDw0", "gpio/gpio_strap_pad.cpp", 30},
      merged{"PrivateCfgAddress", "gpio/gpio_reg.h", 0}, strap{"GetVariantStrap", "gpio/variant_strap.cpp", 33},
      owner{"GpioReadPadOwner", "gpio/gpio_strap_pad.cpp", 24}, placed{"ReadOnboardLanMac", "dxe/board/lan.cpp", 0},
      memset{"memset", "hal/x86/compiler_support.cpp", 20}, entry{"BoardInitDxeEntry", "dxe/board/init.cpp", 52};
  struct Case {
    const char *what;
    Frames frames;
    std::optional<Source> expected;
  } cases[] = {
      {"no line table there", {}, std::nullopt},
      {"code of the function itself", {strap}, Source{"gpio/variant_strap.cpp", 33, ""}},
      {"an inlined function", {pad, strap}, Source{"gpio/gpio_strap_pad.cpp", 30, "GpioReadPadDw0"}},
      {"a seam accessor: its caller's line", {accessor, pad, strap},
       Source{"gpio/gpio_strap_pad.cpp", 30, "GpioReadPadDw0"}},
      {"a seam helper in the function itself", {helper, strap}, Source{"gpio/variant_strap.cpp", 33, ""}},
      {"line 0 inlined: the call of it", {merged, owner, strap}, Source{"gpio/gpio_strap_pad.cpp", 24, "GpioReadPadOwner"}},
      {"line 0 in the function itself: its file", {placed}, Source{"dxe/board/lan.cpp", std::nullopt, ""}},
      {"a function of the seam placed out of line", {memset}, Source{"hal/x86/compiler_support.cpp", 20, ""}},
      {"an inlined function not begun: at its call's line", {{"DxeDriverStartup", "dxe/board/init.cpp", 52}, entry},
       Source{"dxe/board/init.cpp", 52, ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(emu::SourceOf(c.frames), c.expected);
  }
}

TEST(OriginSource, TextAfterTheFunction) {
  sim::Origin o;
  o.image = "BoardInitPei.efi", o.offset = 0x92F, o.function = sim::Origin::Function{"GetVariantStrap", 0x1E2};
  EXPECT_EQ(o.ToString(), "BoardInitPei.efi+0x92F (GetVariantStrap+0x1E2)");
  o.source = Source{"gpio/gpio_strap_pad.cpp", 30, "GpioReadPadDw0"};
  o.callSource = Source{"gpio/variant_strap.cpp", 31, ""};
  EXPECT_EQ(o.ToString(), "BoardInitPei.efi+0x92F (GetVariantStrap+0x1E2, gpio/gpio_strap_pad.cpp:30 in GpioReadPadDw0)");
  // As a call's origin, the line of the call.
  EXPECT_EQ(o.ToString(true), "BoardInitPei.efi+0x92F (GetVariantStrap+0x1E2, gpio/variant_strap.cpp:31)");
  o.source = Source{"dxe/board/smbios_prune.cpp", std::nullopt, ""};
  o.function.reset();
  EXPECT_EQ(o.ToString(), "BoardInitPei.efi+0x92F (dxe/board/smbios_prune.cpp)");
}

}  // namespace
