// The three images boot the simulated board exactly as their host builds do:
// the same accesses with the same widths, values and order, the same service
// calls, the same outcome. The one difference allowed is what flash drops:
// BoardInitPei executes in place, so a write into its own image is lost.
#include <gtest/gtest.h>

#include <optional>

#include "board/pci_address.h"
#include "board/setup_config.h"
#include "sim/clock.h"
#include "tests/support/boot_backends.h"
#include "sim/board/trace_compare.h"

namespace {

// What a trace's accesses and calls cost on the virtual clock (sim/clock.h),
// each access's bus told from its address alone: all of a host build's
// phase, and all of an image's but its instructions.
uint64_t CostOf(const sim::Trace &trace) {
  uint64_t ns = 0;
  for (auto &e : trace) {
    if (e.IsAccess()) {
      bool io = e.kind == sim::TraceKind::IoRead || e.kind == sim::TraceKind::IoWrite;
      bool config = !io && e.address >= PCIE_ECAM_BASE && e.address < PCIE_ECAM_BASE + 0x10000000ull;
      ns += e.count * (io ? sim::cost::kPortIoNs : config ? sim::cost::kConfigNs : sim::cost::kMemoryNs);
    } else if (e.kind == sim::TraceKind::Call && e.name != "DisableInterrupts" && e.name != "EnableInterrupts" &&
               e.name != "ReadFlags" && e.name != "ReadIdtr") {
      ns += sim::cost::kServiceCallNs;  // instructions traced as calls cost their instruction only
    }
  }
  return ns;
}

// Time runs forward through a trace: each entry begins no earlier than the one
// before, an access no earlier than the access before it ended (with a host
// build, exactly then: host code costs nothing), and a call into module code
// spans every entry made under it. Returns the first entry that breaks it.
std::string TimeOrderBreak(const sim::Trace &trace, bool hostBuild) {
  for (size_t i = 0; i < trace.size(); i++) {
    const sim::TraceEntry &e = trace[i];
    std::string at = "entry " + std::to_string(i) + " (" + e.ToString() + ")";
    if (e.tEnd < e.t || e.t < trace.tBegin || e.tEnd > trace.tEnd) return at + " outside its phase";
    if (i == 0) continue;
    const sim::TraceEntry &p = trace[i - 1];
    if (e.t < p.t) return at + " begins before the entry before it";
    if (e.IsAccess() && p.IsAccess() && (hostBuild ? e.t != p.tEnd : e.t < p.tEnd))
      return at + " does not follow the access before it";
  }
  for (auto &c : trace.codeCalls)
    for (size_t i = c.first; i < c.end; i++)
      if (trace[i].t < c.t || trace[i].tEnd > c.tEnd) return "entry " + std::to_string(i) + " outside the call of " + c.name;
  return "";
}

std::vector<std::string> CodeCalls(const sim::Trace &trace) {
  std::vector<std::string> out;
  for (auto &c : trace.codeCalls) out.push_back(std::string(c.depth * 2, ' ') + c.module + ": " + c.name);
  return out;
}

using boot::ComparableLines;
using boot::FirstDifference;
using Phase = boot::TracePhase;

// Boards of the fault sweep's board files (tests/boards), by a short name.
struct BoardCase {
  const char *name;
  const char *file;
};

class ImageBoot : public ::testing::TestWithParam<BoardCase> {
 protected:
  static boot::Board BoardFor(const BoardCase &c) {
    boot::Board b = boot::LoadBoardFile(std::string(host::kBoardsDir) + "/" + c.file, boot::DefaultBoard());
    boot::ValidateBoard(b);
    return b;
  }
};

TEST_P(ImageBoot, PeiImageMatchesHostBuild) {
  boot::Board board = BoardFor(GetParam());
  boot::PeiResult host = boottest::HostBuilds().RunPei(board);
  boot::PeiResult r = boottest::Images().RunPei(board);
  EXPECT_EQ(r.errors, std::vector<std::string>{});

  ASSERT_GT(host.trace.size(), 20u);
  boot::Difference d =
      FirstDifference(ComparableLines(host.trace, Phase::Pei), ComparableLines(r.trace, Phase::Pei), true);
  EXPECT_EQ(d.text, "");
  // Reads are repeated only because a write into the image was lost: one
  // read at most for each write dropped.
  EXPECT_LE(d.repeated, r.flashWritesDropped);
  EXPECT_EQ(r.entryStatus, host.entryStatus);
  EXPECT_EQ(r.ppiLocated, host.ppiLocated);
  EXPECT_EQ(r.boardValueStatus, host.boardValueStatus);
  EXPECT_EQ(r.boardValue, host.boardValue);
  EXPECT_EQ(r.boardFlag, host.boardFlag);
  EXPECT_EQ(r.variantStrap, host.variantStrap);
  EXPECT_EQ(r.superIoAfter, host.superIoAfter);
  ASSERT_EQ(r.guidHobs.size(), host.guidHobs.size());
  for (size_t i = 0; i < r.guidHobs.size(); i++) {
    EXPECT_TRUE(r.guidHobs[i].name == host.guidHobs[i].name) << i;
    EXPECT_EQ(r.guidHobs[i].data, host.guidHobs[i].data) << i;
  }
  EXPECT_EQ(r.unexpectedCalls, host.unexpectedCalls);
  EXPECT_EQ(r.unmappedAccesses, host.unmappedAccesses);
  EXPECT_EQ(r.poolBytes, host.poolBytes);
  // Executed in place: the image comes through unchanged whatever it wrote.
  EXPECT_TRUE(r.imageUnchanged);

  // The virtual clock: a host build's phase costs its accesses and calls, an
  // image's its instructions besides, every one charged once.
  EXPECT_EQ(host.trace.tEnd, CostOf(host.trace));
  EXPECT_EQ(r.trace.tEnd, CostOf(r.trace) + r.instructions * sim::cost::kInstructionNs);
  EXPECT_EQ(TimeOrderBreak(host.trace, true), "");
  EXPECT_EQ(TimeOrderBreak(r.trace, false), "");
  EXPECT_EQ(CodeCalls(r.trace), CodeCalls(host.trace));
  EXPECT_EQ(CodeCalls(host.trace).size(), host.ppiLocated ? 3u : 1u);
}

TEST_P(ImageBoot, DxeImagesMatchHostBuilds) {
  boot::Board board = BoardFor(GetParam());
  boot::PeiResult pei = boottest::HostBuilds().RunPei(board);
  sim::VariableStore hostVariables = boot::BoardVariables(board), imageVariables = hostVariables;
  boot::DxeRecord host = boottest::HostBuilds().RunDxe(board, pei, hostVariables);
  boot::DxeRecord image = boottest::Images().RunDxe(board, pei, imageVariables);

  ASSERT_GT(host.trace.size(), 50u);
  EXPECT_EQ(FirstDifference(ComparableLines(host.trace, Phase::Dxe), ComparableLines(image.trace, Phase::Dxe), false).text,
            "");
  const boot::DxeOutcome &h = host.outcome, &i = image.outcome;
  EXPECT_EQ(i.errors, std::vector<std::string>{});
  EXPECT_EQ(i.boardInitDxeStatus, h.boardInitDxeStatus);
  EXPECT_EQ(i.setupItemDxeStatus, h.setupItemDxeStatus);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(i.interruptsBeforeStart[k], h.interruptsBeforeStart[k]) << k;
    EXPECT_EQ(i.interruptsAfterStart[k], h.interruptsAfterStart[k]) << k;
  }
  EXPECT_EQ(i.lanProtocolFound, h.lanProtocolFound);
  EXPECT_EQ(i.lanStatus, h.lanStatus);
  EXPECT_EQ(i.lanBuffer1, h.lanBuffer1);
  EXPECT_EQ(i.lanList2, h.lanList2);
  EXPECT_EQ(boot::SmbiosLines(image.smbiosAfter), boot::SmbiosLines(host.smbiosAfter));
  EXPECT_EQ(image.flagsAfter, host.flagsAfter);
  EXPECT_EQ(image.setupItems, host.setupItems);
  auto setup = [](const sim::VariableStore &v) {
    const sim::Variable *s = v.Find(u"Setup", gSetupVariableGuid);
    return s ? std::optional(s->data) : std::nullopt;
  };
  EXPECT_EQ(setup(imageVariables), setup(hostVariables));
  const sim::DxeHealth &ih = image.health, &hh = host.health;
  EXPECT_EQ(ih.outstandingPool, hh.outstandingPool);
  EXPECT_EQ(ih.openEvents, hh.openEvents);
  EXPECT_EQ(ih.unexpectedCalls, hh.unexpectedCalls);
  EXPECT_EQ(ih.callbacksIntoUnloadedImages, hh.callbacksIntoUnloadedImages);
  EXPECT_EQ(ih.badFrees, hh.badFrees);
  EXPECT_EQ(ih.unmappedAccesses, hh.unmappedAccesses);
  EXPECT_EQ(ih.interruptsEnabled, hh.interruptsEnabled);
  EXPECT_EQ(ih.lanReadsWithoutDecoding, hh.lanReadsWithoutDecoding);
  EXPECT_EQ(image.pauses, host.pauses);

