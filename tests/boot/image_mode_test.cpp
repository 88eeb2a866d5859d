// The boot program's two modes: the images on the emulator back-end (the
// default) and the host builds (--host-build) give the same report on every
// board, apart from the line naming what ran and the writes flash dropped;
// the image mode's trace names where in which image each entry came from;
// and images that cannot run end as failures in a report that is still whole.
#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "host/build_paths.h"
#include "host/hex.h"
#include "host/pe_image.h"
#include "sim/core_memory.h"
#include "tests/boot/run_simboot.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using simboot_test::Result;
using simboot_test::RunSimboot;
using simboot_test::ScratchDir;
using simboot_test::Slurp;



json ParseReport(const Result &r) {
  try {
    return json::parse(r.out);
  } catch (const std::exception &e) {
    ADD_FAILURE() << "no JSON report: " << e.what() << "\n" << r.err;
    return json::object();
  }
}

// The text report without the lines and parts that differ by mode (where a
// notification function is defined is known from the images' twins, the
// origins the lock audit and the board findings give with the images), and
// with its virtual times (which count the images' instructions besides) as "T".
std::string WithoutModeLines(const std::string &text) {
  static const std::regex kDuration("[0-9]+(\\.[0-9]{3})? (ns|µs|ms|s)\\b");
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("Ran: ", 0) == 0 || line.find("Writes into the image dropped by flash") != std::string::npos)
      continue;
    if (size_t at = line.find("; defined at "); at != std::string::npos) line.resize(at);
    out += std::regex_replace(line.substr(0, line.find("  from ")), kDuration, "T") + "\n";
  }
  return out;
}

// A JSON report without the origins (only the images have them) of the lock
// audit's and the board findings' entries.
json WithoutOrigins(json report) {
  auto strip = [](json &items) {
    for (auto &item : items) {
      EXPECT_TRUE(item.contains("from") && item.contains("origin")) << item;
      item.erase("from");
      item.erase("origin");
    }
  };
  for (auto &b : report["boots"]) {
    for (auto &lock : b["lock_audit"]["locks"]) {
      strip(lock["changes"]);
      strip(lock["locked_writes"]);
    }
    for (auto &f : b["board_findings"]) strip(f["evidence"]);
  }
  return report;
}

// Takes a JSON report's virtual times out of it, phase by phase: each
// phase's length, its modules' times, its waits' lengths, and the
// notifications' times.
json TakeTimes(json &report) {
  json times = json::array();
  for (auto &b : report["boots"]) {
    json t = json::object();
    for (const char *phase : {"pei", "dxe"}) {
      json &p = b[phase];
      t[phase].push_back(p["time"]["end"].get<uint64_t>() - p["time"]["start"].get<uint64_t>());
      p.erase("time");
      for (auto &m : p["modules"]) t[phase].push_back(m["ns"]), m.erase("ns");
      for (auto &w : p["waits"]) {
        t[phase].push_back(w["end"].get<uint64_t>() - w["start"].get<uint64_t>());
        w.erase("start");
        w.erase("end");
      }
    }
    for (auto &n : b["dxe"]["notifications"]) t["dxe"].push_back(n["ns"]), n.erase("ns");
    times.push_back(t);
  }
  return times;
}

// The boards the emulator's own comparison boots: board files of the fault
// sweep (tests/boards).
struct BoardCase {
  const char *name;
  const char *file;
};

class BothModes : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BothModes, GiveTheSameReport) {
  std::vector<std::string> args = {"--board", std::string(host::kBoardsDir) + "/" + GetParam().file, "--boots", "2"};

  auto run = [&](bool host, bool asJson) {
    std::vector<std::string> a = args;
    if (host) a.push_back("--host-build");
    if (asJson) a.insert(a.end(), {"--json", "-"});
    return RunSimboot(a);
  };
  Result hostJson = run(true, true), imageJson = run(false, true);
  ASSERT_EQ(imageJson.exit, hostJson.exit) << imageJson.err << hostJson.err;
  ASSERT_LE(hostJson.exit, 1) << hostJson.err;
  json host = ParseReport(hostJson), image = ParseReport(imageJson);

