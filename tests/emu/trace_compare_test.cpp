// The comparison of a host build's trace with an image's: what it must report
// and the one difference it lets pass.
#include <gtest/gtest.h>

#include "sim/core_memory.h"
#include "tests/support/trace_compare.h"

namespace {

using boottest::Phase;
using sim::TraceEntry;
using sim::TraceKind;

TraceEntry Read(uint64_t address, uint64_t value, uint64_t count = 1, uint64_t origin = 0) {
  TraceEntry e{TraceKind::MmioRead, address, 2, value};
  e.count = count;
  e.origin = origin;
  return e;
}

// addresses: bit i set when args[i] is an address.
TraceEntry Call(const char *name, std::vector<uint64_t> args, std::optional<uint64_t> result,
                uint32_t addresses = 0) {
  TraceEntry e{TraceKind::Call, 0, 0, 0, name, std::move(args)};
  e.result = result;
  e.addressArgs = addresses;
  return e;
}

const uint64_t kPool = sim::Info(sim::Region::Pool).base;

TEST(TraceCompare, ReportsTheFirstDifferenceWithTheImagesOrigin) {
  const std::vector<TraceEntry> host = {Call("LocateProtocol", {0x1234, 0, 0x7F0000001000}, 0, 0b100),
                                        Read(0xE00F90D8, 1, 0x0FFFFFFF),
                                        Call("FreePool", {kPool + 0x40}, 0, 1)};
  const std::map<uint64_t, sim::Origin> origins = {
      {0x5000, {"BoardInitPei.efi", 0x40, sim::Origin::Function{"SendSidebandMessage", 0x10}}}};
  struct Case {
    const char *what;
    std::vector<TraceEntry> image;
    const char *found;  // in the report; null: no difference
  } cases[] = {
      {"same, a pointer on each side's stack and a run split between two origins",
       {Call("LocateProtocol", {0x1234, 0, sim::Info(sim::Region::DxeStack).base + 0x100}, 0, 0b100),
        Read(0xE00F90D8, 1, 0x0FFFFFFE, 0x5000), Read(0xE00F90D8, 1, 1, 0x5004), host[2]},
       nullptr},
      {"one poll short", {host[0], Read(0xE00F90D8, 1, 0x0FFFFFFE, 0x5000), host[2]},
       "x268435454' from BoardInitPei.efi+0x40"},
      {"another result", {Call("LocateProtocol", {0x1234, 0, 0x7E0000002000}, 0x800000000000000E, 0b100), host[1], host[2]},
       "-> 0x800000000000000E"},
      {"another argument", {Call("LocateProtocol", {0x1235, 0, 0x7E0000002000}, 0, 0b100), host[1], host[2]}, "0x1235"},
      {"a null pointer for another", {Call("LocateProtocol", {0x1234, 0, 0}, 0, 0b100), host[1], host[2]}, "NULL"},
      // The cores' memory lies at the same addresses in both: its pointers are compared.
      {"another pool block", {host[0], host[1], Call("FreePool", {kPool + 0x50}, 0, 1)}, "FreePool(pool+0x50)"},
      {"an entry more", {host[0], host[1], host[2], Read(0xE00F90D8, 0)}, "image 4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Trace image(c.image);
    image.origins = origins;
    boottest::Difference d = boottest::FirstDifference(boottest::ComparableLines(host, Phase::Dxe),
                                                       boottest::ComparableLines(image, Phase::Dxe), false);
    if (!c.found)
      EXPECT_EQ(d.text, "");
    else
      EXPECT_NE(d.text.find(c.found), std::string::npos) << d.text;
  }
}

// Flash drops BoardInitPei's cached copy: the image reads the register again.
// Only a read made before, and only where repeated reads are allowed, passes.
TEST(TraceCompare, RepeatedReadsPassOnlyWhereAllowed) {
  const std::vector<TraceEntry> host = {Read(0xE00F8002, 0x4380), Call("GetHobList", {0x100}, 0)};
  const std::vector<TraceEntry> repeated = {Read(0xE00F8002, 0x4380), Call("GetHobList", {0x100}, 0),
                                            Read(0xE00F8002, 0x4380)};
  const std::vector<TraceEntry> fresh = {Read(0xE00F8002, 0x4380), Call("GetHobList", {0x100}, 0),
                                         Read(0xE00F8004, 0x4380)};
  auto lines = [](const std::vector<TraceEntry> &t) { return boottest::ComparableLines(t, Phase::Pei); };
  boottest::Difference d = boottest::FirstDifference(lines(host), lines(repeated), true);
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(d.repeated, 1u);
  EXPECT_NE(boottest::FirstDifference(lines(host), lines(repeated), false).text, "");
  EXPECT_NE(boottest::FirstDifference(lines(host), lines(fresh), true).text, "");
  // A 32-bit process's status and the 64-bit core's are one status to the module.
  EXPECT_EQ(boottest::FirstDifference(lines({Call("GetVariable", {}, 0x8000000E)}),
                                      lines({Call("GetVariable", {}, 0x800000000000000E)}), false)
                .text,
            "");
}

}  // namespace
