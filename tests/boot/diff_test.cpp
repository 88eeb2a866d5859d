// simboot diff as a merge check runs it: two image directories (or a host
// build) over one board, a folder of boards or the sweep's boards; a change of
// one instruction found on exactly the boards that reach it; bad input refused
// before anything boots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "host/hex.h"
#include "tests/boot/run_simboot.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using simboot_test::Result;
using simboot_test::RunSimboot;
using simboot_test::ScratchDir;

const char *const kImages[] = {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"};



// A copy of the build's images and maps in dir.
void CopyImages(const ScratchDir &dir) {
  for (const char *name : kImages)
    for (const char *ext : {".efi", ".map"})
      fs::copy_file(std::string(host::kImageDir) + "/" + name + ext, dir.File(std::string(name) + ext),
                    fs::copy_options::overwrite_existing);
}

// Replaces the one place `before` occurs in an image of dir by `after`.
void Patch(const ScratchDir &dir, const char *image, const std::vector<uint8_t> &before,
           const std::vector<uint8_t> &after) {
  std::vector<uint8_t> bytes = testsupport::ReadBytes(dir.File(image));
  auto at = std::search(bytes.begin(), bytes.end(), before.begin(), before.end());
  ASSERT_NE(at, bytes.end()) << "not in " << image;
  ASSERT_EQ(std::search(at + 1, bytes.end(), before.begin(), before.end()), bytes.end()) << "twice in " << image;
  std::copy(after.begin(), after.end(), at);
  testsupport::WriteBytes(dir.File(image), bytes);
}

json Parse(const Result &r) {
  try {
    return json::parse(r.out);
  } catch (const std::exception &e) {
    ADD_FAILURE() << "no JSON: " << e.what() << "\n" << r.err;
    return json::object();
  }
}

std::vector<std::string> SweepFiles() {
  std::vector<std::string> files;
  for (const char *folder : {"fault-sweep", "clean-boot"})
    for (auto &e : fs::directory_iterator(std::string(host::kBoardsDir) + "/" + folder))
      if (e.path().extension() == ".json") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// BoardInitPei with the sideband routing value stored as 0xF001 instead of
// 0xF000: one instruction, reached only where a message is sent. The diff
// finds it on exactly the sweep's boards whose boot writes that register, and
// names the instruction on both sides.
TEST(SimbootDiff, OneInstructionChangedIsFoundWhereItIsReached) {
  ScratchDir changed;
  CopyImages(changed);
  // mov word [SB_ROUTING_REG], 0xF000
  Patch(changed, "BoardInitPei.efi", {0x66, 0xC7, 0x05, 0xDA, 0x90, 0x0F, 0xE0, 0x00, 0xF0},
        {0x66, 0xC7, 0x05, 0xDA, 0x90, 0x0F, 0xE0, 0x01, 0xF0});

  // The boards that reach it: their boot on the build's images writes the routing register.
  std::set<std::string> reaching;
  const std::vector<std::string> files = SweepFiles();
  ASSERT_EQ(files.size(), 64u);
  for (const std::string &file : files) {
    json report = Parse(RunSimboot({"--board", file, "--trace", "--json", "-"}));
    for (auto &e : report["boots"][0]["trace"])
      if (e["kind"] == "mem_write" && e["address"] == 0xE00F90DA) reaching.insert(report["board"]["name"]);
  }
  ASSERT_FALSE(reaching.empty());
  ASSERT_LT(reaching.size(), files.size());

  Result r = RunSimboot({"diff", host::kImageDir, changed.path(), "--sweep", "--json", "-"});
  EXPECT_EQ(r.exit, 1) << r.err;
  json diff = Parse(r);
  EXPECT_EQ(diff["compared"], 64);
  std::set<std::string> differing;
  for (auto &b : diff["boards"]) {
    if (!b["differs"].get<bool>()) continue;
    differing.insert(b["name"].get<std::string>());
    SCOPED_TRACE(b["name"].get<std::string>());
    ASSERT_FALSE(b["phases"].empty());
    const json &p = b["phases"][0];
    EXPECT_EQ(p["phase"], "pei");
    const json &first = p["first"];
    EXPECT_EQ(first["a"]["entry"].get<std::string>().rfind("mem write16 0xE00F90DA <- 0xF000", 0), 0u) << first;
    EXPECT_EQ(first["b"]["entry"].get<std::string>().rfind("mem write16 0xE00F90DA <- 0xF001", 0), 0u) << first;
    // The same instruction on both sides; the build's images have their debug twins, so A's
    // origin has its source line, while the changed copy runs without one.
    for (const char *part : {"image", "offset", "function", "function_offset"})
      EXPECT_EQ(first["b"]["origin"][part], first["a"]["origin"][part]) << part;
    EXPECT_EQ(first["a"]["origin"]["image"], "BoardInitPei.efi");
    EXPECT_TRUE(first["a"]["origin"]["line"].is_number()) << first["a"];
    EXPECT_TRUE(first["b"]["origin"]["line"].is_null()) << first["b"];
    // Every line that differs is that write, nothing else moved.
    for (auto &h : p["hunks"])
      for (auto &l : h["lines"])
        if (l["op"] != " ") EXPECT_NE(l["entry"].get<std::string>().find("0xE00F90DA <- 0xF00"), std::string::npos) << l;
    EXPECT_EQ(b["phases"].size(), 1u) << "DXE makes the same accesses";
  }
  EXPECT_EQ(differing, reaching);
  EXPECT_EQ(diff["summary"], std::to_string(reaching.size()) + " of 64 boards differ");

  // The text: each differing board, an aligned stretch, the summary last.
  Result text = RunSimboot({"diff", host::kImageDir, changed.path(), "--variant", "1", "--cfg-lock", "0"});
  EXPECT_EQ(text.exit, 1) << text.err;
  for (const char *part : {"Board \"default\": differs\n", "    first difference\n      A line ",
                           "from BoardInitPei.efi+0x", "    @@ A line ", "\n    - ", "\n    + "})
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  EXPECT_EQ(text.out.substr(text.out.size() - 22), "\n1 of 1 board differs\n") << text.out;
}

// The same modules on both sides agree, images against images and against
// the host builds, whose PEI phase the image's repeated reads do not set apart.
TEST(SimbootDiff, SameModulesAgreeOnEveryBoard) {
  ScratchDir boards;
  for (const char *f : {"fault-sweep/strap-pads-locked-sideband-healthy.json", "clean-boot/pm-timer-stuck.json",
                        "fault-sweep/healthy-rq40lv-2.json"})
    fs::copy_file(std::string(host::kBoardsDir) + "/" + f, boards.File(fs::path(f).filename().string()));
  struct Case {
    std::vector<std::string> args;
    const char *summary;
  } cases[] = {
      {{"diff", host::kImageDir, host::kImageDir, "--boards", boards.path()}, "no hardware-visible difference on 3 boards"},
      {{"diff", "--host-build", host::kImageDir, "--boards", boards.path()}, "no hardware-visible difference on 3 boards"},
      {{"diff", host::kImageDir, "--host-build", "--cfg-lock", "0,5", "--boots", "2"},
       "no hardware-visible difference on 1 board"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    Result r = RunSimboot(c.args);
    EXPECT_EQ(r.exit, 0) << r.err << r.out;
    EXPECT_NE(r.out.find(std::string("\n") + c.summary + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("differs"), std::string::npos) << r.out;
  }
}

// A side whose modules cannot run the board differs there, with the reason;
// the diff goes on to the next board.
TEST(SimbootDiff, ABoardOneSideCannotBootDiffers) {
  ScratchDir broken;
  CopyImages(broken);
  // An invalid instruction (UD2) at BoardInitPei's entry point ends its PEI phase at once.
  std::vector<uint8_t> pei = testsupport::ReadBytes(broken.File("BoardInitPei.efi"));
  uint32_t pe = pei[0x3C] | pei[0x3D] << 8, entry = 0;
  std::memcpy(&entry, &pei[pe + 0x28], 4);
  uint16_t sections = pei[pe + 6] | pei[pe + 7] << 8, optional = pei[pe + 0x14] | pei[pe + 0x15] << 8;
  for (unsigned s = 0; s < sections; s++) {
    uint32_t va, size, raw;
    const size_t h = pe + 0x18 + optional + 40 * s;
    std::memcpy(&size, &pei[h + 8], 4);
    std::memcpy(&va, &pei[h + 12], 4);
    std::memcpy(&raw, &pei[h + 20], 4);
    if (entry >= va && entry < va + size) pei[raw + entry - va] = 0x0F, pei[raw + entry - va + 1] = 0x0B;
  }
  testsupport::WriteBytes(broken.File("BoardInitPei.efi"), pei);
  ScratchDir boards;
  for (const char *f : {"fault-sweep/healthy-rq40mt-7h.json", "fault-sweep/no-setup-variable.json"})
    fs::copy_file(std::string(host::kBoardsDir) + "/" + f, boards.File(fs::path(f).filename().string()));
  Result r = RunSimboot({"diff", host::kImageDir, broken.path(), "--boards", boards.path(), "--json", "-"});
  EXPECT_EQ(r.exit, 1) << r.err;
  json diff = Parse(r);
  EXPECT_EQ(diff["differing"], 2);
  for (auto &b : diff["boards"]) {
    EXPECT_TRUE(b["differs"].get<bool>());
    EXPECT_EQ(b["problems"]["a"], json::array());
    ASSERT_EQ(b["problems"]["b"].size(), 1u) << b;
    EXPECT_NE(b["problems"]["b"][0].get<std::string>().find("invalid instruction"), std::string::npos) << b;
  }
}

// Bad input: one line naming the file or option, exit status 2, nothing booted.
TEST(SimbootDiff, BadInputIsRefusedBeforeAnyBoot) {
  ScratchDir missing, otherMachine, damaged, wrongMap, boards, empty, fine;
  CopyImages(fine);
  fs::copy_file(std::string(host::kImageDir) + "/SetupItemDxe.debug.efi", fine.File("SetupItemDxe.debug.efi"));
  CopyImages(missing);
  fs::remove(missing.File("BoardInitDxe.efi"));
  CopyImages(otherMachine);
  fs::copy_file(std::string(host::kImageDir) + "/SetupItemDxe.efi", otherMachine.File("BoardInitPei.efi"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(std::string(host::kImageDir) + "/SetupItemDxe.map", otherMachine.File("BoardInitPei.map"),
                fs::copy_options::overwrite_existing);
  CopyImages(damaged);
  testsupport::WriteBytes(damaged.File("SetupItemDxe.efi"), {'M', 'Z', 0, 0});
  CopyImages(wrongMap);
  fs::copy_file(std::string(host::kImageDir) + "/BoardInitDxe.map", wrongMap.File("SetupItemDxe.map"),
                fs::copy_options::overwrite_existing);
  std::ofstream(boards.File("a.json")) << R"({"name": "fine"})";
  std::ofstream(boards.File("b.json")) << R"({"boots": "many"})";
  const std::string images = host::kImageDir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"diff", images, missing.path()}, missing.File("BoardInitDxe.efi") + ": cannot open the image"},
      {{"diff", otherMachine.path(), images}, otherMachine.File("BoardInitPei.efi") + ": machine type 0x8664"},
      {{"diff", images, damaged.path()}, damaged.File("SetupItemDxe.efi")},
      {{"diff", images, wrongMap.path()}, wrongMap.File("SetupItemDxe.map")},
      {{"diff", images, images, "--boards", boards.path()}, "'" + boards.File("b.json") + "': board.boots: 'many'"},
      {{"diff", images, images, "--boards", empty.path()}, "holds no board file"},
      {{"diff", images, images, "--boards", empty.File("none")}, "no such folder"},
      {{"diff", images, empty.File("none")}, "no such directory"},
      {{"diff", images}, "needs two sides first"},
      {{"diff", images, "--sweep"}, "needs two sides first"},
      {{"diff", images, images, "--sweep", "--variant", "1"}, "--variant: --sweep boots boards of its own"},
      {{"diff", images, images, "--boards", boards.path(), "--sweep"}, "--boards excludes --sweep"},
      {{"diff", images, images, "--json", empty.path()}, "--json '" + empty.path() + "': is a directory"},
      {{"diff", images, fine.path(), "--json", fine.File("BoardInitPei.map")},
       "--json '" + fine.File("BoardInitPei.map") + "': is the map of BoardInitPei.efi, which it would overwrite"},
      {{"diff", images, fine.path(), "--json", fine.File("SetupItemDxe.debug.efi")},
       "--json '" + fine.File("SetupItemDxe.debug.efi") +
           "': is the debug twin of SetupItemDxe.efi, which it would overwrite"},
      {{"diff", images, images, "--context", "99"}, "--context"},
  };
  for (auto &c : cases) {
    Result r = RunSimboot(c.args);
    EXPECT_EQ(r.exit, 2) << c.message << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
  EXPECT_EQ(testsupport::ReadBytes(fine.File("BoardInitPei.map")), testsupport::ReadBytes(std::string(host::kImageDir) + "/BoardInitPei.map"));
  EXPECT_EQ(testsupport::ReadBytes(fine.File("SetupItemDxe.debug.efi")),
            testsupport::ReadBytes(std::string(host::kImageDir) + "/SetupItemDxe.debug.efi"));

  // A comparison or help that cannot be written to standard output is no success.
  testsupport::RunOptions toFull;
  toFull.stdoutPath = "/dev/full";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"diff", images, images}, {"diff", "--help"}}) {
    Result r = testsupport::RunProgram(host::kSimboot, args, toFull);
    EXPECT_EQ(r.exit, 3) << args[1] << ": " << r.err;
    EXPECT_EQ(r.err, "simboot: cannot write to standard output: No space left on device\n") << args[1];
  }
}
