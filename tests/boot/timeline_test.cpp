// simboot --timeline: the file against Chrome's trace-event format, and
// against the boot it shows: every entry of the JSON trace as one event on the
// track of the module that made it, at its virtual time, the calls into module
// code as slices, the lock registers and the sideband bridge as counters; on
// both back-ends. And the report's virtual times, checked against the trace.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/boot/run_simboot.h"

using nlohmann::json;

namespace {

using simboot_test::Result;
using simboot_test::RunSimboot;
using simboot_test::ScratchDir;
using simboot_test::Slurp;

// Nanoseconds from the format's microseconds (written with the virtual
// clock's nanoseconds as decimals).
uint64_t Ns(const json &us) { return (uint64_t)std::llround(us.get<double>() * 1000.0); }

json ParseFile(const std::string &path) {
  try {
    return json::parse(Slurp(path));
  } catch (const std::exception &e) {
    ADD_FAILURE() << path << ": " << e.what();
    return json::object();
  }
}

// The first way the file breaks the trace-event format, "" for none: the
// object form, each event's phase and fields, named processes and threads,
// and slices that nest on each track, as Perfetto and speedscope need them.
std::string FormatBreak(const json &t) {
  if (!t.is_object() || !t.contains("traceEvents") || !t["traceEvents"].is_array()) return "no traceEvents array";
  if (t.value("displayTimeUnit", "") != "ns") return "displayTimeUnit is not ns";
  std::set<int> named;
  std::set<std::pair<int, int>> threads;
  std::map<std::pair<int, int>, std::vector<std::pair<uint64_t, uint64_t>>> slices;
  for (const json &e : t["traceEvents"]) {
    std::string at = e.dump().substr(0, 200);
    if (!e.is_object() || !e.contains("ph") || !e["ph"].is_string() || !e.contains("name") || !e["name"].is_string() ||
        !e.contains("pid") || !e["pid"].is_number_integer() || !e.contains("tid") || !e["tid"].is_number_integer())
      return "an event without ph, name, pid or tid: " + at;
    std::string ph = e["ph"];
    int pid = e["pid"], tid = e["tid"];
    if (ph == "M") {
      std::string name = e["name"];
      if (name == "process_name" || name == "thread_name") {
        if (!e["args"]["name"].is_string()) return "a name without args.name: " + at;
        if (name == "process_name") named.insert(pid);
        else threads.insert({pid, tid});
      } else if (name != "process_sort_index" && name != "thread_sort_index") {
        return "unknown metadata: " + at;
      } else if (!e["args"]["sort_index"].is_number_integer()) {
        return "a sort index that is not a number: " + at;
      }
      continue;
    }
    if (!e.contains("ts") || !e["ts"].is_number() || e["ts"].get<double>() < 0) return "no ts: " + at;
    if (!e.contains("cat") || !e["cat"].is_string()) return "no cat: " + at;
    if (ph == "X") {
      if (!e.contains("dur") || !e["dur"].is_number() || e["dur"].get<double>() < 0) return "a slice without dur: " + at;
      slices[{pid, tid}].push_back({Ns(e["ts"]), Ns(e["ts"]) + Ns(e["dur"])});
    } else if (ph == "i") {
      if (e.value("s", "") != "t") return "an instant not on its thread: " + at;
    } else if (ph == "C") {
      if (!e["args"].is_object() || e["args"].empty()) return "a counter without values: " + at;
      for (auto &[k, v] : e["args"].items())
        if (!v.is_number()) return "a counter value that is not a number: " + at;
    } else {
      return "an event of phase " + ph + ": " + at;
    }
    if (!named.count(pid)) return "an event of a process not named before it: " + at;
    if (ph != "C" && !threads.count({pid, tid})) return "an event of a thread not named before it: " + at;
  }
  for (auto &[track, list] : slices) {
    std::stable_sort(list.begin(), list.end(), [](auto &a, auto &b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<uint64_t> open;  // ends of the slices around
    for (auto &[begin, end] : list) {
      while (!open.empty() && begin >= open.back() && !(begin == end && begin == open.back())) open.pop_back();
      if (!open.empty() && end > open.back())
        return "slices that overlap without nesting on pid " + std::to_string(track.first) + " tid " +
               std::to_string(track.second) + " at " + std::to_string(begin) + " ns";
      open.push_back(end);
    }
  }
  return "";
}

struct Boot {
  json report, timeline;
};

// One boot with the report (its trace included) and the timeline.
Boot RunBoth(const std::vector<std::string> &args) {
  ScratchDir dir;
  std::vector<std::string> a = args;
  a.insert(a.end(), {"--trace", "--json", dir.File("report.json"), "--timeline", dir.File("timeline.json")});
  Result r = RunSimboot(a);
  EXPECT_LE(r.exit, 1) << r.err;
  return {ParseFile(dir.File("report.json")), ParseFile(dir.File("timeline.json"))};
}

// The names the metadata gives: process per pid, thread per (pid, tid).
struct Names {
  std::map<int, std::string> process;
  std::map<std::pair<int, int>, std::string> thread;
};
Names NamesOf(const json &t) {
  Names n;
  for (auto &e : t["traceEvents"]) {
    if (e["ph"] != "M") continue;
    if (e["name"] == "process_name") n.process[e["pid"]] = e["args"]["name"];
    if (e["name"] == "thread_name") n.thread[{e["pid"], e["tid"]}] = e["args"]["name"];
  }
  return n;
}

const std::string kBoards = std::string(host::kBoardsDir) + "/";

struct Case {
  const char *name;
  const char *board;
};
const Case kCases[] = {
    {"healthy", "fault-sweep/healthy-rq40mt-7h.json"},
    {"pads_locked", "clean-boot/pads-0-and-5-locked-strap-low-ten-messages-the-enables-for-both.json"},
    {"pm_timer_stuck", "clean-boot/pm-timer-stuck.json"},
    {"wait_skipped", "fault-sweep/start-up-wait-skipped.json"},
    {"bridge_busy", "fault-sweep/sideband-bridge-busy-forever-no-lock-set.json"},
};

class Timeline : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  std::vector<std::string> Args() const {
    std::vector<std::string> a = {"--board", kBoards + std::get<0>(GetParam()).board};
    if (std::get<1>(GetParam())) a.push_back("--host-build");
    return a;
  }
};

// Every entry of the JSON trace is one event of the timeline, in order, at
// its time, on its module's track (or the core's): an access an instant, or
// one slice with its count when repeated; a service call a slice; a note or
// an instruction an instant. Each call into module code is a slice on its
// module's track that holds what was made under it.
TEST_P(Timeline, ShowsEveryEntryOfTheTraceOnItsTrack) {
  Boot b = RunBoth(Args());
  ASSERT_EQ(FormatBreak(b.timeline), "");
  Names names = NamesOf(b.timeline);
  EXPECT_EQ(names.process, (std::map<int, std::string>{{1, "Boot 1: PEI"}, {2, "Boot 1: DXE"}}));

  std::vector<json> events, calls;
  for (auto &e : b.timeline["traceEvents"]) {
    if (e["ph"] == "M" || e["ph"] == "C") continue;
    (e["cat"] == "module code" ? calls : events).push_back(e);
  }
  const json &trace = b.report["boots"][0]["trace"];
  ASSERT_EQ(events.size(), trace.size());
  for (size_t i = 0; i < trace.size(); i++) {
    const json &t = trace[i], &e = events[i];
    SCOPED_TRACE(t.dump());
    EXPECT_EQ(e["pid"], t["phase"] == "pei" ? 1 : 2);
    std::string track = names.thread[{e["pid"], e["tid"]}];
    if (t["module"].is_null())
      EXPECT_EQ(track, t["phase"] == "pei" ? "PEI core and other PEI modules" : "DXE core and producers");
    else
      EXPECT_EQ(track, t["module"]);
    EXPECT_EQ(Ns(e["ts"]), t["t"].get<uint64_t>());
    EXPECT_EQ(e["args"]["entry"], t["entry"]);
    if (t.contains("from")) EXPECT_EQ(e["args"]["origin"], t["from"]);
    else EXPECT_FALSE(e["args"].contains("origin"));
    bool slice = (t["kind"] == "call" && e["cat"] == "service") || t["count"].get<uint64_t>() > 1;
    EXPECT_EQ(e["ph"], slice ? "X" : "i");
    if (slice) EXPECT_EQ(Ns(e["ts"]) + Ns(e["dur"]), t["t_end"].get<uint64_t>());
    if (t["kind"] == "call") {
      EXPECT_EQ(e["name"], t["service"]);
    } else if (t["kind"] == "note") {
      EXPECT_EQ(e["name"], t["text"]);
    } else {
      EXPECT_EQ(e["args"]["count"], t["count"]);
      EXPECT_EQ(e["args"]["width"], t["width"]);
      if (t.contains("register")) {
        EXPECT_EQ(e["args"]["register"], t["register"]["device"].get<std::string>() + " " + t["register"]["name"].get<std::string>());
        EXPECT_EQ(e["args"]["fields"], t["register"]["fields"]);
      }
    }
  }

  // The calls into module code: the entry points, each notification run,
  // each PPI and protocol function, on their modules' tracks.
  std::multiset<std::string> got, want = {"BoardInitPei: BoardInitPeiEntry", "BoardInitDxe: BoardInitDxeEntry",
                                          "SetupItemDxe: SetupItemDxeEntry"};
  for (auto &c : calls) got.insert(names.thread[{c["pid"], c["tid"]}] + ": " + c["name"].get<std::string>());
  const json &boot = b.report["boots"][0];
  if (boot["pei"]["ppi_located"]) want.insert({"BoardInitPei: GetBoardValue", "BoardInitPei: GetVariantStrap"});
  if (boot["dxe"]["lan_mac"]["found"]) want.insert("BoardInitDxe: OnboardLanMacGet");
  for (auto &n : boot["dxe"]["notifications"])
    for (unsigned k = 0; k < n["runs"]; k++) want.insert(n["module"].get<std::string>() + ": " + n["function"].get<std::string>());
  EXPECT_EQ(got, want);
  // Where no module's code runs under another's, a module's slices add up to its time in the report.
  for (const char *phase : {"pei", "dxe"})
    for (auto &m : boot[phase]["modules"]) {
      uint64_t sum = 0;
      for (auto &c : calls)
        if (names.thread[{c["pid"], c["tid"]}] == m["module"]) sum += Ns(c["dur"]);
      EXPECT_EQ(sum, m["ns"].get<uint64_t>()) << m;
    }
}

// A counter for each lock register the phase read, messaged or changed, and
// one for the sideband bridge's busy state: as the phase began, then at each
// change, ending where the report says the phase left them.
TEST_P(Timeline, CountersFollowTheLockRegistersAndTheBridge) {
  Boot b = RunBoth(Args());
  std::map<std::pair<int, std::string>, std::vector<std::pair<uint64_t, uint64_t>>> counters;
  for (auto &e : b.timeline["traceEvents"])
    if (e["ph"] == "C") {
      ASSERT_EQ(e["args"].size(), 1u) << e;
      counters[{e["pid"], e["name"]}].push_back({Ns(e["ts"]), e["args"].begin()->get<uint64_t>()});
    }
  const json &pei = b.report["boots"][0]["pei"];
  const json &locks = pei["strap_group_locks"];
  auto cfg = counters[{1, "GPIO group 0x080F configuration lock, pads 0-31"}];
  ASSERT_FALSE(cfg.empty()) << "the strap pads' group is read in PEI";
  EXPECT_EQ(cfg.front().first, 0u);
  EXPECT_EQ(cfg.front().second, locks["cfg_before"].get<uint64_t>());
  EXPECT_EQ(cfg.back().second, locks["cfg_after"].get<uint64_t>());
  for (const char *phase : {"pei", "dxe"}) {
    int pid = std::string(phase) == "pei" ? 1 : 2;
    auto busy = counters[{pid, "Sideband bridge busy"}];
    ASSERT_FALSE(busy.empty()) << phase;
    EXPECT_EQ(busy.front().first, b.report["boots"][0][phase]["time"]["start"].get<uint64_t>()) << phase;
    for (size_t i = 1; i < busy.size(); i++) {
      EXPECT_NE(busy[i].second, busy[i - 1].second) << "a sample where nothing changed";
      EXPECT_GE(busy[i].first, busy[i - 1].first);
    }
    // The bridge turns busy once for each message started, at most.
    size_t rises = 0;
    for (size_t i = 1; i < busy.size(); i++) rises += busy[i].second == 1;
    EXPECT_LE(rises, pid == 1 ? pei["sideband_messages"].get<size_t>() : 0u) << phase;
  }
  std::string name = std::get<0>(GetParam()).name;
  if (name == "pads_locked") {
    // Ten messages, each lifting or putting back a lock: every one changes
    // the configuration lock register.
    EXPECT_EQ(pei["sideband_messages"], 10);
    EXPECT_EQ(cfg.size(), 11u);
    for (size_t i = 1; i < cfg.size(); i++) EXPECT_NE(cfg[i].second, cfg[i - 1].second) << i;
  }
  // A bridge busy with another agent's message from before the boot to its end.
  bool busy = name == "bridge_busy";
  std::vector<std::pair<uint64_t, uint64_t>> busySamples = counters[{1, "Sideband bridge busy"}], expected = {{0, busy}};
  EXPECT_EQ(busySamples, expected);
}

INSTANTIATE_TEST_SUITE_P(Boards, Timeline, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_host_build" : "_images");
                         });

// A wait of a million polls is one slice, with its count.
TEST(TimelineRepeats, AFoldedRunIsOneSliceWithItsCount) {
  Boot b = RunBoth({"--board", kBoards + "clean-boot/pm-timer-stuck.json"});
  std::vector<json> waits;
  for (auto &e : b.timeline["traceEvents"])
    if (e["ph"] == "X" && e["name"] == "io read32 PM timer count") waits.push_back(e);
  ASSERT_EQ(waits.size(), 2u);
  for (auto &w : waits) {
    EXPECT_EQ(w["args"]["count"], 999'999) << w;
    EXPECT_TRUE(w["args"]["fields"]["COUNT"].is_number()) << w;
    // Each poll costs its read and the loop's instructions.
    EXPECT_GE(Ns(w["dur"]), 999'999u * 1000u) << w;
  }
}

// Several boots follow one another, each with its two phases.
TEST(TimelineBoots, FollowOneAnother) {
  Boot b = RunBoth({"--boots", "2", "--host-build"});
  ASSERT_EQ(FormatBreak(b.timeline), "");
  EXPECT_EQ(NamesOf(b.timeline).process, (std::map<int, std::string>{
                                              {1, "Boot 1: PEI"}, {2, "Boot 1: DXE"}, {3, "Boot 2: PEI"}, {4, "Boot 2: DXE"}}));
  uint64_t end[5] = {}, start[5] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
  for (auto &e : b.timeline["traceEvents"]) {
    if (e["ph"] == "M") continue;
    int pid = e["pid"];
    start[pid] = std::min(start[pid], Ns(e["ts"]));
    end[pid] = std::max(end[pid], Ns(e["ts"]) + (e.contains("dur") ? Ns(e["dur"]) : 0));
  }
  uint64_t first = b.report["boots"][0]["dxe"]["time"]["end"];
  EXPECT_EQ(start[3], first);  // boot 2 begins where boot 1 ended
  EXPECT_LE(end[2], first);
  EXPECT_GE(start[4], end[3]);
}

// The report's virtual times, from the trace: phases that join, each
// module's code time and the time outside any module's code adding up to the
// phase, the notifications' runs, the start-up waits' reads.
class VirtualTime : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

uint64_t OwnCost(const json &e) {
  if (e["kind"] == "note") return 0;
  if (e["kind"] == "call") {
    static const std::set<std::string> kInstructions = {"DisableInterrupts", "EnableInterrupts", "ReadFlags", "ReadIdtr"};
    return kInstructions.count(e["service"]) ? 0 : 1000;
  }
  uint64_t address = e["address"];
  bool io = e["kind"] == "io_read" || e["kind"] == "io_write";
  return e["count"].get<uint64_t>() * (io ? 1000 : address >= 0xE0000000 && address < 0xF0000000 ? 500 : 250);
}

TEST_P(VirtualTime, ReportTimesAgreeWithTheTrace) {
  bool hostBuild = std::get<1>(GetParam());
  std::vector<std::string> args = {"--board", kBoards + std::get<0>(GetParam()).board};
  if (hostBuild) args.push_back("--host-build");
  Boot b = RunBoth(args);
  const json &boot = b.report["boots"][0];
  EXPECT_EQ(boot["pei"]["time"]["start"], 0);
  EXPECT_EQ(boot["dxe"]["time"]["start"], boot["pei"]["time"]["end"]);
  for (const char *phase : {"pei", "dxe"}) {
    SCOPED_TRACE(phase);
    const json &p = boot[phase];
    uint64_t outside = 0, modules = 0;
    for (auto &e : boot["trace"])
      if (e["phase"] == phase && e["module"].is_null()) outside += OwnCost(e);
    for (auto &m : p["modules"]) modules += m["ns"].get<uint64_t>();
    EXPECT_EQ(modules + outside, p["time"]["end"].get<uint64_t>() - p["time"]["start"].get<uint64_t>());
  }
  // A notification's runs take what the core's dispatch of them took, less
  // the dispatch's own cost.
  uint64_t notified = 0, runs = 0;
  for (auto &n : boot["dxe"]["notifications"]) notified += n["ns"].get<uint64_t>();
  for (auto &e : boot["trace"])
    if (e["kind"] == "call" && e["service"] == "Notify") runs += e["t_end"].get<uint64_t>() - e["t"].get<uint64_t>() - 1000;
  EXPECT_EQ(notified, runs);
  // Each driver's start-up wait: its timer reads, from the first to the end
  // of the last; with a host build, a read after another and nothing between.
  const json &waits = boot["dxe"]["waits"];
  const json &reads = boot["dxe"]["startup_wait_timer_reads"];
  size_t k = 0;
  for (const char *module : {"BoardInitDxe", "SetupItemDxe"}) {
    uint64_t n = reads[module == std::string("BoardInitDxe") ? 0 : 1];
    if (n == 0) continue;
    ASSERT_LT(k, waits.size());
    const json &w = waits[k++];
    EXPECT_EQ(w["kind"], "startup");
    EXPECT_EQ(w["module"], module);
    EXPECT_EQ(w["reads"], n);
    uint64_t first = UINT64_MAX, last = 0;
    for (auto &e : boot["trace"])
      if (e["kind"] == "io_read" && e["address"] == 0x1808 && e["module"] == module)
        first = std::min(first, e["t"].get<uint64_t>()), last = std::max(last, e["t_end"].get<uint64_t>());
    EXPECT_EQ(w["start"], first);
    EXPECT_EQ(w["end"], last);
    if (hostBuild) EXPECT_EQ(last - first, n * 1000);
  }
  EXPECT_EQ(k, waits.size());
  // Sideband waits: runs of status reads, each as long as its reads took.
  uint64_t polled = 0;
  for (auto &w : boot["pei"]["waits"]) {
    EXPECT_EQ(w["kind"], "sideband");
    EXPECT_EQ(w["module"], "BoardInitPei");
    EXPECT_EQ(w["timed_out"], false);
    polled += w["reads"].get<uint64_t>();
    if (hostBuild) EXPECT_EQ(w["end"].get<uint64_t>() - w["start"].get<uint64_t>(), w["reads"].get<uint64_t>() * 500) << w;
  }
  EXPECT_EQ(polled, boot["pei"]["sideband_status_reads"]);
}

INSTANTIATE_TEST_SUITE_P(Boards, VirtualTime, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_host_build" : "_images");
                         });

// Where the timeline cannot go: a path that cannot be written stops the run
// before the boot with exit status 3, one that cannot be meant (a directory,
// the board file, the --json file) is bad input; a file is replaced whole.
TEST(TimelineFile, WrittenWholeOrNotAtAll) {
  ScratchDir dir;
  std::string board = dir.File("board.json");
  std::ofstream(board) << "{}";
  struct BadPath {
    std::vector<std::string> args;
    int exit;
    const char *says;
  } cases[] = {
      {{"--timeline", dir.File("missing/timeline.json")}, 3, "No such file or directory"},
      {{"--timeline", dir.path()}, 2, "is a directory"},
      {{"--board", board, "--timeline", board}, 2, "is the board file"},
      {{"--json", dir.File("x.json"), "--timeline", dir.File("./x.json")}, 2, "is the --json file too"},
      {{"--json", "-", "--timeline", "-"}, 2, "is the --json file too"},
  };
  for (auto &c : cases) {
    Result r = RunSimboot(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.out, "");  // nothing booted
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("--timeline"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(board), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.json")));

  std::string file = dir.File("timeline.json");
  std::ofstream(file) << "old";
  Result ok = RunSimboot({"--timeline", file});
  ASSERT_EQ(ok.exit, 0) << ok.err;
  EXPECT_EQ(FormatBreak(ParseFile(file)), "");
  Result toStdout = RunSimboot({"--timeline", "-"});
  ASSERT_EQ(toStdout.exit, 0) << toStdout.err;
  EXPECT_EQ(FormatBreak(json::parse(toStdout.out)), "");  // the timeline alone, no text report

  Result full = RunSimboot({"--timeline", "/dev/full"});
  EXPECT_EQ(full.exit, 3) << full.err;
  EXPECT_NE(full.err.find("--timeline '/dev/full': cannot be written: No space left on device"), std::string::npos)
      << full.err;
}

// The format check itself finds what breaks the format.
TEST(TimelineFormat, CheckFindsBrokenFiles) {
  auto with = [](json events) { return json{{"traceEvents", events}, {"displayTimeUnit", "ns"}}; };
  json names = {{{"ph", "M"}, {"name", "process_name"}, {"pid", 1}, {"tid", 1}, {"args", {{"name", "P"}}}},
                {{"ph", "M"}, {"name", "thread_name"}, {"pid", 1}, {"tid", 1}, {"args", {{"name", "T"}}}}};
  auto slice = [](double ts, double dur) {
    return json{{"ph", "X"}, {"name", "s"}, {"cat", "c"}, {"pid", 1}, {"tid", 1}, {"ts", ts}, {"dur", dur}};
  };
  json nested = names, overlapping = names, unnamed = names, noDur = names;
  nested.insert(nested.end(), {slice(1, 10), slice(2, 3), slice(5, 6)});
  overlapping.insert(overlapping.end(), {slice(1, 10), slice(5, 10)});
  unnamed.push_back(json{{"ph", "i"}, {"name", "a"}, {"cat", "c"}, {"pid", 2}, {"tid", 1}, {"ts", 1}, {"s", "t"}});
  json bare = slice(1, 1);
  bare.erase("dur");
  noDur.push_back(bare);
  EXPECT_EQ(FormatBreak(with(nested)), "");
  EXPECT_NE(FormatBreak(with(overlapping)).find("overlap"), std::string::npos);
  EXPECT_NE(FormatBreak(with(unnamed)).find("not named"), std::string::npos);
  EXPECT_NE(FormatBreak(with(noDur)).find("without dur"), std::string::npos);
  EXPECT_NE(FormatBreak(json::array()), "");
}

}  // namespace