  // DXE takes up where PEI ended, on the same clock as PEI.
  for (const boot::DxeRecord *r : {&host, &image}) {
    EXPECT_EQ(r->trace.tBegin, pei.trace.tEnd);
    EXPECT_EQ(TimeOrderBreak(r->trace, r == &host), "");
  }
  EXPECT_EQ(host.trace.tEnd - host.trace.tBegin, CostOf(host.trace));
  EXPECT_EQ(host.instructions, 0u);
  EXPECT_EQ(image.trace.tEnd - image.trace.tBegin, CostOf(image.trace) + image.instructions * sim::cost::kInstructionNs);
  EXPECT_EQ(CodeCalls(image.trace), CodeCalls(host.trace));
  EXPECT_GE(CodeCalls(host.trace).size(), 2u);
  if (std::string(GetParam().name) == "pm_timer_stuck") {
    // Every poll of both waits was made and counted, and each wait is one
    // entry: 1,000,000 readings of a count that never moves.
    uint64_t reads = 0;
    size_t entries = 0;
    for (auto &e : image.trace)
      if (e.kind == sim::TraceKind::IoRead && e.address == 0x1808) {
        reads += e.count;
        entries++;
      }
    EXPECT_EQ(reads, 2'000'000u);
    EXPECT_LE(entries, 4u);
    EXPECT_GE(image.pauses, 1'999'000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ImageBoot,
    ::testing::Values(BoardCase{"default", "fault-sweep/healthy-rq40mt-7h.json"},
                      BoardCase{"skip_hob", "fault-sweep/start-up-wait-skipped.json"},
                      BoardCase{"no_setup", "fault-sweep/no-setup-variable.json"},
                      BoardCase{"pch_lp", "fault-sweep/lp-series-pch-no-strap-pads.json"},
                      BoardCase{"sideband_busy", "fault-sweep/sideband-bridge-busy-forever-no-lock-set.json"},
                      BoardCase{"gpio_all_ones", "fault-sweep/gpio-registers-all-ones.json"},
                      BoardCase{"lan_all_ones", "fault-sweep/lan-registers-all-ones.json"},
                      BoardCase{"pm_timer_stuck", "clean-boot/pm-timer-stuck.json"},
                      // Ten sideband messages: each lock is lifted and put back.
                      BoardCase{"locked_pads", "clean-boot/pads-0-and-5-locked-strap-low-ten-messages-the-enables-for-both.json"}),
    [](const auto &info) { return std::string(info.param.name); });

// The PCH-series cache byte lives in the PEI image's data: in flash the write
// is lost and shows as a dropped write in the trace.
TEST(PeiImageFlash, WriteIntoTheImageIsDroppedNotedAndCounted) {
  boot::PeiResult image = boottest::Images().RunPei(boot::DefaultBoard());
  unsigned notes = 0;
  for (auto &e : image.trace)
    if (e.kind == sim::TraceKind::Note && e.note == sim::NoteKind::FlashWriteDropped) {
      notes++;
      EXPECT_EQ(e.name.rfind("flash: ", 0), 0u) << e.name;
      EXPECT_NE(e.name.find("BoardInitPei.efi+"), std::string::npos) << e.name;
    }
  EXPECT_GE(image.flashWritesDropped, 1u);
  EXPECT_EQ(notes, image.flashWritesDropped);
  EXPECT_TRUE(image.imageUnchanged);
}

}  // namespace