  EXPECT_EQ(host["ran"], "host build");
  std::string ran = image["ran"].get<std::string>();
  for (const char *f : {"BoardInitPei.efi (", "BoardInitDxe.efi (", "SetupItemDxe.efi ("})
    EXPECT_NE(ran.find(f), std::string::npos) << ran;
  EXPECT_EQ(ran.find("missing"), std::string::npos) << ran;
  for (auto &b : image["boots"]) {
    ASSERT_TRUE(b["pei"]["flash_writes_dropped"].is_number()) << b["pei"];
    // The PCH-series byte BoardInitPei caches in its own data is lost in flash.
    EXPECT_GT(b["pei"]["flash_writes_dropped"].get<unsigned>(), 0u);
    b["pei"].erase("flash_writes_dropped");
    // Where each notification function is defined, from the images' twins.
    for (auto &n : b["dxe"]["notifications"]) {
      EXPECT_TRUE(n["file"].is_string() && n["line"].is_number()) << n;
      n.erase("file"), n.erase("line");
    }
  }
  for (auto &b : host["boots"]) EXPECT_FALSE(b["pei"].contains("flash_writes_dropped"));
  image.erase("ran");
  host.erase("ran");
  // The same times, each of them the images' longer by what their code ran.
  json imageTimes = TakeTimes(image), hostTimes = TakeTimes(host);
  ASSERT_EQ(imageTimes.size(), hostTimes.size());
  for (size_t b = 0; b < imageTimes.size(); b++)
    for (const char *phase : {"pei", "dxe"}) {
      ASSERT_EQ(imageTimes[b][phase].size(), hostTimes[b][phase].size()) << phase;
      for (size_t i = 0; i < hostTimes[b][phase].size(); i++)
        EXPECT_GE(imageTimes[b][phase][i].get<uint64_t>(), hostTimes[b][phase][i].get<uint64_t>()) << phase << " " << i;
      EXPECT_GT(hostTimes[b][phase][0].get<uint64_t>(), 0u) << phase;
    }
  // With the images every entry of the audit and the findings has its origin.
  for (auto &b : image["boots"])
    for (auto &lock : b["lock_audit"]["locks"])
      for (auto &c : lock["changes"]) EXPECT_TRUE(c["origin"].is_object()) << c;
  image = WithoutOrigins(image);
  host = WithoutOrigins(host);
  EXPECT_EQ(image, host) << "differences (host build -> images): " << json::diff(host, image).dump(1);

