// One board and one set of images give the same report, text and JSON, and
// the same timeline, byte for byte: in two processes, whose host addresses
// differ, and from two folders of the same images. No address of the boot
// program reaches them.
// (Two whole checkouts are compared by two_checkouts_test.sh.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "host/build_paths.h"
#include "tests/boot/run_simboot.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using simboot_test::Result;
using simboot_test::ScratchDir;

// Where a 64-bit Linux process keeps its own things: the program and its
// heap, the sanitizer's heap, shared objects, mappings and the stack.
bool LooksLikeAHostAddress(uint64_t v) {
  return (v >= 0x550000000000 && v < 0x570000000000) || (v >= 0x600000000000 && v < 0x640000000000) ||
         (v >= 0x7F0000000000 && v < 0x800000000000);
}

// The first number in a JSON document, or hex number in a text, that does.
std::string HostAddressIn(const json &j) {
  if (j.is_number_unsigned() && LooksLikeAHostAddress(j.get<uint64_t>())) return j.dump();
  if (j.is_string()) {
    static const std::regex hex("0x[0-9A-Fa-f]+");
    const std::string s = j.get<std::string>();
    for (std::sregex_iterator it(s.begin(), s.end(), hex), end; it != end; ++it)
      if (LooksLikeAHostAddress(std::stoull(it->str(), nullptr, 16))) return it->str() + " in \"" + s + "\"";
  }
  if (j.is_array() || j.is_object())
    for (auto &item : j) {
      std::string found = HostAddressIn(item);
      if (!found.empty()) return found;
    }
  return {};
}

Result Boot(const std::vector<std::string> &args, const std::string &cwd = "", const std::string &tmpdir = "") {
  testsupport::RunOptions options;
  options.cwd = cwd;
  options.tmpdir = tmpdir;
  return testsupport::RunProgram(host::kSimboot, args, options);
}

struct Board {
  const char *name;
  std::vector<std::string> args;
};

class Determinism : public ::testing::TestWithParam<Board> {};

TEST_P(Determinism, TwoProcessesGiveTheSameReportsWithoutHostAddresses) {
  ScratchDir a, b("a-temporary-folder-whose-longer-name-moves-the-second-process-stack");
  for (bool asJson : {false, true}) {
    SCOPED_TRACE(asJson ? "JSON" : "text");
    std::vector<std::string> args = GetParam().args;
    args.push_back("--trace");
    if (asJson) args.insert(args.end(), {"--json", "-"});
    auto withTimeline = [&](const ScratchDir &dir) {
      std::vector<std::string> all = args;
      all.insert(all.end(), {"--timeline", dir.File("timeline.json")});
      return all;
    };
    Result first = Boot(withTimeline(a), "", a.path()), second = Boot(withTimeline(b), "", b.path());
    ASSERT_LE(first.exit, 1) << first.err;
    EXPECT_EQ(second.exit, first.exit);
    EXPECT_EQ(first.out, second.out);
    json report = asJson ? json::parse(first.out, nullptr, false) : json(first.out);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(HostAddressIn(report), "");
    const std::string timeline = simboot_test::Slurp(a.File("timeline.json"));
    EXPECT_EQ(timeline, simboot_test::Slurp(b.File("timeline.json")));
    json events = json::parse(timeline, nullptr, false);
    ASSERT_FALSE(events.is_discarded());
    EXPECT_EQ(HostAddressIn(events), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Determinism,
    ::testing::Values(Board{"default", {}},
                      Board{"notifications_and_pruning", {"--board", std::string(host::kBoardsDir) +
                                                                          "/fault-sweep/healthy-rq40lv-2.json"}},
                      Board{"locked_pads", {"--board", std::string(host::kBoardsDir) +
                                                             "/fault-sweep/strap-pads-locked-sideband-healthy.json"}},
                      Board{"no_producers", {"--board", std::string(host::kBoardsDir) +
                                                              "/fault-sweep/no-platform-producers.json"}},
                      Board{"two_boots", {"--boots", "2"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The same images in two folders, each named as given (relative): the same
// report from either.
TEST(Determinism, TheSameImagesInTwoFoldersGiveTheSameReport) {
  ScratchDir one, two("board-test-another-folder-at-another-depth");
  for (const ScratchDir *dir : {&one, &two}) {
    fs::create_directories(dir->File("images"));
    for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"})
      for (const char *ext : {".efi", ".map"})
        fs::copy_file(std::string(host::kImageDir) + "/" + name + ext, dir->File("images/" + std::string(name) + ext));
  }
  const std::vector<std::string> args = {"--images", "images", "--trace", "--json", "report.json",
                                         "--timeline", "timeline.json"};
  Result first = Boot(args, one.path()), second = Boot(args, two.path());
  ASSERT_EQ(first.exit, 0) << first.err;
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_NE(first.out.find("Ran: images in images: BoardInitPei.efi ("), std::string::npos) << first.out;
  EXPECT_EQ(simboot_test::Slurp(one.File("report.json")), simboot_test::Slurp(two.File("report.json")));
  EXPECT_EQ(simboot_test::Slurp(one.File("timeline.json")), simboot_test::Slurp(two.File("timeline.json")));
}

}  // namespace
