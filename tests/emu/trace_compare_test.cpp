// The comparison of a host build's trace with an image's: what it must report
// and the one difference it lets pass.
#include <gtest/gtest.h>

#include "sim/board/trace_compare.h"
#include "sim/core_memory.h"

namespace {

using Phase = boot::TracePhase;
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
    boot::Difference d = boot::FirstDifference(boot::ComparableLines(host, Phase::Dxe),
                                                       boot::ComparableLines(image, Phase::Dxe), false);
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
  auto lines = [](const std::vector<TraceEntry> &t) { return boot::ComparableLines(t, Phase::Pei); };
  boot::Difference d = boot::FirstDifference(lines(host), lines(repeated), true);
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(d.repeated, 1u);
  EXPECT_NE(boot::FirstDifference(lines(host), lines(repeated), false).text, "");
  EXPECT_NE(boot::FirstDifference(lines(host), lines(fresh), true).text, "");
  // A 32-bit process's status and the 64-bit core's are one status to the module.
  EXPECT_EQ(boot::FirstDifference(lines({Call("GetVariable", {}, 0x8000000E)}),
                                      lines({Call("GetVariable", {}, 0x800000000000000E)}), false)
                .text,
            "");
}

}  // namespace

namespace {

// The alignment as a string: each line of a and b in the edit script's order,
// " x" on both sides, "-x" only in a, "+x" only in b.
std::string Script(const std::vector<std::string> &a, const std::vector<std::string> &b,
                   const std::vector<boot::Edit> &edits) {
  std::string s;
  size_t ia = 0, ib = 0;
  for (const boot::Edit &e : edits) {
    // Runs follow each other without gaps on both sides.
    EXPECT_EQ(e.a, ia);
    EXPECT_EQ(e.b, ib);
    for (size_t i = 0; i < e.count; i++) {
      if (e.kind == boot::Edit::Same) s += " " + a[ia++], ib++;
      else if (e.kind == boot::Edit::OnlyA) s += "-" + a[ia++];
      else s += "+" + b[ib++];
    }
  }
  EXPECT_EQ(ia, a.size());
  EXPECT_EQ(ib, b.size());
  return s;
}

}  // namespace

// Two traces aligned by a shortest edit script: shared lines stay aligned
// around what one side has more, less or otherwise.
TEST(TraceCompare, AlignKeepsSharedLinesTogether) {
  using V = std::vector<std::string>;
  struct Case {
    V a, b;
    const char *script;  // null: more changes than allowed
  } cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, " a b c"},
      {{}, {}, ""},
      {{"a", "b", "c"}, {"a", "x", "c"}, " a-b+x c"},
      {{"a", "b", "c"}, {"a", "c"}, " a-b c"},
      {{"a", "c"}, {"a", "b", "b", "c"}, " a+b+b c"},
      {{"w", "a", "b"}, {"a", "b", "z"}, "-w a b+z"},
      {{}, {"x", "y"}, "+x+y"},
      {{"r", "s", "a", "r", "s"}, {"r", "s", "r", "s"}, " r s-a r s"},
      {{"a", "b", "c", "d", "e"}, {"v", "w", "x", "y", "z"}, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " / " + testing::PrintToString(c.b));
    auto edits = boot::Align(c.a, c.b, 6);
    if (!c.script) {
      EXPECT_FALSE(edits);
      continue;
    }
    ASSERT_TRUE(edits);
    EXPECT_EQ(Script(c.a, c.b, *edits), c.script);
  }
}
