// The boot program as an engineer runs it: a whole boot per case, read back
// from its JSON report, its text report and its exit status.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/boot/run_simboot.h"

using nlohmann::json;

namespace {

using simboot_test::Result;
using simboot_test::RunSimboot;
using simboot_test::Slurp;

// The process ID keeps test processes that run side by side from sharing files. Within one process
// the same name gives the same path, so a second WriteFile with that name replaces the first file.
std::string TempPath(const std::string &name) {
  return ::testing::TempDir() + "simboot_test_" + std::to_string(getpid()) + "_" + name;
}

// Boots with the given options and returns the JSON report; the boot must
// complete with the expected exit status.
json Boot(std::vector<std::string> args, int expectedExit = 0) {
  // The "-" sends the JSON report to standard output, where r.out picks it up. args is a by-value
  // copy, so the caller's vector, such as a case table's, stays as it was.
  args.push_back("--json");
  args.push_back("-");
  Result r = RunSimboot(args);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns json. The output is cut to 4000 characters to keep a failure
  // readable.
  EXPECT_EQ(r.exit, expectedExit) << r.err << r.out.substr(0, 4000);
  try {
    return json::parse(r.out);
  } catch (const std::exception &e) {
    // A parse error becomes a failure of the calling test instead of an escaping exception. The
    // empty object that follows gives the caller a value to return with.
    ADD_FAILURE() << "no JSON report: " << e.what() << "\n" << r.err;
    return json::object();
  }
}

// Writes by the string's length, so a NUL inside the text reaches the file. The temporary stream
// closes at the end of its statement, so the contents are complete before a program is started on
// the path. The caller removes the file.
std::string WriteFile(const std::string &name, const std::string &text) {
  std::string path = TempPath(name);
  std::ofstream(path) << text;
  return path;
}

// Searches the report's byte list for an offset and returns null when it is not listed. Indexing
// that null with ["after"] gives null again, so a comparison with nullptr holds for an unlisted
// byte, which SetupVariableAcrossBoots uses for the short variable.
json SetupByte(const json &boot, unsigned offset) {
  for (auto &b : boot["dxe"]["setup"]["bytes"])
    if (b["offset"] == offset) return b;
  return nullptr;
}

// Keeps the order of the report. The tests compare whole vectors, so a record deleted in another
// order fails them as much as a missing or surplus one.
std::vector<unsigned> DeletedHandles(const json &boot) {
  std::vector<unsigned> out;
  for (auto &d : boot["dxe"]["smbios"]["deleted"]) out.push_back(d["handle"].get<unsigned>());
  return out;
}

// True when the register is listed under exactly this name, whatever value it holds. The tests
// also use the false result, to show that a pad or bridge was left alone, so a change to the
// report's register naming would make those checks pass without proving anything.
bool WroteRegister(const json &registers, const std::string &name) {
  for (auto &r : registers)
    if (r["register"] == name) return true;
  return false;
}

// Returns the first entry with this name, or null. Callers that convert a field with
// get<uint64_t>() assert is_object() first, since converting null to a number throws.
json Register(const json &registers, const std::string &name) {
  for (auto &r : registers)
    if (r["register"] == name) return r;
  return nullptr;
}

}  // namespace

