// sweep-traces OUT_DIR [BOARD...]: boots boards of the whole-boot sweep (all,
// or those named as the sweep's test names them, e.g. StrapPadsLockedSidebandHealthy)
// once each, with no fault, on the images (BOARD_MUTANT applies, as in every
// program that loads them) and writes what each boot did as comparable lines
// to OUT_DIR/BOARD.txt: both phases' traces (sim/board/trace_compare.h),
// the PEI result, and what the DXE phase left (statuses, SMBIOS table, Setup
// bytes, setup items, registers, flags, counts). Mutation testing compares a
// surviving mutant's files with the real images' to tell a mutant that no
// board can tell apart. Exit status: 0 written; 2 bad usage or a board name
// the sweep does not have; 3 a file could not be written.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>

#include "board/guids.h"
#include "board/setup_config.h"
#include "sim/board/backend.h"
#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/trace_compare.h"
#include "tests/reliability/boot_sweep.h"
#include "tests/support/boot_backends.h"

namespace {

std::string Bytes(const std::vector<uint8_t> &v) {
  std::string s;
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02X", x);
    s += b;
  }
  return s;
}

std::string Boot(const sweep::SweepBoard &sb) {
  std::ostringstream out;
  if (!sb.problem.empty()) return "board error " + sb.problem + "\n";
  boot::BootBackend &backend = boottest::Images();
  boot::PeiResult pei = backend.RunPei(sb.board);
  nlohmann::json peiJson = boot::PeiResultToJson(pei);
  peiJson.erase("trace");
  out << "pei " << peiJson.dump() << "\n";
  out << "pei flash writes dropped " << pei.flashWritesDropped << ", image unchanged " << pei.imageUnchanged << "\n";
  for (auto &e : pei.errors) out << "pei error " << e << "\n";
  for (auto &l : boot::ComparableLines(pei.trace, boot::TracePhase::Pei)) out << "pei " << l.text << "\n";

  sim::VariableStore variables = boot::BoardVariables(sb.board);
  std::unique_ptr<boot::DxePhase> phase = backend.NewDxePhase(sb.board, pei, variables);
  phase->hw.machine.tracing = true;
  boot::DxeRecord rec = boot::RecordDxePhase(*phase);
  const boot::DxeOutcome &o = rec.outcome;
  out << "dxe status " << boot::Hex(o.boardInitDxeStatus) << " " << boot::Hex(o.setupItemDxeStatus) << "\n";
  out << "dxe interrupts " << o.interruptsBeforeStart[0] << o.interruptsAfterStart[0] << o.interruptsBeforeStart[1]
      << o.interruptsAfterStart[1] << "\n";
  out << "dxe lan " << o.lanProtocolFound << " " << boot::Hex(o.lanStatus) << " " << Bytes(o.lanBuffer1) << " "
      << Bytes(o.lanList2) << "\n";
  for (auto &e : o.errors) out << "dxe error " << e << "\n";
  for (auto &e : rec.errors) out << "dxe error " << e << "\n";
  for (auto &e : rec.replayFailures) out << "dxe replay " << e << "\n";
  for (auto &l : boot::ComparableLines(rec.trace, boot::TracePhase::Dxe, rec.functions))
    out << "dxe " << l.text << " [" << l.context << "]\n";
  for (auto &[key, value] : rec.registersAfter)
    out << "register " << int(std::get<0>(key)) << " " << boot::Hex(std::get<1>(key)) << "/" << std::get<2>(key)
        << " = " << boot::Hex(value) << "\n";
  for (auto &l : boot::SmbiosLines(rec.smbiosAfter)) out << "smbios " << l << "\n";
  for (auto &l : boot::SmbiosLines(rec.smbiosDeleted)) out << "smbios deleted " << l << "\n";
  if (rec.flagsAfter) out << "flags " << Bytes(*rec.flagsAfter) << "\n";
  for (auto &[name, value] : rec.setupItems) out << "setup item " << name << " " << boot::Hex(value) << "\n";
  if (const sim::Variable *v = variables.Find(u"Setup", gSetupVariableGuid))
    out << "setup " << boot::Hex(v->attributes) << " " << Bytes(v->data) << "\n";
  out << "variables " << variables.size() << "\n";
  const sim::DxeHealth &h = rec.health;
  out << "health " << h.callbacksIntoUnloadedImages << " " << h.unexpectedCalls << " " << h.lanReadsWithoutDecoding
      << " " << h.badFrees << " " << h.outstandingPool << " " << h.unmappedAccesses << " " << h.openEvents << " "
      << h.interruptsEnabled << " " << h.startsChangingInterrupts << " pauses " << rec.pauses << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: sweep-traces OUT_DIR [BOARD...]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const std::vector<sweep::SweepBoard> boards = sweep::SweepBoards();
  std::set<std::string> wanted(argv + 2, argv + argc);
  for (const std::string &name : wanted)
    if (std::none_of(boards.begin(), boards.end(), [&](auto &b) { return sweep::TestName(b.name) == name; })) {
      std::fprintf(stderr, "sweep-traces: the sweep has no board %s\n", name.c_str());
      return 2;
    }
  std::error_code ec;
  fs::create_directories(argv[1], ec);
  for (const sweep::SweepBoard &sb : boards) {
    if (!wanted.empty() && !wanted.count(sweep::TestName(sb.name))) continue;
    std::string text;
    try {
      text = Boot(sb);
    } catch (const std::exception &e) {
      text = std::string("boot error ") + e.what() + "\n";
    }
    const fs::path path = fs::path(argv[1]) / (sweep::TestName(sb.name) + ".txt");
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "board " << sb.name << "\n" << text;
    f.flush();
    if (!f) {
      std::fprintf(stderr, "sweep-traces: cannot write %s\n", path.c_str());
      return 3;
    }
  }
  return 0;
}
