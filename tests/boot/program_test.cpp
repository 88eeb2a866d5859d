// The boot program as an engineer runs it: a whole boot per case, read back
// from its JSON report, its text report and its exit status.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char **environ;

using nlohmann::json;

namespace {

struct Result {
  int exit = -1;
  std::string out, err;
};

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempPath(const std::string &name) {
  return ::testing::TempDir() + "simboot_test_" + std::to_string(getpid()) + "_" + name;
}

Result RunSimboot(std::vector<std::string> args) {
  std::string outPath = TempPath("out"), errPath = TempPath("err");
  args.insert(args.begin(), SIMBOOT_PROGRAM);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  Result r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

// Boots with the given options and returns the JSON report; the boot must
// complete with the expected exit status.
json Boot(std::vector<std::string> args, int expectedExit = 0) {
  args.push_back("--json");
  args.push_back("-");
  Result r = RunSimboot(args);
  EXPECT_EQ(r.exit, expectedExit) << r.err << r.out.substr(0, 4000);
  try {
    return json::parse(r.out);
  } catch (const std::exception &e) {
    ADD_FAILURE() << "no JSON report: " << e.what() << "\n" << r.err;
    return json::object();
  }
}

std::string WriteFile(const std::string &name, const std::string &text) {
  std::string path = TempPath(name);
  std::ofstream(path) << text;
  return path;
}

json SetupByte(const json &boot, unsigned offset) {
  for (auto &b : boot["dxe"]["setup"]["bytes"])
    if (b["offset"] == offset) return b;
  return nullptr;
}

std::vector<unsigned> DeletedHandles(const json &boot) {
  std::vector<unsigned> out;
  for (auto &d : boot["dxe"]["smbios"]["deleted"]) out.push_back(d["handle"].get<unsigned>());
  return out;
}

bool WroteRegister(const json &registers, const std::string &name) {
  for (auto &r : registers)
    if (r["register"] == name) return true;
  return false;
}

json Register(const json &registers, const std::string &name) {
  for (auto &r : registers)
    if (r["register"] == name) return r;
  return nullptr;
}

}  // namespace

TEST(SimBoot, DefaultBoardReportsEveryPhase) {
  Result text = RunSimboot({});
  ASSERT_EQ(text.exit, 0) << text.err << text.out;
  for (const char *section : {"PEI: BoardInitPei", "Straps and variant", "DXE: BoardInitDxe and SetupItemDxe",
                              "Super I/O logical device 8", "ONBOARD_LAN_MAC_PROTOCOL", "Failures: none"})
    EXPECT_NE(text.out.find(section), std::string::npos) << section;

  json report = Boot({});
  ASSERT_EQ(report["boots"].size(), 1u);
  const json &b = report["boots"][0];
  EXPECT_EQ(b["failures"], json::array());

  const json &pei = b["pei"];
  EXPECT_EQ(pei["entry_status"], "EFI_SUCCESS");
  std::vector<std::pair<unsigned, unsigned>> sio;
  for (auto &r : pei["super_io"]) sio.emplace_back(r["register"], r["after"]);
  EXPECT_EQ(sio, (std::vector<std::pair<unsigned, unsigned>>{{0x30, 0x81}, {0xF0, 0x04}, {0xF1, 0x08}, {0xF4, 0x00}}));
  EXPECT_EQ(pei["get_board_value"]["value"], 0x01011C3E);
  EXPECT_EQ(pei["get_board_value"]["flag"], 1);
  EXPECT_EQ(pei["get_variant_strap"], 0);
  // The strap pad's DW0: reset domain 2, GPIO input.
  json dw0 = Register(pei["registers"], "PCR port 0x6A +0x0820");
  ASSERT_TRUE(dw0.is_object());
  EXPECT_EQ(dw0["after"].get<uint64_t>() & 0xC0000300, 0x80000100u);

  EXPECT_EQ(b["straps"]["dxe_strap_read"], 0);
  EXPECT_EQ(b["straps"]["variant"], "RQ40MT-7H");

  const json &dxe = b["dxe"];
  EXPECT_EQ(dxe["board_init_dxe_status"], "EFI_SUCCESS");
  EXPECT_EQ(dxe["setup_item_dxe_status"], "EFI_SUCCESS");
  EXPECT_GT(dxe["startup_wait_timer_reads"][0], 0);
  EXPECT_GT(dxe["startup_wait_timer_reads"][1], 0);
  EXPECT_EQ(dxe["smbios"]["type1_product_after"], "RQ40MT-7H");
  EXPECT_EQ(dxe["smbios"]["type2_product_after"], "RQ40MT-7H");
  EXPECT_EQ(DeletedHandles(b), (std::vector<unsigned>{0x0403}));
  EXPECT_EQ(dxe["lan_mac"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(dxe["lan_mac"]["first"], json::array({"00:1B:21:4A:10:01"}));
  EXPECT_EQ(dxe["lan_mac"]["second"], json::array({"00:1B:21:4A:10:02"}));
  EXPECT_EQ(SetupByte(b, 0xB9A)["after"], 2);
  EXPECT_EQ(SetupByte(b, 0xD32)["after"], 1);
  EXPECT_EQ(SetupByte(b, 0x124F)["after"], 0);
  EXPECT_EQ(dxe["setup"]["other_changed_offsets"], json::array());
  EXPECT_EQ(dxe["setup"]["writes"], 2);
  EXPECT_EQ(dxe["platform_flags"]["after"], json::array({0x01, 0x8F, 0xBF, 0xC0, 0xFF, 0, 0, 0}));
  std::vector<unsigned> items;
  for (auto &i : dxe["setup_items"]) {
    EXPECT_EQ(i["variable"], "Setup");
    items.push_back(i["item"]);
  }
  EXPECT_EQ(items, (std::vector<unsigned>{0x2156, 0x2158, 0x215A, 0x2165, 0x2169, 0x216B, 0x1C91,
                                          0x009B, 0x0099, 0x0097, 0x1FAD}));
  for (auto &n : dxe["notifications"]) {
    EXPECT_EQ(n["runs"], 1) << n;
    EXPECT_TRUE(n["closed"]) << n;
  }
  EXPECT_EQ(dxe["notifications"].size(), 4u);
  // Bus numbers assigned below the root port, found by the presence test.
  EXPECT_EQ(Register(dxe["registers"], "PCI 00:1C.6 +0x18")["after"], 0x00232200);
}

TEST(SimBoot, SecondVariantRenamesAndPrunesForIt) {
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
    bool strapsRead;
  } cases[] = {{"LP", false}, {"H", true}, {"0x439F", true}, {"0x1234", true}};
  for (auto &c : cases) {
    json b = Boot({"--pch", c.pch, "--variant", "RQ40LV-2"})["boots"][0];
    EXPECT_EQ(b["pei"]["get_variant_strap"], c.strapsRead ? 1 : 0) << c.pch;
    EXPECT_EQ(b["straps"]["dxe_strap_read"], c.strapsRead ? json(1) : json(nullptr)) << c.pch;
    EXPECT_EQ(WroteRegister(b["pei"]["registers"], "PCR port 0x6A +0x0820"), c.strapsRead) << c.pch;
  }
}

TEST(SimBoot, PadOwnershipAndLocks) {
  // PEI strap pad owned by another agent: answered 0, never configured.
  json peiForeign = Boot({"--variant", "RQ40LV-2", "--pad-owner", "0=1"})["boots"][0];
  EXPECT_EQ(peiForeign["pei"]["get_variant_strap"], 0);
  EXPECT_FALSE(WroteRegister(peiForeign["pei"]["registers"], "PCR port 0x6A +0x0820"));
  EXPECT_EQ(peiForeign["straps"]["dxe_strap_read"], 1);

  // DXE strap pad owned by another agent: BoardInitDxe does not read its level.
  json dxeForeign = Boot({"--variant", "RQ40LV-2", "--pad-owner", "1=2"})["boots"][0];
  EXPECT_EQ(dxeForeign["pei"]["get_variant_strap"], 1);
  EXPECT_EQ(dxeForeign["straps"]["dxe_strap_read"], nullptr);

  // Locked pads are unlocked around the writes and end locked as they were.
  json locked = Boot({"--cfg-lock", "0,5"})["boots"][0];
  json dw0 = Register(locked["pei"]["registers"], "PCR port 0x6A +0x0820");
  ASSERT_TRUE(dw0.is_object());
  EXPECT_EQ(dw0["after"].get<uint64_t>() & 0xC0000300, 0x80000100u);
  EXPECT_EQ(locked["failures"], json::array());
  EXPECT_EQ(locked["pei"]["sideband_messages"], 10);
  EXPECT_EQ(locked["pei"]["strap_group_locks"]["cfg_before"], 0x21);
  EXPECT_EQ(locked["pei"]["strap_group_locks"]["cfg_after"], 0x21);
  EXPECT_EQ(Boot({})["boots"][0]["pei"]["sideband_messages"], 0);
}

TEST(SimBoot, SetupVariableAcrossBoots) {
  json run = Boot({"--boots", "3"});
  ASSERT_EQ(run["boots"].size(), 3u);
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
  EXPECT_EQ(SetupByte(other, 0x124F)["after"], 1);
  EXPECT_EQ(other["dxe"]["setup"]["writes"], 1);

  // No variable: the Super I/O option reads as off, nothing is written, the
  // driver stays loaded.
  json none = Boot({"--no-setup"})["boots"][0];
  EXPECT_EQ(none["pei"]["super_io"][2]["after"], 0x00);
  EXPECT_FALSE(none["dxe"]["setup"]["present_after"]);
  EXPECT_EQ(none["dxe"]["setup"]["writes"], 0);
  EXPECT_EQ(none["dxe"]["board_init_dxe_status"], "EFI_SUCCESS");
  EXPECT_EQ(none["failures"], json::array());

  // A short variable is never extended with bytes that were not read.
  json shortVar = Boot({"--setup-size", "18", "--setup", "0x11=0"})["boots"][0];
  EXPECT_EQ(shortVar["pei"]["super_io"][2]["after"], 0x00);
  EXPECT_EQ(SetupByte(shortVar, 0xB9A)["after"], nullptr) << "variable grew past its 18 bytes";
}

TEST(SimBoot, SmbiosContent) {
  // Only an exact "RQ40MT-7H" is renamed.
  json longer = Boot({"--variant", "RQ40LV-2", "--product", "RQ40MT-7HX"})["boots"][0];
  EXPECT_EQ(longer["dxe"]["smbios"]["type1_product_after"], "RQ40MT-7HX");
  EXPECT_EQ(longer["dxe"]["smbios"]["type2_product_after"], "RQ40MT-7HX");

  json noType1 = Boot({"--variant", "RQ40LV-2", "--drop-smbios-type", "1"})["boots"][0];
  EXPECT_EQ(noType1["dxe"]["smbios"]["type1_product_after"], nullptr);
  EXPECT_EQ(noType1["dxe"]["smbios"]["type2_product_after"], "RQ40LV-2");

  // Without the editing protocol nothing is pruned and the pruning waits.
  json noEdit = Boot({"--no-producer", "smbios-edit"})["boots"][0];
  EXPECT_EQ(DeletedHandles(noEdit), std::vector<unsigned>{});
  for (auto &n : noEdit["dxe"]["notifications"])
    if (n["function"] == "PruneSmbiosRecords") EXPECT_EQ(n["runs"], 0);
}

TEST(SimBoot, LanControllers) {
  struct Case {
    std::vector<std::string> args;
    json first, second;
  } cases[] = {
      {{"--lan2", "none"}, {"00:1B:21:4A:10:01"}, json::array()},
      {{"--lan1", "none"}, json::array(), {"00:1B:21:4A:10:02"}},
      {{"--lan1", "15F3", "--lan1-mac", "02:00:00:00:00:07", "--lan2", "15F2"},
       {"02:00:00:00:00:07"}, {"00:1B:21:4A:10:02"}},
      {{"--lan1", "1533"}, json::array(), {"00:1B:21:4A:10:02"}},
  };
  for (auto &c : cases) {
    json b = Boot(c.args)["boots"][0];
    EXPECT_EQ(b["dxe"]["lan_mac"]["first"], c.first) << c.args[0];
    EXPECT_EQ(b["dxe"]["lan_mac"]["second"], c.second) << c.args[0];
    // Bytes 0-2 of the first buffer belong to the caller.
    EXPECT_EQ(b["dxe"]["lan_mac"]["buffer1"][0], 0xEE);
  }
}

TEST(SimBoot, DeviceBehindTheRootPort) {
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
    std::string what = c.args.empty() ? "default" : c.args[0] + " " + c.args[1];
    json b = Boot(c.args)["boots"][0];
    EXPECT_EQ(SetupByte(b, 0x124F)["after"], c.present ? 0 : 1) << what;
    EXPECT_EQ(b["dxe"]["platform_flags"]["after"][1], c.present ? 0x8F : 0xFF) << what;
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
  EXPECT_NE(ready, std::string::npos);
}

TEST(SimBoot, BoardFiles) {
  // The example in the repository boots cleanly and is the board it says.
  json example = Boot({"--board", SIMBOOT_EXAMPLE_BOARD});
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
  std::string contradictory =
      WriteFile("contradictory.json", R"({"variant": "RQ40LV-2", "gpio_pads": {"1": {"input": 0}}})");
  std::string wrongType = WriteFile("wrongtype.json", R"({"boots": "many"})");
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--boots", "0"}, "out of range"},
      {{"--boots", "abc"}, "'abc' is not a number"},
      {{"--pad-owner", "0=9"}, "--pad-owner: 9 is out of range"},
      {{"--cfg-lock", "12"}, "pad 12 is out of range"},
      {{"--setup", "0x2000=1"}, "beyond the variable's size"},
      {{"--setup", "0x11"}, "KEY=VALUE"},
      {{"--pch", "XP"}, "--pch"},
      {{"--no-setup", "--setup", "0x11=1"}, "--no-setup"},
      {{"--variant", "RQ40LV-2", "--pad-input", "0=0"}, "needs strap pad 0 at 1"},
      {{"--lan2", "none", "--lan2-mac", "02:00:00:00:00:01"}, "no second LAN controller"},
      {{"--lan1-mac", "02:00:00:00:00"}, "not a MAC address"},
      {{"--root-port", "absent", "--root-port-buses", "5,6"}, "no root port"},
      {{"--flags", "01 02"}, "at least 5 bytes"},
      {{"--no-producer", "acpi"}, "'acpi' is not smbios"},
      {{"--board", "/nonexistent/board.json"}, "cannot open the board file"},
      {{"--board", malformed}, "not valid JSON"},
      {{"--board", contradictory}, "needs strap pad 1 at input 1"},
      {{"--board", wrongType}, "boots: 'many' is not a number"},
  };
  for (auto &c : cases) {
    Result r = RunSimboot(c.args);
    EXPECT_EQ(r.exit, 2) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
  for (auto *f : {&malformed, &contradictory, &wrongType}) std::remove(f->c_str());
}
