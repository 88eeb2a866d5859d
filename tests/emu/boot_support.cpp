#include "tests/emu/boot_support.h"

#include <algorithm>
#include <map>
#include <set>

#include "board/guids.h"
#include "board/onboard_lan_mac.h"
#include "board/setup_config.h"
#include "sim/dxe_core.h"
#include "sim/board/image_phases.h"
#include "sim/board/pei_process.h"
#include "sim/board/producers.h"
#include "sim/board/sim_board.h"

namespace emutest {

namespace {

using text::Hex;

void Collect(DxeRun &run, sim::Machine &m, sim::DxeCore &core, boot::Producers &producers,
             sim::VariableStore &variables) {
  run.trace = m.trace;
  run.pauses = m.pauseCount;
  for (auto &r : producers.SmbiosTable()) {
    std::string s = std::to_string(r.type) + "/" + Hex(r.handle);
    for (auto &str : r.strings) s += " '" + str + "'";
    run.smbios.push_back(s);
  }
  run.flags = producers.FlagsRecord();
  run.setupItems = producers.SetupItems();
  if (const sim::Variable *v = variables.Find(u"Setup", gSetupVariableGuid)) run.setupAfter = v->data;
  run.outstandingPool = core.OutstandingPool();
  run.openEvents = core.OpenEvents();
  run.unexpectedCalls = core.unexpectedCalls + producers.UnexpectedCalls();
  run.unloadedCallbacks = core.callbacksIntoUnloadedImages;
  run.badFrees = core.badFrees;
  run.unmappedAccesses = m.unmappedAccesses;
  run.interruptsEnabled = m.interruptsEnabled;
}

}  // namespace

sim::VariableStore VariablesFor(const boot::Board &board) {
  sim::VariableStore variables;
  if (board.setup) variables.Set(u"Setup", gSetupVariableGuid, board.setup->attributes, board.setup->data);
  return variables;
}

PeiImageRun RunPeiImage(const boot::Board &board) {
  boot::PeiImageResult r = boot::RunPeiImage(board, BOOT_IMAGE_DIR);
  unsigned dropped = r.pei.flashWritesDropped;
  return {std::move(r.pei), dropped, r.imageUnchanged};
}

boot::PeiResult RunPeiHostBuild(const boot::Board &board) {
  return boot::RunPeiProcess(board, BOOT_QEMU, BOOT_PEI_PROGRAM);
}

DxeRun RunDxeHostBuild(const boot::Board &board, const boot::PeiResult &pei, sim::VariableStore &variables) {
  DxeRun run;
  boot::DxePhase phase(board, pei, variables, BOOT_BOARD_INIT_DXE, BOOT_SETUP_ITEM_DXE);
  run.outcome = phase.Run();
  Collect(run, phase.hw.machine, phase.core, phase.producers, variables);
  return run;
}

DxeRun RunDxeImages(const boot::Board &board, const boot::PeiResult &pei, sim::VariableStore &variables) {
  DxeRun run;
  boot::DxePhase phase(board, pei, variables, boot::ImageDriverLoader(BOOT_IMAGE_DIR));
  run.outcome = phase.Run();
  Collect(run, phase.hw.machine, phase.core, phase.producers, variables);
  return run;
}

std::vector<std::string> Comparable(const std::vector<sim::TraceEntry> &trace, Phase phase) {
  // PEI pointers are 32-bit in both back-ends, so the PEI services' pointer
  // arguments are named; in DXE every pointer is a 64-bit host address.
  static const std::map<std::string, std::set<size_t>> kPeiPointers = {
      {"InstallPpi", {0, 1}}, {"LocatePpi", {0, 3}},   {"GetHobList", {0}},
      {"CreateHob", {0}},     {"AllocatePool", {0}}, {"GetVariable", {0, 2}}};
  std::vector<std::string> out;
  // A host build has no origins: runs of one access from several places are one entry there.
  sim::Trace kept;
  for (auto &e : trace)
    if (!(e.kind == sim::TraceKind::Note && e.name.rfind("flash: ", 0) == 0)) kept.push_back(e);
  for (auto e : kept.FoldedAcrossOrigins()) {
    if (e.kind != sim::TraceKind::Call) {
      // A short run is listed access by access, so that a repeated read the
      // image adds (see FirstDifferenceAllowingRepeatedReads) stands alone;
      // a wait's long run stays one line with its count.
      uint64_t copies = e.count < 64 ? e.count : 1;
      if (copies > 1) e.count = 1;
      for (uint64_t n = 0; n < copies; n++) out.push_back(e.ToString());
      continue;
    }
    std::string s = "call " + e.name + "(";
    for (size_t i = 0; i < e.args.size(); i++) {
      bool pointer = phase == Phase::Dxe ? e.args[i] > 0xFFFFFFFFull
                                         : kPeiPointers.count(e.name) && kPeiPointers.at(e.name).count(i);
      s += (i ? ", " : "") + (pointer ? std::string(e.args[i] ? "ptr" : "NULL") : Hex(e.args[i]));
    }
    out.push_back(s + ")");
  }
  return out;
}

std::string FirstDifference(const std::vector<std::string> &host, const std::vector<std::string> &image) {
  size_t n = std::min(host.size(), image.size());
  for (size_t i = 0; i < n; i++)
    if (host[i] != image[i]) {
      std::string s = "entry " + std::to_string(i) + ": host build '" + host[i] + "', image '" + image[i] + "'";
      for (size_t k = i > 3 ? i - 3 : 0; k < i; k++) s += "\n  before: " + host[k];
      return s;
    }
  if (host.size() != image.size())
    return "host build has " + std::to_string(host.size()) + " entries, image " + std::to_string(image.size()) +
           "; next: " + (host.size() > n ? host[n] : image[n]);
  return "";
}

std::string FirstDifferenceAllowingRepeatedReads(const std::vector<std::string> &host,
                                                 const std::vector<std::string> &image, unsigned &repeated) {
  repeated = 0;
  std::vector<std::string> kept;
  size_t i = 0;
  auto repeatedRead = [&](size_t j) {
    bool read = image[j].rfind("io  read", 0) == 0 || image[j].rfind("mem read", 0) == 0;
    return read && std::find(image.begin(), image.begin() + (long)j, image[j]) != image.begin() + (long)j;
  };
  for (size_t j = 0; j < image.size(); j++) {
    if (i < host.size() && host[i] == image[j]) {
      kept.push_back(image[j]);
      i++;
    } else if (repeatedRead(j)) {
      repeated++;
    } else {
      kept.push_back(image[j]);
      i++;
    }
  }
  return FirstDifference(host, kept);
}

}  // namespace emutest