TEST(SimBoot, DefaultBoardReportsEveryPhase) {
  // The text report and the JSON report come from two separate runs of the same default board.
  // ASSERT stops here on a failed run, because the section checks below would only repeat the
  // failure.
  Result text = RunSimboot({});
  ASSERT_EQ(text.exit, 0) << text.err << text.out;
  for (const char *section : {"PEI: BoardInitPei", "Straps and variant", "DXE: BoardInitDxe and SetupItemDxe",
                              "Super I/O logical device 8", "ONBOARD_LAN_MAC_PROTOCOL", "Failures: none"})
    EXPECT_NE(text.out.find(section), std::string::npos) << section;

  json report = Boot({});
  ASSERT_EQ(report["boots"].size(), 1u);
  // b, pei and dxe are references into report, which lives to the end of the test. Tests that
  // index the value returned by Boot directly take a copy instead, because that temporary is gone
  // after the statement.
  const json &b = report["boots"][0];
  EXPECT_EQ(b["failures"], json::array());

  const json &pei = b["pei"];
  EXPECT_EQ(pei["entry_status"], "EFI_SUCCESS");
  // Collected as pairs in report order, so the comparison checks the registers, their final values
  // and their sequence at once. SetupVariableAcrossBoots relies on this order: its super_io[2] is
  // the 0xF1 entry, 0x08 here.
  std::vector<std::pair<unsigned, unsigned>> sio;
  for (auto &r : pei["super_io"]) sio.emplace_back(r["register"], r["after"]);
  EXPECT_EQ(sio, (std::vector<std::pair<unsigned, unsigned>>{{0x30, 0x81}, {0xF0, 0x04}, {0xF1, 0x08}, {0xF4, 0x00}}));
  EXPECT_EQ(pei["get_board_value"]["value"], 0x01011C3E);
  EXPECT_EQ(pei["get_board_value"]["flag"], 1);
  EXPECT_EQ(pei["get_variant_strap"], 0);
  // The strap pad's DW0: reset domain 2, GPIO input.
  json dw0 = Register(pei["registers"], "PCR port 0x6A +0x0820");
  ASSERT_TRUE(dw0.is_object());
  // The mask keeps bits 31-30, which must hold 2 (0x80000000), and bits 9-8, which must hold 1
  // (0x00000100). The remaining bits of DW0 may have any value.
  EXPECT_EQ(dw0["after"].get<uint64_t>() & 0xC0000300, 0x80000100u);

  EXPECT_EQ(b["straps"]["dxe_strap_read"], 0);
  EXPECT_EQ(b["straps"]["variant"], "RQ40MT-7H");

  const json &dxe = b["dxe"];
  EXPECT_EQ(dxe["board_init_dxe_status"], "EFI_SUCCESS");
  EXPECT_EQ(dxe["setup_item_dxe_status"], "EFI_SUCCESS");
  // The number of timer reads is left open and must merely be above zero, which shows that both
  // waits ran. SkipHobSkipsBothStartupWaits checks the opposite, exactly zero for both.
  EXPECT_GT(dxe["startup_wait_timer_reads"][0], 0);
  EXPECT_GT(dxe["startup_wait_timer_reads"][1], 0);
  EXPECT_EQ(dxe["smbios"]["type1_product_after"], "RQ40MT-7H");
  EXPECT_EQ(dxe["smbios"]["type2_product_after"], "RQ40MT-7H");
  // The deleted handles depend on the variant: this board loses 0x0403, while the second variant
  // loses 0x0400, 0x0402 and 0x0802.
  EXPECT_EQ(DeletedHandles(b), (std::vector<unsigned>{0x0403}));
  EXPECT_EQ(dxe["lan_mac"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(dxe["lan_mac"]["first"], json::array({"00:1B:21:4A:10:01"}));
  EXPECT_EQ(dxe["lan_mac"]["second"], json::array({"00:1B:21:4A:10:02"}));
  // The default record starts with 1 at 0xB9A and 2 at 0xD32, and a boot exchanges the two. Byte
  // 0x124F goes to 0 because the default board has a device behind the root port.
  EXPECT_EQ(SetupByte(b, 0xB9A)["after"], 2);
  EXPECT_EQ(SetupByte(b, 0xD32)["after"], 1);
  EXPECT_EQ(SetupByte(b, 0x124F)["after"], 0);
  // Guards the rest of the variable: a boot that changes a byte outside the reported ones lists
  // its offset here.
  EXPECT_EQ(dxe["setup"]["other_changed_offsets"], json::array());
  EXPECT_EQ(dxe["setup"]["writes"], 2);
  // Byte 1 is 0x8F because a device was found behind the root port; without one it stays 0xFF, as
  // DeviceBehindTheRootPort shows.
  EXPECT_EQ(dxe["platform_flags"]["after"], json::array({0x01, 0x8F, 0xBF, 0xC0, 0xFF, 0, 0, 0}));
  std::vector<unsigned> items;
  for (auto &i : dxe["setup_items"]) {
    EXPECT_EQ(i["variable"], "Setup");
    items.push_back(i["item"]);
  }
  // The sequence counts as well as the set, since the items are gathered in report order and
  // compared as one vector.
  EXPECT_EQ(items, (std::vector<unsigned>{0x2156, 0x2158, 0x215A, 0x2165, 0x2169, 0x216B, 0x1C91,
                                          0x009B, 0x0099, 0x0097, 0x1FAD}));
  // On a board where nothing is held back, a notification has to fire exactly once and then be
  // closed. A count of 2 would mean that it was still open when its event came again.
  for (auto &n : dxe["notifications"]) {
    EXPECT_EQ(n["runs"], 1) << n;
    EXPECT_TRUE(n["closed"]) << n;
  }
  EXPECT_EQ(dxe["notifications"].size(), 4u);
  // Bus numbers assigned below the root port, found by the presence test.
  EXPECT_EQ(Register(dxe["registers"], "PCI 00:1C.6 +0x18")["after"], 0x00232200);
}

TEST(SimBoot, SecondVariantRenamesAndPrunesForIt) {
  // This variant straps to 1 where the default straps to 0, so both phases must read the pad and
  // not fall back on zero. The names and the pruned handles below follow from it.
  json b = Boot({"--variant", "RQ40LV-2"})["boots"][0];
  EXPECT_EQ(b["pei"]["get_variant_strap"], 1);
  EXPECT_EQ(b["straps"]["dxe_strap_read"], 1);
  EXPECT_EQ(b["straps"]["variant"], "RQ40LV-2");
  EXPECT_EQ(b["dxe"]["smbios"]["type1_product_after"], "RQ40LV-2");
  EXPECT_EQ(b["dxe"]["smbios"]["type2_product_after"], "RQ40LV-2");
  EXPECT_EQ(DeletedHandles(b), (std::vector<unsigned>{0x0400, 0x0402, 0x0802}));
}

TEST(SimBoot, PchSeriesDecidesWhetherTheStrapsAreRead) {
  struct Case {
    const char *pch;
    // Whether PEI and DXE read the strap pads. Among these cases the LP series alone skips them;
    // the two numeric IDs behave like H.
    bool strapsRead;
  } cases[] = {{"LP", false}, {"H", true}, {"0x439F", true}, {"0x1234", true}};
  for (auto &c : cases) {
    // The variant that straps to 1 is needed here. With the default variant a strap that was read
    // and a strap that was skipped would both come out as 0 in PEI.
    json b = Boot({"--pch", c.pch, "--variant", "RQ40LV-2"})["boots"][0];
    EXPECT_EQ(b["pei"]["get_variant_strap"], c.strapsRead ? 1 : 0) << c.pch;
    // DXE reports null for a level that was not read, which differs from a level of 0. Both
    // branches are wrapped in json so that the conditional has a single type.
    EXPECT_EQ(b["straps"]["dxe_strap_read"], c.strapsRead ? json(1) : json(nullptr)) << c.pch;
    // A skipped strap must also leave no trace in hardware: on LP the pad's configuration register
    // is not among the PEI registers.
    EXPECT_EQ(WroteRegister(b["pei"]["registers"], "PCR port 0x6A +0x0820"), c.strapsRead) << c.pch;
  }
}

TEST(SimBoot, PadOwnershipAndLocks) {
  // PEI strap pad owned by another agent: answered 0, never configured.
  json peiForeign = Boot({"--variant", "RQ40LV-2", "--pad-owner", "0=1"})["boots"][0];
  // The variant straps to 1, so the 0 can only come from the refused read. DXE still gets 1 below,
  // because it reads a different pad that keeps its default owner.
  EXPECT_EQ(peiForeign["pei"]["get_variant_strap"], 0);
  EXPECT_FALSE(WroteRegister(peiForeign["pei"]["registers"], "PCR port 0x6A +0x0820"));
  EXPECT_EQ(peiForeign["straps"]["dxe_strap_read"], 1);

  // DXE strap pad owned by another agent: BoardInitDxe does not read its level.
  json dxeForeign = Boot({"--variant", "RQ40LV-2", "--pad-owner", "1=2"})["boots"][0];
  EXPECT_EQ(dxeForeign["pei"]["get_variant_strap"], 1);
  // Null and not 0: the level was not sampled at all. PEI still sees 1 through its own pad.
  EXPECT_EQ(dxeForeign["straps"]["dxe_strap_read"], nullptr);

  // Locked pads are unlocked around the writes and end locked as they were.
  json locked = Boot({"--cfg-lock", "0,5"})["boots"][0];
  json dw0 = Register(locked["pei"]["registers"], "PCR port 0x6A +0x0820");
  ASSERT_TRUE(dw0.is_object());
  EXPECT_EQ(dw0["after"].get<uint64_t>() & 0xC0000300, 0x80000100u);
  EXPECT_EQ(locked["failures"], json::array());
  // Sideband messages are spent on locked pads alone: 10 here, and 0 for the same board without
  // locks in the last check of this test.
  EXPECT_EQ(locked["pei"]["sideband_messages"], 10);
  // The lock register has one bit per pad, so pads 0 and 5 give 0x01 + 0x20 = 0x21. The same value
  // afterwards shows that both locks were put back.
  EXPECT_EQ(locked["pei"]["strap_group_locks"]["cfg_before"], 0x21);
  EXPECT_EQ(locked["pei"]["strap_group_locks"]["cfg_after"], 0x21);
  EXPECT_EQ(Boot({})["boots"][0]["pei"]["sideband_messages"], 0);
}

TEST(SimBoot, SetupVariableAcrossBoots) {
  json run = Boot({"--boots", "3"});
  ASSERT_EQ(run["boots"].size(), 3u);
  // Expected values at 0xB9A and 0xD32, carried through the loop. Boot 1 goes from 1,2 to 2,1,
  // boot 2 from 2,1 to 1,2, and boot 3 to 2,1 again. The "before" checks prove that a boot starts
  // from the variable the previous one left.
  unsigned a = 1, b = 2;
  for (auto &boot : run["boots"]) {
    EXPECT_EQ(SetupByte(boot, 0xB9A)["before"], a);
    EXPECT_EQ(SetupByte(boot, 0xD32)["before"], b);
    std::swap(a, b);
    EXPECT_EQ(SetupByte(boot, 0xB9A)["after"], a);
    EXPECT_EQ(SetupByte(boot, 0xD32)["after"], b);
    EXPECT_EQ(SetupByte(boot, 0x124F)["after"], 0);
  }

  // Other values stay, yet the whole record is written back.
  json other = Boot({"--root-port", "nothing", "--setup", "0xB9A=0", "--setup", "0xD32=3"})["boots"][0];
  EXPECT_EQ(SetupByte(other, 0xB9A)["after"], 0);
  EXPECT_EQ(SetupByte(other, 0xD32)["after"], 3);
  // With nothing below the root port this byte keeps its 1, which also leaves a single write to
  // count. The default board, where the byte is cleared, has two.
  EXPECT_EQ(SetupByte(other, 0x124F)["after"], 1);
  EXPECT_EQ(other["dxe"]["setup"]["writes"], 1);

  // No variable: the Super I/O option reads as off, nothing is written, the
  // driver stays loaded.
  json none = Boot({"--no-setup"})["boots"][0];
  // Entry 2 is register 0xF1, which the default board sets to 0x08. The missing variable has to
  // turn that into 0x00.
  EXPECT_EQ(none["pei"]["super_io"][2]["after"], 0x00);
  EXPECT_FALSE(none["dxe"]["setup"]["present_after"]);
  EXPECT_EQ(none["dxe"]["setup"]["writes"], 0);
  EXPECT_EQ(none["dxe"]["board_init_dxe_status"], "EFI_SUCCESS");
  EXPECT_EQ(none["failures"], json::array());

  // A short variable is never extended with bytes that were not read.
  json shortVar = Boot({"--setup-size", "18", "--setup", "0x11=0"})["boots"][0];
  // A size of 18 covers offsets 0 to 0x11, so byte 0x11 is the last one that exists. Its value 0
  // still takes effect and leaves register 0xF1 at 0x00, while 0xB9A lies far outside the
  // variable.
  EXPECT_EQ(shortVar["pei"]["super_io"][2]["after"], 0x00);
  EXPECT_EQ(SetupByte(shortVar, 0xB9A)["after"], nullptr) << "variable grew past its 18 bytes";
}

TEST(SimBoot, SmbiosContent) {
  // Only an exact "RQ40MT-7H" is renamed.
  json longer = Boot({"--variant", "RQ40LV-2", "--product", "RQ40MT-7HX"})["boots"][0];
  EXPECT_EQ(longer["dxe"]["smbios"]["type1_product_after"], "RQ40MT-7HX");
  EXPECT_EQ(longer["dxe"]["smbios"]["type2_product_after"], "RQ40MT-7HX");

  json noType1 = Boot({"--variant", "RQ40LV-2", "--drop-smbios-type", "1"})["boots"][0];
  // Null stands for a record that is not there. The type 2 record is renamed all the same, so the
  // two renames do not depend on each other.
  EXPECT_EQ(noType1["dxe"]["smbios"]["type1_product_after"], nullptr);
  EXPECT_EQ(noType1["dxe"]["smbios"]["type2_product_after"], "RQ40LV-2");

  // Without the editing protocol nothing is pruned and the pruning waits.
  json noEdit = Boot({"--no-producer", "smbios-edit"})["boots"][0];
  // The default board deletes handle 0x0403, so an empty list here is the effect of the missing
  // protocol and not of a board with nothing to prune.
  EXPECT_EQ(DeletedHandles(noEdit), std::vector<unsigned>{});
  for (auto &n : noEdit["dxe"]["notifications"])
    if (n["function"] == "PruneSmbiosRecords") EXPECT_EQ(n["runs"], 0);
}

TEST(SimBoot, LanControllers) {
  struct Case {
    std::vector<std::string> args;
    // A braced string makes a one-element JSON array. The empty lists are spelt json::array()
    // because an empty pair of braces would make null, which does not equal an empty array.
    json first, second;
  } cases[] = {
      {{"--lan2", "none"}, {"00:1B:21:4A:10:01"}, json::array()},
      {{"--lan1", "none"}, json::array(), {"00:1B:21:4A:10:02"}},
      {{"--lan1", "15F3", "--lan1-mac", "02:00:00:00:00:07", "--lan2", "15F2"},
       {"02:00:00:00:00:07"}, {"00:1B:21:4A:10:02"}},
      {{"--lan1", "1533"}, json::array(), {"00:1B:21:4A:10:02"}},
  };
  // The two lists are tied to their controllers: when the first is absent, or is a model such as
  // 1533 that yields no address, the second address stays in the second list and does not move up.
  for (auto &c : cases) {
    json b = Boot(c.args)["boots"][0];
    EXPECT_EQ(b["dxe"]["lan_mac"]["first"], c.first) << c.args[0];
    EXPECT_EQ(b["dxe"]["lan_mac"]["second"], c.second) << c.args[0];
    // Bytes 0-2 of the first buffer belong to the caller.
    EXPECT_EQ(b["dxe"]["lan_mac"]["buffer1"][0], 0xEE);
  }
}

TEST(SimBoot, DeviceBehindTheRootPort) {
  // The two outcomes are independent. A bridge or an empty slot gets bus numbers assigned but does
  // not count as a device; an absent root port has no register to write; a port that already has
  // buses 5 to 6 is left as it is, and its device is still found.
  struct Case {
    std::vector<std::string> args;
    bool present;
    bool assignsBuses;
  } cases[] = {
      {{}, true, true},
      {{"--root-port", "absent"}, false, false},
      {{"--root-port", "nothing"}, false, true},
      {{"--root-port", "bridge"}, false, true},
      {{"--root-port-buses", "5,6"}, true, false},
  };
  for (auto &c : cases) {
    // The default case has no arguments, so the label must not index into the empty vector.
    std::string what = c.args.empty() ? "default" : c.args[0] + " " + c.args[1];
    json b = Boot(c.args)["boots"][0];
    EXPECT_EQ(SetupByte(b, 0x124F)["after"], c.present ? 0 : 1) << what;
    // A device clears bits 4 to 6 of byte 1: 0xFF without 0x70 is 0x8F.
    EXPECT_EQ(b["dxe"]["platform_flags"]["after"][1], c.present ? 0x8F : 0xFF) << what;
    // In a PCI bridge, offset 0x18 holds the primary, secondary and subordinate bus numbers from
    // the lowest byte up. The default board's 0x00232200 therefore means buses 0x22 to 0x23 behind
    // the port.
    EXPECT_EQ(WroteRegister(b["dxe"]["registers"], "PCI 00:1C.6 +0x18"), c.assignsBuses) << what;
  }
}

TEST(SimBoot, SkipHobSkipsBothStartupWaits) {
  json b = Boot({"--skip-hob"})["boots"][0];
  EXPECT_EQ(b["dxe"]["startup_wait_timer_reads"], json::array({0, 0}));
}

TEST(SimBoot, TraceListsAccessesAndCallsInOrder) {
  Result r = RunSimboot({"--trace"});
  ASSERT_EQ(r.exit, 0) << r.err;
  size_t pei = r.out.find("Trace: PEI phase");
  // The search starts at the PEI heading, so text printed before the trace cannot match. The DXE
  // calls are searched from their own heading for the same reason.
  size_t key = r.out.find("io  write8 port 0x2E <- 0x87", pei);
  size_t install = r.out.find("call InstallPpi", pei);
  size_t dxe = r.out.find("Trace: DXE phase");
  size_t start = r.out.find("call StartImage:BoardInitDxe", dxe);
  size_t ready = r.out.find("call SignalReadyToBoot", dxe);
  ASSERT_NE(pei, std::string::npos);
  EXPECT_LT(install, key) << "the PPI is installed before the Super I/O is touched";
  EXPECT_LT(key, dxe);
  EXPECT_LT(dxe, start);
  EXPECT_LT(start, ready);
  // npos is the largest size_t. With the chain of less-than checks ending in ready, this one check
  // shows that install, key, dxe and start were found too.
  EXPECT_NE(ready, std::string::npos);
}

TEST(SimBoot, BoardFiles) {
  // The example in the repository boots cleanly and is the board it says.
  json example = Boot({"--board", host::kExampleBoard});
  ASSERT_EQ(example["boots"].size(), 2u);
  EXPECT_EQ(example["boots"][0]["straps"]["variant"], "RQ40LV-2");
  EXPECT_EQ(example["boots"][0]["dxe"]["lan_mac"]["second"], json::array());

  // A printed description boots the same board again.
  Result printed = RunSimboot({"--variant", "RQ40LV-2", "--lan2", "none", "--no-setup", "--print-board"});
  ASSERT_EQ(printed.exit, 0) << printed.err;
  std::string file = WriteFile("printed.json", printed.out);
  Result again = RunSimboot({"--board", file, "--print-board"});
  EXPECT_EQ(again.out, printed.out);
  std::remove(file.c_str());
}

TEST(SimBoot, BadInputGetsOneMessageAndExitStatus2) {
  std::string malformed = WriteFile("malformed.json", "{\"variant\": ");
  // The variant RQ40LV-2 requires strap pad 1 at input 1, and the file gives that pad input 0.
  // Both fields are valid alone, so the refusal has to come from checking them together.
  std::string contradictory =
      WriteFile("contradictory.json", R"({"variant": "RQ40LV-2", "gpio_pads": {"1": {"input": 0}}})");
  std::string wrongType = WriteFile("wrongtype.json", R"({"boots": "many"})");
  // Beyond every integer type the parser has: it throws out_of_range, not parse_error.
  std::string overflow = WriteFile("overflow.json", R"({"boots": 888e888888888888000})");
  // The parser would keep one value, or stop at the NUL, and boot the rest silently.
  std::string keyTwice = WriteFile("keytwice.json", R"({"gpio_pads": {"2": {"input": 1, "input": 0}}})");
  // The NUL is appended as a character, because a literal would end at it. The object before it is
  // 12 characters long, which puts the NUL at column 13, as the expected message says. The second
  // object must not be dropped unnoticed.
  std::string nul = WriteFile("nul.json", std::string("{\"boots\": 1}") + '\0' + "{\"boots\": 3}");
  struct Case {
    std::vector<std::string> args;
    // A part of stderr that must appear. The full wording is pinned in
    // MessagesNameTheOptionOrTheFileAndKeepTheBaseWritten.
    std::string message;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--boots", "0"}, "out of range"},
      {{"--boots", "abc"}, "--boots: 'abc' is not a number"},
      {{"--pad-owner", "0=9"}, "--pad-owner: owner: 9 is out of range"},
      {{"--cfg-lock", "12"}, "--cfg-lock: pad: 12 is out of range"},
      {{"--setup", "0x2000=1"}, "beyond the variable's size"},
      {{"--setup", "0x11"}, "KEY=VALUE"},
      {{"--pch", "XP"}, "--pch"},
      {{"--no-setup", "--setup", "0x11=1"}, "--no-setup"},
      {{"--variant", "RQ40LV-2", "--pad-input", "0=0"}, "needs strap pad 0 at input 1"},
      {{"--lan2", "none", "--lan2-mac", "02:00:00:00:00:01"}, "--lan2 none leaves no controller"},
      {{"--lan1-mac", "02:00:00:00:00"}, "not a MAC address"},
      {{"--root-port", "absent", "--root-port-buses", "5,6"}, "no root port"},
      {{"--flags", "01 02"}, "at least 5 bytes"},
      {{"--no-producer", "acpi"}, "'acpi' is not one of smbios, smbios-edit"},
      {{"--board", "/nonexistent/board.json"}, "cannot open the board file"},
      {{"--board", malformed}, "not valid JSON"},
      {{"--board", contradictory}, "needs strap pad 1 at input 1"},
      {{"--board", wrongType}, "boots: 'many' is not a number"},
      {{"--board", overflow}, "not valid JSON: number overflow"},
      {{"--board", keyTwice}, "simboot: '" + keyTwice + "': board.gpio_pads.2: field 'input' is given twice\n"},
      {{"--board", nul}, "simboot: '" + nul + "': line 1, column 13: a NUL byte"},
  };
  for (auto &c : cases) {
    Result r = RunSimboot(c.args);
    EXPECT_EQ(r.exit, 2) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    // In a build with sanitizers, a memory error prints a report containing this word. The check
    // catches one even where the message and the exit status are right.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
  for (auto *f : {&malformed, &contradictory, &wrongType, &overflow, &keyTwice, &nul}) std::remove(f->c_str());
}

// A message names what the user wrote: the option, or the board file and its
// field (an option's and the file's together where both took part), with
// limits in the base the value was written in.
TEST(SimBoot, MessagesNameTheOptionOrTheFileAndKeepTheBaseWritten) {
  auto file = [](const std::string &name, const std::string &text) { return WriteFile(name, text); };
  // JSON has no hexadecimal numbers, so a base can be shown only in a string or a key: "0x65" is
  // 101, and the key "0xB" is pad 11. The file names return inside the expected messages, so the
  // files are written before the case table is built.
  std::string zero = file("m-zero.json", R"({"boots": 0})"), hex = file("m-hex.json", R"({"boots": "0x65"})"),
              offset = file("m-offset.json", R"({"setup": {"bytes": {"8192": 1}}})"),
              bar = file("m-bar.json", R"({"lan": {"first": {"bar0": 1}}})"), lp = file("m-lp.json", R"({"pch": "LP"})"),
              pad = file("m-pad.json", R"({"gpio_pads": {"0xB": {"input": 1}}})"),
              size = file("m-size.json", R"({"setup": {"size": 16}})"),
              both = file("m-both.json", R"({"pch": {"series": "LP"}, "gpio_pads": {"11": {"owner": 1}}})");
  // Ends the four range messages about an option's value at the top of the table. The other
  // messages come without it.
  const std::string help = " (simboot --help lists the options)";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole of stderr, "simboot: " and the newline aside
  } cases[] = {
      {{"--boots", "101"}, "--boots: 101 is out of range (1-100)" + help},
      {{"--boots", "0x65"}, "--boots: 0x65 is out of range (0x1-0x64)" + help},
      {{"--setup", "5=300"}, "--setup: value: 300 is out of range (at most 255)" + help},
      {{"--setup", "0x20000=1"}, "--setup: offset: 0x20000 is out of range (at most 0xFFFF)" + help},
      {{"--root-port-buses", "0,1"}, "--root-port-buses: secondary 0, subordinate 1 is no valid bus range"},
      {{"--flags", "01 02"}, "--flags: the record needs at least 5 bytes, got 2"},
      {{"--pch", "LP", "--pad-input", "11=1"},
       "--pad-input: pad 11 does not exist on the LP series (group 0x080F has pads 0-9) (with --pch)"},
      {{"--variant", "LV-2", "--pad-input", "0=0"},
       "--variant: RQ40LV-2 needs strap pad 0 at input 1, but the pad's input is given as 0 (with --pad-input)"},
      {{"--board", zero}, "'" + zero + "': board.boots: 0 is out of range (1-100)"},
      {{"--board", hex}, "'" + hex + "': board.boots: 0x65 is out of range (0x1-0x64)"},
      {{"--board", offset}, "'" + offset + "': board.setup.bytes: offset 8192 is beyond the variable's size 4754"},
      {{"--board", bar},
       "'" + bar + "': board.lan.first.bar0: 0x1 is not aligned to the register window's size 0x20000"},
      {{"--board", both},
       "'" + both + "': board.gpio_pads.11: pad 11 does not exist on the LP series (group 0x080F has pads 0-9) "
       "(with board.pch)"},
      {{"--board", lp, "--pad-input", "11=1"},
       "--pad-input: pad 11 does not exist on the LP series (group 0x080F has pads 0-9) (with board.pch of '" + lp +
           "')"},
      {{"--board", pad, "--pch", "LP"},
       "'" + pad + "': board.gpio_pads.11: pad 11 does not exist on the LP series (group 0x080F has pads 0-9) (with --pch)"},
      {{"--board", size, "--setup", "0x20=1"},
       "--setup: offset 0x20 is beyond the variable's size 0x10 (with board.setup.size of '" + size + "')"},
  };
  for (auto &c : cases) {
    Result r = RunSimboot(c.args);
    EXPECT_EQ(r.exit, 2) << c.line;
    // Compares all of stderr, so a second line or a changed limit fails. The value 101 must be
    // answered with 1-100 and the same value as 0x65 with 0x1-0x64; likewise offset 0x20 is
    // measured against a size printed as 0x10, although the file says 16.
    EXPECT_EQ(r.err, "simboot: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
  for (auto *f : {&zero, &hex, &offset, &bar, &lp, &pad, &size, &both}) std::remove(f->c_str());
}

// Every spelling an option takes, a board file takes for the same field, and
// both describe the same board.
TEST(SimBoot, OptionsAndBoardFilesTakeTheSameSpellings) {
  struct Case {
    std::string option, value, field;  // field: the board file's JSON with VALUE where the value goes
  } cases[] = {
      {"--variant", "RQ40MT-7H", R"({"variant": VALUE})"}, {"--variant", "RQ40LV-2", R"({"variant": VALUE})"},
      {"--variant", "MT-7H", R"({"variant": VALUE})"},     {"--variant", "LV-2", R"({"variant": VALUE})"},
      {"--variant", "0", R"({"variant": VALUE})"},         {"--variant", "1", R"({"variant": VALUE})"},
      {"--pch", "H", R"({"pch": VALUE})"},                 {"--pch", "LP", R"({"pch": VALUE})"},
      {"--pch", "0x4385", R"({"pch": VALUE})"},            {"--lan1", "none", R"({"lan": {"first": VALUE}})"},
      {"--lan2", "15F2", R"({"lan": {"second": VALUE}})"}, {"--lan1", "8086:15F3", R"({"lan": {"first": VALUE}})"},
      {"--root-port", "bridge", R"({"root_port": {"below": VALUE}})"},
      {"--root-port", "nothing", R"({"root_port": {"below": VALUE}})"},
      {"--root-port", "absent", R"({"root_port": {"below": VALUE}})"},
      {"--root-port-buses", "none", R"({"root_port": {"buses": VALUE}})"},
      {"--root-port-buses", "5,6", R"({"root_port": {"buses": VALUE}})"},
      {"--flags", "none", R"({"platform_flags": VALUE})"},
      {"--flags", "01 02 03 04 05", R"({"platform_flags": VALUE})"},
      {"--no-producer", "smbios-edit", R"({"producers": {VALUE: false}})"},
      {"--no-producer", "platform-flags", R"({"producers": {VALUE: false}})"},
      {"--no-producer", "setup-item", R"({"producers": {VALUE: false}})"},
  };
  // The built-in board, used as a baseline. Without it, an option and a file field that were both
  // ignored would still agree with each other.
  Result plain = RunSimboot({"--print-board"});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  for (auto &c : cases) {
    std::string what = c.option + " " + c.value;
    Result byOption = RunSimboot({c.option, c.value, "--print-board"});
    std::string text = c.field;
    // Replaces the five characters of VALUE with the value as a quoted JSON string. The quotes let
    // the same step fill a key, as in the producers field, and make numbers such as "0" arrive as
    // text, just as on the command line.
    text.replace(text.find("VALUE"), 5, json(c.value).dump());
    std::string path = WriteFile("spelling.json", text);
    Result byFile = RunSimboot({"--board", path, "--print-board"});
    EXPECT_EQ(byOption.exit, 0) << what << ": " << byOption.err;
    EXPECT_EQ(byFile.exit, 0) << text << ": " << byFile.err;
    // Compares the printed boards and not the inputs, so different spellings of one board must end
    // in one normal form.
    EXPECT_EQ(byFile.out, byOption.out) << what << " and " << text;
    // The built-in board has the first variant, an H PCH and no buses assigned.
    if (c.value != "RQ40MT-7H" && c.value != "MT-7H" && c.value != "0" && c.value != "H" &&
        what != "--root-port-buses none")
      EXPECT_NE(byOption.out, plain.out) << what << " changed nothing";
    std::remove(path.c_str());
  }
}

namespace {

// A folder of its own for the program's temporary files, to see that none stays.
struct EmptyDir {
  // Empty when the folder could not be created.
  std::string path;
  EmptyDir() {
    // mkdtemp replaces the six X in place, so it needs this writable string.
    std::string t = TempPath("dirXXXXXX");
    path = mkdtemp(t.data()) ? t : "";
  }
  // rmdir removes nothing but an empty folder, so the files go first. With an empty path, opendir
  // fails and there is nothing to delete.
  ~EmptyDir() {
    for (auto &f : Entries()) std::remove((path + "/" + f).c_str());
    rmdir(path.c_str());
  }
  // Lists the names without "." and "..". The order is whatever readdir gives, which does not
  // matter to callers that expect no entry or a single one. A folder that cannot be opened also
  // gives an empty list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
};

// Counts newline characters, so a message must end in one to count as a line.
size_t Lines(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

// Hostile input: each case gets exactly one line on stderr naming the option or
// file, exit status 2, nothing on stdout, and leaves no temporary file.
TEST(SimBoot, HostileInputIsRefusedInOneLine) {
  EmptyDir tmp;
  // Entries() on an empty path would report no files and make the leftover check below pass for
  // nothing, so the test stops here.
  ASSERT_FALSE(tmp.path.empty());
  // The byte 0xFF occurs nowhere in valid UTF-8. The expected messages show it escaped as \xFF, so
  // stderr itself stays readable text.
  const std::string bad = "X\xff";
  // Well-formed JSON with a string of 5 MiB, so size is the one reason to refuse it.
  std::string big = WriteFile("big.json", "{\"name\": \"" + std::string(5 << 20, 'a') + "\"}");
  // A key in another spelling, 0x1 for pad 1 or 00 for pad 0 in the next file, must reach the same
  // check against the variant as the plain number.
  std::string hexKeys = WriteFile("hexkeys.json", R"({"variant": "RQ40LV-2", "gpio_pads": {"0x1": {"input": 0}}})");
  std::string zeroKeys = WriteFile("zerokeys.json", R"({"variant": "RQ40LV-2", "gpio_pads": {"00": {"input": 0}}})");
  // "0" and "0x0" are different JSON keys, so the duplicate shows only after both are read as pad
  // numbers.
  std::string twice = WriteFile("twice.json", R"({"gpio_pads": {"0": {"owner": 1}, "0x0": {"owner": 2}}})");
  // Balanced brackets, 100,000 deep. The text is valid and much smaller than the oversized file,
  // so the refusal must come from the depth.
  std::string deep = WriteFile("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--product", bad}, "--product: 'X\\xFF' is not valid UTF-8"},
      {{"--type1-product", bad, "--print-board"}, "--type1-product: 'X\\xFF' is not valid UTF-8"},
      {{"--type2-product", bad, "--json", "-"}, "--type2-product: 'X\\xFF' is not valid UTF-8"},
      {{"--variant", bad}, "--variant: 'X\\xFF' is not valid UTF-8"},
      {{"--board", "."}, "'.': is a directory"},
      {{"--board", "/dev/zero"}, "'/dev/zero': not a regular file"},
      {{"--board", big}, "is larger than"},
      {{"--board", deep}, "nested deeper than"},
      {{"--board", hexKeys}, "needs strap pad 1 at input 1"},
      {{"--board", zeroKeys}, "needs strap pad 0 at input 1"},
      {{"--board", twice}, "pad 0 is given twice"},
      {{"--lan1", "-1"}, "--lan1: model: '-1' is not a device ID"},
      {{"--lan1-mac", "zz:00:00:00:00:01"}, "--lan1-mac: MAC: 'zz:00:00:00:00:01' is not a MAC address"},
      {{"--boots", "-1"}, "--boots: '-1' is not a number"},
      {{"--boots", "010x"}, "--boots: '010x' is not a number"},
      {{"--setup-size", "99999999999999999999"}, "--setup-size: 99999999999999999999 is out of range"},
      {{"--json", "/nonexistent-folder/report.json"}, "No such file or directory"},
      {{"--json", "."}, "is a directory"},
      {{"surplus"}, "surplus"},
  };
  for (auto &c : cases) {
    // The second argument makes tmp the program's folder for temporary files, which the Entries()
    // check below looks into after each case.
    Result r = RunSimboot(c.args, tmp.path);
    std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 40) : "");
    EXPECT_EQ(r.exit, 2) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(tmp.Entries(), std::vector<std::string>{}) << what;
  }
  for (auto *f : {&big, &hexKeys, &zeroKeys, &twice, &deep}) std::remove(f->c_str());
}

// An empty value is a mistake (an unset variable in a script), never "use the default".
TEST(SimBoot, EmptyOptionValuesAreRefused) {
  for (const char *option :
       {"--board", "--variant", "--pch", "--pad-owner", "--pad-input", "--cfg-lock", "--output-lock", "--setup",
        "--setup-size", "--setup-attributes", "--product", "--type1-product", "--type2-product",
        "--drop-smbios-type", "--lan1", "--lan2", "--lan1-mac", "--lan2-mac", "--root-port",
        "--root-port-buses", "--flags", "--no-producer", "--boots", "--json"}) {
    Result r = RunSimboot({option, ""});
    EXPECT_EQ(r.exit, 2) << option << ": " << r.err;
    EXPECT_NE(r.err.find(std::string(option) + ": the value is empty"), std::string::npos) << option << ": " << r.err;
    EXPECT_EQ(r.out, "") << option;
  }
  // An empty element inside a list is refused too, and not skipped.
  Result list = RunSimboot({"--cfg-lock", "0,,5"});
  EXPECT_EQ(list.exit, 2) << list.err;
}

// The report never replaces the board file, however the path is spelt.
TEST(SimBoot, ReportIsNeverWrittenOverTheBoardFile) {
  EmptyDir dir;
  std::string board = dir.path + "/b.json";
  std::ofstream(board) << R"({"boots": 1})";
  std::string link = dir.path + "/link.json";
  ASSERT_EQ(symlink(board.c_str(), link.c_str()), 0);
  // Three spellings of one file: the same path, a path with "./", and a symbolic link. Comparing
  // path texts would miss the last two. Inside the loop json is a path string and hides the JSON
  // type.
  for (const std::string &json : {board, dir.path + "/./b.json", link}) {
    Result r = RunSimboot({"--board", board, "--json", json});
    EXPECT_EQ(r.exit, 2) << json << ": " << r.err;
    EXPECT_NE(r.err.find("is the board file"), std::string::npos) << r.err;
    // The refusal must come before the file is opened for writing, since opening it would already
    // truncate the contents.
    EXPECT_EQ(Slurp(board), R"({"boots": 1})");
  }
}

// The report is written whole or not at all, and a write error is reported
// with the system's reason.
TEST(SimBoot, ReportFileIsWrittenWholeOrNotAtAll) {
  EmptyDir dir;
  std::string report = dir.path + "/report.json";
  // An existing report, to be replaced. The word is not valid JSON, so the parse below would fail
  // if the old contents were still there.
  std::ofstream(report) << "old";
  Result ok = RunSimboot({"--json", report});
  ASSERT_EQ(ok.exit, 0) << ok.err;
  EXPECT_NO_THROW(json::parse(Slurp(report)));
  struct stat st {};
  ASSERT_EQ(stat(report.c_str(), &st), 0);
  // The report must have the permissions of an ordinarily created file, for example 0644 under a
  // umask of 022, and not the 0600 that mkstemp gives a temporary file. The umask can be read only
  // by setting it, so the lambda sets 0 and restores the old value at once.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // Nothing may stay next to the report, such as a temporary file used to write it.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"report.json"});

  // On Linux /dev/full accepts being opened and fails on writing. Failed output is exit status 3,
  // apart from the 2 for bad input.
  Result full = RunSimboot({"--json", "/dev/full"});
  EXPECT_EQ(full.exit, 3) << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
}

// Whatever goes to standard output (the report, the JSON report, the help,
// the board) is checked to the end: a write that fails is exit status 3 and
// one line, never a success.
TEST(SimBoot, StandardOutputThatCannotBeWrittenIsExitStatus3) {
  testsupport::RunOptions toFull;
  // Standard output goes straight to the device instead of being captured, which is why this test
  // calls RunProgram with its own options.
  toFull.stdoutPath = "/dev/full";
  // One case for each kind of output named above, along with a trace and a run of two boots.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"--trace"}, {"--json", "-"}, {"--help"}, {"--print-board"}, {"--variant", "LV-2", "--boots", "2"}}) {
    std::string what = args.empty() ? "(no options)" : args[0];
    Result r = testsupport::RunProgram(host::kSimboot, args, toFull);
    EXPECT_EQ(r.exit, 3) << what << ": " << r.err;
    EXPECT_EQ(r.err, "simboot: cannot write to standard output: No space left on device\n") << what;
  }
}

// Stopped by a signal in the middle of the boot: no temporary file, report or timeline
// stays behind, and the exit status says which signal stopped it.
TEST(SimBoot, SignalLeavesNothingBehind) {
  // Two folders, one for the program's temporary files and one for its results, so that a partial
  // file next to the report would be noticed as well.
  EmptyDir tmp, out;
  // 100 is the most that --boots takes, which gives the signal a long run to interrupt.
  Result r = RunSimboot({"--boots", "100", "--json", out.path + "/report.json", "--timeline", out.path + "/timeline.json"},
                        tmp.path, 1500);
  // SIGTERM is 15, so the status is 143, the number a shell would show for a program killed by
  // that signal.
  EXPECT_EQ(r.exit, 128 + SIGTERM) << r.err;
  EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
  EXPECT_EQ(out.Entries(), std::vector<std::string>{});
}

TEST(SimBoot, HelpListsChoicesNumbersAndExitCodes) {
  Result r = RunSimboot({"--help"});
  EXPECT_EQ(r.exit, 0);
  // Samples of what the help must spell out: the choices of an option, a number's range, and the
  // exit statuses including the one for signals.
  for (const char *text : {"{device, bridge, nothing, absent}", "--boots UINT:1-100", "Exit status: 0", "128+N"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}