  Result hostText = run(true, false), imageText = run(false, false);
  EXPECT_EQ(WithoutModeLines(imageText.out), WithoutModeLines(hostText.out));
  EXPECT_NE(imageText.out.find("Writes into the image dropped by flash: "), std::string::npos);
  EXPECT_NE(hostText.out.find("Ran: host build\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BothModes,
    ::testing::Values(BoardCase{"default", "fault-sweep/healthy-rq40mt-7h.json"},
                      BoardCase{"skip_hob", "fault-sweep/start-up-wait-skipped.json"},
                      BoardCase{"no_setup", "fault-sweep/no-setup-variable.json"},
                      BoardCase{"pch_lp", "fault-sweep/lp-series-pch-no-strap-pads.json"},
                      BoardCase{"sideband_busy", "fault-sweep/sideband-bridge-busy-forever-no-lock-set.json"},
                      BoardCase{"gpio_all_ones", "fault-sweep/gpio-registers-all-ones.json"},
                      BoardCase{"lan_all_ones", "fault-sweep/lan-registers-all-ones.json"},
                      BoardCase{"locked_bridge_absent", "fault-sweep/strap-pads-locked-sideband-bridge-absent.json"},
                      BoardCase{"locked_error_completions",
                                "fault-sweep/strap-pads-locked-every-sideband-message-completing-with-an.json"},
                      BoardCase{"smbios_records_missing",
                                "fault-sweep/strap-high-record-h-2-and-the-third-port-record-missing.json"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ImageMode, TraceNamesImageFunctionAndOffset) {
  Result image = RunSimboot({"--trace"});
  ASSERT_EQ(image.exit, 0) << image.err;
  auto lineWith = [&](const std::string &entry, size_t from) {
    size_t at = image.out.find(entry, from);
    if (at == std::string::npos) return std::string();
    size_t begin = image.out.rfind('\n', at) + 1;
    return image.out.substr(begin, image.out.find('\n', at) - begin);
  };
  size_t pei = image.out.find("Trace: PEI phase"), dxe = image.out.find("Trace: DXE phase");
  ASSERT_NE(dxe, std::string::npos);
  // A port access made by the PEI image, and service calls made by each image.
  std::string sio = lineWith("io  write8 port 0x2E <- 0x87", pei);
  std::string install = lineWith("call InstallPpi", pei);
  std::string locate = lineWith("call LocateProtocol", dxe);
  for (auto &[line, where] : {std::pair{sio, " from BoardInitPei.efi+0x"},
                              std::pair{install, " from BoardInitPei.efi+0x"}, std::pair{locate, "Dxe.efi+0x"}}) {
    EXPECT_NE(line.find(where), std::string::npos) << line;
    // The function from the linker's map, with the offset into it.
    size_t paren = line.find(" (");
    ASSERT_NE(paren, std::string::npos) << line;
    EXPECT_NE(line.find("+0x", paren), std::string::npos) << line;
  }
  // Calls the simulator itself makes come from no image.
  EXPECT_EQ(lineWith("call StartImage:BoardInitDxe", dxe).find(" from "), std::string::npos);

  json report = ParseReport(RunSimboot({"--trace", "--json", "-"}));
  size_t withOrigin = 0;
  for (auto &e : report["boots"][0]["trace"]) withOrigin += e.contains("from");
  EXPECT_GT(withOrigin, 100u);
  // Numbers are numbers, widths in bits, each as the entry's own text gives it.
  for (auto &e : report["boots"][0]["trace"]) {
    std::string text = e["entry"];
    if (e["kind"] == "call") {
      // An address in the cores' memory shows as its region.
      std::string args;
      for (size_t i = 0; i < e["args"].size(); i++) {
        const json &region = e["arg_regions"][i];
        args += (args.empty() ? "" : ", ") +
                (region.is_null() ? host::Hex(e["args"][i].get<uint64_t>()) : region.get<std::string>());
        if (!region.is_null())
          EXPECT_EQ(sim::RegionName(e["args"][i].get<uint64_t>()), region.get<std::string>()) << e;
      }
      EXPECT_NE(text.find("(" + args + ")"), std::string::npos) << e;
    } else if (e["kind"] != "note") {
      std::string width = std::to_string(e["width"].get<unsigned>());
      EXPECT_TRUE(text.find("read" + width + " ") != std::string::npos ||
                  text.find("write" + width + " ") != std::string::npos) << e;
      const std::string address = e["kind"] == "table_read" ? e["table"].get<std::string>()
                                                            : host::Hex(e["address"].get<uint64_t>());
      EXPECT_NE(text.find(" " + address + " "), std::string::npos) << e;
      EXPECT_NE(text.find(" " + host::Hex(e["value"].get<uint64_t>())), std::string::npos) << e;
    }
  }

  Result host = RunSimboot({"--trace", "--host-build"});
  ASSERT_EQ(host.exit, 0) << host.err;
  EXPECT_EQ(host.out.find(" from "), std::string::npos);
}

// Each origin's source line from the debug twins: in the module sources,
// the line of the call for a service call, the seam's caller for an access.
TEST(ImageMode, OriginsCarryTheirSourceLines) {
  auto sourceText = [](const std::string &file, uint64_t line) {
    std::ifstream in(std::string(host::kSourceDir) + "/" + file);
    std::string text, l;
    for (uint64_t n = 1; std::getline(in, l); n++)
      if (n >= line && n < line + 3) text += l + "\n";  // a call may run over the next lines
    return text;
  };
  json report = ParseReport(RunSimboot({"--trace", "--json", "-"}));
  size_t calls = 0;
  json strapRead;
  for (auto &e : report["boots"][0]["trace"]) {
    if (!e.contains("origin")) continue;
    const json &o = e["origin"];
    SCOPED_TRACE(e["entry"].get<std::string>());
    ASSERT_TRUE(o["file"].is_string()) << o;
    std::string file = o["file"];
    EXPECT_TRUE(file.rfind("pei/", 0) == 0 || file.rfind("gpio/", 0) == 0 || file.rfind("dxe/", 0) == 0) << o;
    if (e["kind"] == "call" && o["line"].is_number()) {
      // "Smbios.GetNext" is the call of GetNext.
      std::string service = e["service"], member = service.substr(service.rfind('.') + 1);
      EXPECT_NE(sourceText(file, o["line"]).find(member), std::string::npos) << o;
      calls++;
    }
    if (e["phase"] == "pei" && e["kind"] == "mem_read" && e.contains("register") &&
        e["register"]["device"] == "GPIO group 0x080F pad 0" && e["register"]["name"] == "DW0")
      strapRead = o;
  }
  EXPECT_GT(calls, 20u);
  // The strap pad's level, read by the seam's MmioRead32 inlined into
  // GpioReadPadDw0, inlined into GetVariantStrap.
  EXPECT_EQ(strapRead["function"], "GetVariantStrap") << strapRead;
  EXPECT_EQ(strapRead["file"], "gpio/gpio_strap_pad.cpp") << strapRead;
  EXPECT_EQ(strapRead["inlined"], "GpioReadPadDw0") << strapRead;
  EXPECT_NE(sourceText("gpio/gpio_strap_pad.cpp", strapRead["line"]).find("MmioRead32"), std::string::npos);

  // The text form: after the function and its offset.
  Result text = RunSimboot({"--trace"});
  size_t at = text.out.find("call InstallPpi");
  ASSERT_NE(at, std::string::npos);
  std::string line = text.out.substr(at, text.out.find('\n', at) - at);
  EXPECT_NE(line.find("(_BoardInitPeiEntry+0x"), std::string::npos) << line;
  EXPECT_NE(line.find(", pei/board_init_pei.cpp:"), std::string::npos) << line;

  // Without the twins the origins have no source line; a twin that is not
  // its image's is bad input, refused before anything boots.
  ScratchDir dir;
  for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"})
    for (const char *ext : {".efi", ".map"})
      fs::copy_file(std::string(host::kImageDir) + "/" + name + ext, dir.File(std::string(name) + ext));
  json bare = ParseReport(RunSimboot({"--images", dir.path(), "--trace", "--json", "-"}));
  size_t origins = 0;
  for (auto &e : bare["boots"][0]["trace"])
    if (e.contains("origin")) {
      origins++;
      EXPECT_TRUE(e["origin"]["file"].is_null() && e["origin"]["line"].is_null()) << e["origin"];
    }
  EXPECT_GT(origins, 100u);
  fs::copy_file(std::string(host::kImageDir) + "/BoardInitDxe.debug.efi", dir.File("SetupItemDxe.debug.efi"));
  Result mismatch = RunSimboot({"--images", dir.path()});
  EXPECT_EQ(mismatch.exit, 2);
  EXPECT_EQ(mismatch.out, "");
  EXPECT_NE(mismatch.err.find("SetupItemDxe.debug.efi: "), std::string::npos) << mismatch.err;
  EXPECT_EQ(std::count(mismatch.err.begin(), mismatch.err.end(), '\n'), 1) << mismatch.err;
}

// Each device access's origin is the instruction that made it: a memory
// operand of the access's width that is not on the stack, or IN/OUT for a
// port. (The emulator's program counter is stale inside a device callback
// unless something makes it keep the counter of every memory instruction.)
TEST(ImageMode, AccessOriginsAreTheAccessingInstruction) {
  std::map<std::string, std::pair<host::PeImage, csh>> images;
  auto decoder = [&](const std::string &name) -> std::pair<host::PeImage, csh> & {
    auto it = images.find(name);
    if (it != images.end()) return it->second;
    host::PeImage pe = host::ParsePe(testsupport::ReadBytes(std::string(host::kImageDir) + "/" + name));
    csh cs = 0;
    EXPECT_EQ(cs_open(CS_ARCH_X86, pe.machine == host::MACHINE_X64 ? CS_MODE_64 : CS_MODE_32, &cs), CS_ERR_OK);
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    return images.emplace(name, std::pair{std::move(pe), cs}).first->second;
  };
  json report = ParseReport(RunSimboot({"--trace", "--json", "-"}));
  std::map<std::string, size_t> checked;
  for (auto &e : report["boots"][0]["trace"]) {
    const std::string kind = e["kind"];
    if (!e.contains("origin") || (kind.rfind("mem_", 0) != 0 && kind.rfind("io_", 0) != 0)) continue;
    SCOPED_TRACE(e["entry"].get<std::string>() + " from " + e["from"].get<std::string>());
    auto &[pe, cs] = decoder(e["origin"]["image"]);
    uint32_t rva = e["origin"]["offset"];
    const host::PeSection *section = pe.SectionAt(rva);
    ASSERT_NE(section, nullptr);
    const uint8_t *code = pe.file.data() + section->rawOffset + (rva - section->virtualAddress);
    cs_insn *insn = nullptr;
    ASSERT_EQ(cs_disasm(cs, code, 16, pe.imageBase + rva, 1, &insn), 1u);
    const cs_x86 &x86 = insn->detail->x86;
    const unsigned bytes = e["width"].get<unsigned>() / 8;
    bool matches = false;
    if (kind.rfind("io_", 0) == 0) {
      matches = (insn->id == X86_INS_IN || insn->id == X86_INS_OUT) && x86.operands[kind == "io_read" ? 0 : 1].size == bytes;
    } else {
      for (uint8_t i = 0; i < x86.op_count; i++) {
        const cs_x86_op &op = x86.operands[i];
        const bool stack = op.mem.base == X86_REG_ESP || op.mem.base == X86_REG_RSP;
        matches |= op.type == X86_OP_MEM && op.size == bytes && !stack;
      }
    }
    EXPECT_TRUE(matches) << insn->mnemonic << " " << insn->op_str;
    cs_free(insn, 1);
    checked[kind]++;
  }
  for (auto &[name, image] : images) cs_close(&image.second);
  for (const char *kind : {"mem_read", "mem_write", "io_read", "io_write"}) EXPECT_GT(checked[kind], 5u) << kind;
}

// A wait of a million polls is one entry with its count, in the text and in
// the JSON trace, and the JSON entry carries its fields and origin.
TEST(ImageMode, RepeatedAccessesAreOneEntryWithTheirCount) {
  ScratchDir dir;
  std::string boardFile = dir.File("board.json");
  std::ofstream(boardFile) << R"({"device_faults": {"pm_timer": "stuck"}})";
  Result text = RunSimboot({"--board", boardFile, "--trace"});
  ASSERT_EQ(text.exit, 0) << text.err;
  // The first reading before the loop, then 999,999 from the loop's own instruction.
  size_t at = text.out.find("io  read32  port 0x1808");
  ASSERT_NE(at, std::string::npos);
  at = text.out.find("io  read32  port 0x1808", at + 1);
  ASSERT_NE(at, std::string::npos);
  std::string line = text.out.substr(at, text.out.find('\n', at) - at);
  EXPECT_NE(line.find(" x999999 from BoardInitDxe.efi+0x"), std::string::npos) << line;

  json report = ParseReport(RunSimboot({"--board", boardFile, "--trace", "--json", "-"}));
  std::map<std::string, uint64_t> reads;
  for (auto &e : report["boots"][0]["trace"]) {
    if (e["kind"] != "io_read" || e["address"] != 0x1808) continue;
    EXPECT_EQ(e["width"], 32u);
    EXPECT_TRUE(e["register"]["fields"].contains("COUNT")) << e;
    ASSERT_TRUE(e.contains("origin")) << e;
    EXPECT_FALSE(e["origin"]["function"].get<std::string>().empty()) << e;
    // Offsets are numbers, and the text form of the origin says the same.
    uint64_t offset = e["origin"]["offset"].get<uint64_t>(), inFunction = e["origin"]["function_offset"].get<uint64_t>();
    EXPECT_NE(e["from"].get<std::string>().find("+" + host::Hex(offset) + " ("), std::string::npos) << e;
    EXPECT_NE(e["from"].get<std::string>().find("+" + host::Hex(inFunction) + ", "), std::string::npos) << e;
    reads[e["origin"]["image"].get<std::string>()] += e["count"].get<uint64_t>();
  }
  EXPECT_EQ(reads, (std::map<std::string, uint64_t>{{"BoardInitDxe.efi", 1'000'000}, {"SetupItemDxe.efi", 1'000'000}}));
}

// A fault in the image that leaves locks open after the boot: BoardInitPei
// with the lock write's OR of the new bits turned into an AND, so that an
// unlock clears every lock of the block and the relock sets none.
TEST(ImageMode, ImageThatLeavesLocksOpenIsALockFinding) {
  ScratchDir dir;
  for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"})
    for (const char *ext : {".efi", ".map"})
      fs::copy_file(std::string(host::kImageDir) + "/" + name + ext, dir.File(std::string(name) + ext));
  host::Bytes pei = testsupport::ReadBytes(dir.File("BoardInitPei.efi"));
  // and esi, [esp]; or esi, [esp+0x18]: (current AND mask) OR value
  const host::Bytes merge = {0x23, 0x34, 0x24, 0x0B, 0x74, 0x24, 0x18};
  auto at = std::search(pei.begin(), pei.end(), merge.begin(), merge.end());
  ASSERT_NE(at, pei.end()) << "the lock write's merge is not in BoardInitPei.efi";
  ASSERT_EQ(std::search(at + 1, pei.end(), merge.begin(), merge.end()), pei.end());
  at[3] = 0x23;  // and esi, [esp+0x18]
  testsupport::WriteBytes(dir.File("BoardInitPei.efi"), pei);

  std::string junit = dir.File("locks.xml");
  std::vector<std::string> args = {"--images", dir.path(), "--cfg-lock", "0,5", "--junit", junit};
  Result lenient = RunSimboot(args);
  EXPECT_EQ(lenient.exit, 0) << lenient.err;
  EXPECT_NE(lenient.out.find("    finding: pad 0: locked before the boot and unlocked after it\n"
                             "    finding: pad 5: locked before the boot and unlocked after it\n"),
            std::string::npos) << lenient.out;
  args.push_back("--strict-locks");
  args.insert(args.end(), {"--json", "-"});
  Result strict = RunSimboot(args);
  EXPECT_EQ(strict.exit, 1) << strict.err;
  json audit = ParseReport(strict)["boots"][0]["lock_audit"];
  EXPECT_EQ(audit["findings"], 2);
  const json &cfg = audit["locks"][0];
  EXPECT_EQ(cfg["after"]["pei"], 0);
  ASSERT_EQ(cfg["changes"].size(), 1u) << "the unlock clears both pads, no relock sets one";
  EXPECT_EQ(cfg["changes"][0]["cleared"], 0x21);
  EXPECT_EQ(cfg["changes"][0]["origin"]["image"], "BoardInitPei.efi");

  std::string xml = testsupport::Slurp(junit);
  EXPECT_NE(xml.find("<testsuites name=\"simboot lock audit\" tests=\"2\" failures=\"2\">"), std::string::npos) << xml;
  for (const char *pad : {"pad 0", "pad 5"})
    EXPECT_NE(xml.find(std::string("<failure type=\"lock finding\" message=\"") + pad +
                       ": locked before the boot and unlocked after it\">"),
              std::string::npos) << xml;
}

// An image directory with one image replaced or changed.
struct BadImage {
  const char *what;
  const char *file;                // the image changed
  std::function<void(host::Bytes &, const host::PeImage &)> change;  // null: the file is removed
  std::vector<std::string> expect;  // in the failure
};

// The bytes at the image's entry point replaced by code.
std::function<void(host::Bytes &, const host::PeImage &)> AtEntry(std::vector<uint8_t> code) {
  return [code](host::Bytes &file, const host::PeImage &img) {
    const host::PeSection *text = img.SectionAt(img.entryPoint);
    ASSERT_NE(text, nullptr);
    std::copy(code.begin(), code.end(), file.begin() + text->rawOffset + (img.entryPoint - text->virtualAddress));
  };
}

class BadImages : public ::testing::TestWithParam<BadImage> {};

TEST_P(BadImages, EndAsAFailureInAWholeReport) {
  const BadImage &c = GetParam();
  ScratchDir dir;
  for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"})
    for (const char *ext : {".efi", ".map"})
      fs::copy_file(std::string(host::kImageDir) + "/" + name + ext, dir.File(std::string(name) + ext));
  if (!c.change) {
    fs::remove(dir.File(c.file));
  } else {
    host::Bytes file = testsupport::ReadBytes(dir.File(c.file));
    host::PeImage img = host::ParsePe(file);
    c.change(file, img);
    testsupport::WriteBytes(dir.File(c.file), file);
  }

  Result r = RunSimboot({"--images", dir.path(), "--json", "-"});
  EXPECT_EQ(r.exit, 1) << r.err;
  json report = ParseReport(r);
  ASSERT_EQ(report["boots"].size(), 1u);
  const json &b = report["boots"][0];
  std::string failure;
  for (auto &f : b["failures"])
    if (f.get<std::string>().find(c.file) != std::string::npos) failure = f;
  ASSERT_FALSE(failure.empty()) << b["failures"];
  for (auto &x : c.expect) EXPECT_NE(failure.find(x), std::string::npos) << failure;
  // The rest of the report is still there: both phases and the straps.
  for (const char *part : {"pei", "straps", "dxe"}) EXPECT_TRUE(b.contains(part)) << part;
  EXPECT_TRUE(b["dxe"].contains("setup_item_dxe_status"));
  EXPECT_TRUE(b["dxe"].contains("lan_mac"));

  Result text = RunSimboot({"--images", dir.path()});
  EXPECT_EQ(text.exit, 1) << text.err;
  EXPECT_NE(text.out.find("DXE: BoardInitDxe and SetupItemDxe"), std::string::npos);
  EXPECT_NE(text.out.find("Failures\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadImages,
    ::testing::Values(
        BadImage{"missing", "BoardInitPei.efi", nullptr, {"cannot open"}},
        BadImage{"truncated", "SetupItemDxe.efi", [](host::Bytes &f, const host::PeImage &) { f.resize(200); }, {}},
        BadImage{"damaged", "BoardInitDxe.efi", [](host::Bytes &f, const host::PeImage &) { f[0] = 'X'; }, {}},
        BadImage{"wrong_machine", "BoardInitPei.efi",
                 [](host::Bytes &f, const host::PeImage &) { f = testsupport::ReadBytes(std::string(host::kImageDir) + "/SetupItemDxe.efi"); },
                 {"machine type 0x8664"}},
        BadImage{"pei_invalid_opcode", "BoardInitPei.efi", AtEntry({0x0F, 0x0B}),
                 {"BoardInitPei.efi+0x", "BoardInitPeiEntry+0x", "invalid instruction", "last service call: "}},
        BadImage{"dxe_runaway", "BoardInitDxe.efi", AtEntry({0xEB, 0xFE}),
                 {"BoardInitDxe.efi+0x", "(BoardInitDxeEntry+0x", "runaway", "last service call: StartImage:BoardInitDxe"}},
        BadImage{"dxe_null_slot", "SetupItemDxe.efi", AtEntry({0x31, 0xC0, 0xFF, 0xD0, 0xC3}),
                 {"null pointer", "called from SetupItemDxe.efi+0x", "(SetupItemDxeEntry+0x", "last service call: "}},
        // mov qword [rdx+0x60], 0: the system table's BootServices cleared, which the
        // simulator would go on to use; the write is refused and named instead.
        BadImage{"dxe_clears_its_system_table", "BoardInitDxe.efi", AtEntry({0x48, 0xC7, 0x42, 0x60, 0, 0, 0, 0, 0xC3}),
                 {"(BoardInitDxeEntry+0x0)", "write of 8 bytes at system-table+0x60, which the driver may not write"}}),
    [](const auto &info) { return std::string(info.param.what); });

// The maps beside the images are checked before anything boots: another
// image's map is bad input, one line naming it; without maps, every place is
// an image offset, never a host address.
TEST(ImageMode, MapsAreCheckedAndWithoutThemPlacesAreImageOffsets) {
  ScratchDir dir;
  for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"})
    fs::copy_file(std::string(host::kImageDir) + "/" + name + ".efi", dir.File(std::string(name) + ".efi"));
  for (const char *name : {"BoardInitPei", "SetupItemDxe"})
    fs::copy_file(std::string(host::kImageDir) + "/" + name + ".map", dir.File(std::string(name) + ".map"));
  fs::copy_file(std::string(host::kImageDir) + "/SetupItemDxe.map", dir.File("BoardInitDxe.map"));
  Result r = RunSimboot({"--images", dir.path()});
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("simboot: " + dir.File("BoardInitDxe.map") + ": does not match ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("section .text"), std::string::npos) << r.err;

  for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"}) fs::remove(dir.File(std::string(name) + ".map"));
  r = RunSimboot({"--images", dir.path(), "--trace"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::istringstream lines(r.out);
  size_t froms = 0, notifications = 0;
  bool inNotifications = false;
  for (std::string line; std::getline(lines, line);) {
    if (size_t at = line.find(" from "); at != std::string::npos) {
      froms++;
      std::string place = line.substr(at + 6);
      EXPECT_TRUE(place.rfind("BoardInitPei.efi+0x", 0) == 0 || place.rfind("BoardInitDxe.efi+0x", 0) == 0 ||
                  place.rfind("SetupItemDxe.efi+0x", 0) == 0)
          << line;
      EXPECT_EQ(place.find(' '), std::string::npos) << "a function without a map: " << line;
    }
    if (line == "  Notifications") inNotifications = true;
    else if (inNotifications && line.rfind("    ", 0) == 0) {
      notifications++;
      EXPECT_EQ(line.rfind("    BoardInitDxe.efi+0x", 0) == 0 || line.rfind("    SetupItemDxe.efi+0x", 0) == 0, true)
          << line;
    } else {
      inNotifications = false;
    }
  }
  EXPECT_GT(froms, 100u);
  EXPECT_GE(notifications, 4u);
}

// Every file beside the images is read as a regular file within its cap,
// never waited for or read without end: a map that is not is bad input (exit
// 2, nothing booted), an image that is not a failure of the boot (exit 1).
TEST(ImageMode, ImagesAndMapsAreRegularFilesWithinTheirCaps) {
  struct Case {
    const char *what, *file;
    std::function<void(const std::string &)> make;
    int exit;
    std::string message;
  } cases[] = {
      {"a map that is a FIFO", "BoardInitDxe.map", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       2, "BoardInitDxe.map: cannot read the linker map: is a FIFO, not a regular file"},
      {"a map that is an endless device", "SetupItemDxe.map",
       [](const std::string &p) { fs::create_symlink("/dev/zero", p); }, 2, "is a device, not a regular file"},
      {"a map past its cap", "BoardInitPei.map", [](const std::string &p) { fs::resize_file(p, 5u << 20); }, 2,
       "5242880 bytes, more than the 4194304 bytes"},
      {"an image that is a FIFO", "BoardInitDxe.efi",
       [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 1,
       "cannot open the image: it is a FIFO, not a regular file"},
      {"an image that is an endless device", "SetupItemDxe.efi",
       [](const std::string &p) { fs::create_symlink("/dev/zero", p); }, 1, "it is a device, not a regular file"},
      {"an image past its cap", "BoardInitPei.efi", [](const std::string &p) { fs::resize_file(p, 17u << 20); }, 1,
       "17825792 bytes, more than the 16777216 bytes"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"})
      for (const char *ext : {".efi", ".map"})
        if (dir.File(std::string(name) + ext) != dir.File(c.file) || std::string(c.what).find("cap") != std::string::npos)
          fs::copy_file(std::string(host::kImageDir) + "/" + name + ext, dir.File(std::string(name) + ext));
    c.make(dir.File(c.file));
    testsupport::RunOptions options;
    options.limit = 120;
    Result r = testsupport::RunProgram(host::kSimboot, {"--images", dir.path(), "--json", "-"}, options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.exit == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(dir.File(c.file)), std::string::npos) << r.err;
      continue;
    }
    json report = ParseReport(r);
    std::string failures = report["boots"][0]["failures"].dump();
    EXPECT_NE(failures.find(c.message), std::string::npos) << failures;
  }
}

// The JSON report never replaces a file the boot reads, under any name: an
// image, a map, a debug twin, the board file; refused before anything boots.
TEST(ImageMode, ReportNeverReplacesAnInput) {
  ScratchDir dir;
  for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"})
    for (const char *ext : {".efi", ".map", ".debug.efi"})
      fs::copy_file(std::string(host::kImageDir) + "/" + name + ext, dir.File(std::string(name) + ext));
  std::ofstream(dir.File("board.json")) << R"({"boots": 1})";
  fs::create_symlink(dir.File("BoardInitDxe.efi"), dir.File("link.json"));
  fs::create_hard_link(dir.File("SetupItemDxe.map"), dir.File("hard.json"));
  struct Case {
    std::string option, path, message;
  } cases[] = {
      {"--json", dir.File("BoardInitPei.efi"), "is the image BoardInitPei.efi"},
      {"--json", dir.File("BoardInitPei.map"), "is the map of BoardInitPei.efi"},
      {"--json", dir.path() + "/./SetupItemDxe.efi", "is the image SetupItemDxe.efi"},
      {"--json", dir.File("link.json"), "is the image BoardInitDxe.efi"},
      {"--json", dir.File("hard.json"), "is the map of SetupItemDxe.efi"},
      {"--json", dir.File("board.json"), "is the board file"},
      {"--timeline", dir.File("BoardInitDxe.map"), "is the map of BoardInitDxe.efi"},
      {"--timeline", dir.File("board.json"), "is the board file"},
      {"--json", dir.File("BoardInitPei.debug.efi"), "is the debug twin of BoardInitPei.efi"},
      {"--timeline", dir.File("BoardInitDxe.debug.efi"), "is the debug twin of BoardInitDxe.efi"},
      {"--junit", dir.File("SetupItemDxe.debug.efi"), "is the debug twin of SetupItemDxe.efi"},
  };
  std::map<std::string, std::string> before;
  for (auto &e : fs::directory_iterator(dir.path())) before[e.path().string()] = Slurp(e.path().string());
  for (auto &c : cases) {
    Result r = RunSimboot({"--images", dir.path(), "--board", dir.File("board.json"), c.option, c.path});
    EXPECT_EQ(r.exit, 2) << c.path << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.option + " '" + c.path + "': " + c.message + ", which it would overwrite"),
              std::string::npos)
        << r.err;
  }
  for (auto &[path, bytes] : before) EXPECT_EQ(Slurp(path), bytes) << path;
}

TEST(ImageMode, ImagesOptionNeedsADirectory) {
  Result r = RunSimboot({"--images", "/nonexistent/images"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("--images"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  r = RunSimboot({"--images", host::kImageDir, "--host-build"});
  EXPECT_EQ(r.exit, 2) << r.err;
}

}  // namespace
