/*
 * Turns a run report into trace-event JSON for a timeline viewer. TimelineJson walks the boots in
 * order and passes each phase to one Writer, which appends to a shared array of events.
 * Writer::Phase sets the process id, the time offset and the tracks that the other methods rely
 * on, so it has to come first for each phase. Calls into module code become slices, trace entries
 * become slices or instants, and lock registers become counters.
 */
#include "tools/boot/timeline.h"

#include <map>
#include <string>
#include <vector>

#include "host/hex.h"
#include "sim/clock.h"
#include "sim/core_memory.h"

namespace boot {

using nlohmann::json;
using host::Hex;

namespace {

// Microseconds, the format's unit, from the virtual clock's nanoseconds.
double Us(uint64_t ns) { return (double)ns / 1000.0; }

// Entry draws these calls as points in time, and the other calls as slices with a duration.
bool IsInstruction(const sim::TraceEntry &e) {
  return e.kind == sim::TraceKind::Call && (e.name == "DisableInterrupts" || e.name == "EnableInterrupts" ||
                                            e.name == "ReadFlags" || e.name == "ReadIdtr");
}

// "mem read16 PCI 00:1F.1 sideband status", "io write8 port 0x2E",
// "table read64 system-table+0x60".
std::string AccessName(const sim::TraceEntry &e) {
  // Widths are held in bytes and shown in bits: a width of 2 reads as "read16".
  if (e.IsTableRead()) return "table read" + std::to_string(e.width * 8) + " " + sim::RegionName(e.address);
  bool io = e.kind == sim::TraceKind::IoRead || e.kind == sim::TraceKind::IoWrite;
  std::string s = std::string(io ? "io " : "mem ") + (e.IsRead() ? "read" : "write") + std::to_string(e.width * 8) + " ";
  // A register with a known layout is shown by device and name; anything else falls back to its
  // address.
  if (e.reg && e.reg->layout) return s + e.reg->device + " " + e.reg->layout->name;
  return s + (io ? "port " : "") + Hex(e.address);
}

class Writer {
 public:
  explicit Writer(json &events) : events_(events) {}

  void Phase(const char *phase, unsigned boot, int pid, uint64_t offset, const sim::Trace &trace,
             const LockHistory &locks) {
    pid_ = pid;
    offset_ = offset;
    // Each phase is a process of its own, so its tracks are numbered from 1 again.
    tracks_.clear();
    Meta("process_name", 1, {{"name", "Boot " + std::to_string(boot) + ": " + phase}});
    Meta("process_sort_index", 1, {{"sort_index", pid}});
    // The modules' tracks first, in the order their code first ran; then the
    // track of everything else.
    for (auto &c : trace.codeCalls) Track(c.module);
    // Comes after the modules and so gets the next number: with two modules on tracks 1 and 2, the
    // core is track 3. The phase is made a std::string because comparing two char pointers would
    // compare addresses, not text.
    core_ = Track(std::string(phase) == "PEI" ? "PEI core and other PEI modules" : "DXE core and producers");

    std::vector<int> under = trace.InnermostCodeCalls();
    size_t nextCall = 0;
    for (size_t i = 0; i < trace.size(); i++) {
      // A call into module code is written before the first entry made under
      // it, so that a slice comes before the slices it holds.
      for (; nextCall < trace.codeCalls.size() && trace.codeCalls[nextCall].first <= i; nextCall++)
        CodeCall(trace.codeCalls[nextCall]);
      int track = under[i] >= 0 ? Track(trace.codeCalls[under[i]].module) : core_;
      Entry(trace, trace[i], track);
    }
    // Calls that begin after the last entry were not reached by the loop above and are written
    // here.
    for (; nextCall < trace.codeCalls.size(); nextCall++) CodeCall(trace.codeCalls[nextCall]);
    Counters(trace.tBegin, locks);
  }

 private:
  void Meta(const char *name, int tid, json args) {
    events_.push_back({{"ph", "M"}, {"name", name}, {"pid", pid_}, {"tid", tid}, {"args", std::move(args)}});
  }

  // The track of a module (or the core's), named the first time it is used.
  int Track(const std::string &name) {
    // The number is taken before the name is inserted, so the first track is 1. The naming events
    // are written only on this first use.
    auto it = tracks_.find(name);
    if (it != tracks_.end()) return it->second;
    int tid = (int)tracks_.size() + 1;
    tracks_[name] = tid;
    Meta("thread_name", tid, {{"name", name}});
    Meta("thread_sort_index", tid, {{"sort_index", tid}});
    return tid;
  }

  // The time t counts from the start of the boot; the offset places it in the whole run. An offset
  // of 500 ns and a t of 1500 ns give a timestamp of 2 microseconds.
  json Event(const char *ph, const std::string &name, const char *cat, int tid, uint64_t t) {
    return {{"ph", ph}, {"name", name}, {"cat", cat}, {"pid", pid_}, {"tid", tid}, {"ts", Us(offset_ + t)}};
  }

  // Both times are unsigned, so tEnd must not lie before t.
  void Slice(json e, uint64_t t, uint64_t tEnd) {
    e["dur"] = Us(tEnd - t);
    events_.push_back(std::move(e));
  }

  void Instant(json e) {
    // Scope "t" keeps the mark on its own track instead of drawing it across the process or the
    // whole timeline.
    e["s"] = "t";
    events_.push_back(std::move(e));
  }

  void CodeCall(const sim::CodeCall &c) {
    // Named by its function alone, on its module's track: speedscope makes a
    // slice's arguments part of its name.
    Slice(Event("X", c.name, "module code", Track(c.module), c.t), c.t, c.tEnd);
  }

  void Entry(const sim::Trace &trace, const sim::TraceEntry &e, int track) {
    json args = {{"entry", e.ToString()}};
    // The debugger's accesses are recognised first, by their special origin value; only other
    // entries have their origin looked up in the trace.
    if (e.origin == sim::Machine::kDebuggerOrigin) args["origin"] = "the debugger";
    else if (const sim::Origin *from = trace.OriginOf(e)) args["origin"] = from->ToString(e.kind == sim::TraceKind::Call);
    if (e.IsAccess() || e.IsTableRead()) {
      args["address"] = Hex(e.address);
      args["value"] = Hex(e.value, (int)e.width * 2);
      args["width"] = e.width * 8;
      args["count"] = e.count;
      if (e.reg) {
        json reg = RegisterJson(*e.reg, e.width, e.value);
        args["register"] = e.reg->device + (e.reg->layout ? std::string(" ") + e.reg->layout->name : "");
        if (reg.contains("fields")) args["fields"] = reg["fields"];
      }
      // An entry with a count above 1 stands for repeated accesses and is drawn as a slice from
      // the first to the end of the last; a single access is an instant.
      json ev = Event(e.count > 1 ? "X" : "i", AccessName(e), e.IsTableRead() ? "table read" : "access", track, e.t);
      ev["args"] = std::move(args);
      if (e.count > 1) Slice(std::move(ev), e.t, e.tEnd);
      else Instant(std::move(ev));
    } else if (e.kind == sim::TraceKind::Call) {
      json values = json::array();
      for (uint64_t a : e.args) values.push_back(Hex(a));
      args["args"] = values;
      if (e.result) args["result"] = Hex(*e.result);
      json ev = Event(IsInstruction(e) ? "i" : "X", e.name, IsInstruction(e) ? "instruction" : "service", track, e.t);
      ev["args"] = std::move(args);
      if (IsInstruction(e)) Instant(std::move(ev));
      else Slice(std::move(ev), e.t, e.tEnd);
    } else {
      // What is neither an access, a table read nor a call, such as a step, becomes a note.
      json ev = Event("i", e.name, "note", track, e.t);
      ev["args"] = std::move(args);
      Instant(std::move(ev));
    }
  }

  void Counter(const std::string &name, const char *key, uint64_t t, uint64_t value) {
    json e = Event("C", name, "lock", core_, t);
    e["args"] = {{key, value}};
    events_.push_back(std::move(e));
  }

  // Each lock register the phase read, messaged or changed, and the bridge's
  // busy state: their values as the phase began, then at every change.
  void Counters(uint64_t begin, const LockHistory &h) {
    // Starts from the registers the phase touched and adds those that changed without being
    // touched. A negative reg in a change stands for the bridge's busy state, not for a register.
    std::vector<bool> shown = h.touched;
    for (auto &c : h.changes)
      if (c.reg >= 0) shown[(size_t)c.reg] = true;
    // The value at the phase's start is written first, so that a counter has a level before its
    // first change.
    for (size_t k = 0; k < h.registers.size(); k++)
      if (shown[k]) Counter(h.registers[k].Name(), "value", begin, h.before[k]);
    // Without lock registers the bridge's busy counter is left out too.
    if (h.registers.empty()) return;
    Counter("Sideband bridge busy", "busy", begin, h.busyBefore);
    for (auto &c : h.changes) {
      if (c.reg < 0) Counter("Sideband bridge busy", "busy", c.t, c.value);
      else Counter(h.registers[(size_t)c.reg].Name(), "value", c.t, c.value);
    }
  }

  json &events_;
  int pid_ = 0, core_ = 0;
  uint64_t offset_ = 0;
  // Track numbers by name, for the current phase only.
  std::map<std::string, int> tracks_;
};

}  // namespace

json TimelineJson(const RunReport &run) {
  json events = json::array();
  Writer w(events);
  uint64_t offset = 0;  // boots follow one another
  for (const BootReport &b : run.boots) {
    // Each boot takes two process ids, so that phases sort in the order they ran: boot 1 has 1 and
    // 2, boot 2 has 3 and 4.
    w.Phase("PEI", b.index, (int)(2 * b.index - 1), offset, b.pei.trace, b.peiLocks);
    w.Phase("DXE", b.index, (int)(2 * b.index), offset, b.dxe.trace, b.dxeLocks);
    // Both phases of a boot share one offset, as the DXE trace's times carry on from PEI's. The
    // next boot starts where this DXE phase ended: after one that ends at 5000 ns, boot 2 begins
    // at 5000 ns.
    offset += b.dxe.time.end;
  }
  json cost = {{"instruction", sim::cost::kInstructionNs},
               {"port_io", sim::cost::kPortIoNs},
               {"memory_mapped_register", sim::cost::kMemoryNs},
               {"configuration_space", sim::cost::kConfigNs},
               {"service_call", sim::cost::kServiceCallNs}};
  // The display unit only affects how a viewer shows times; the timestamps themselves stay in
  // microseconds.
  return {{"traceEvents", events},
          {"displayTimeUnit", "ns"},
          {"otherData",
           {{"board", run.board.name}, {"ran", run.ran}, {"clock", "virtual, ns; costs in ns"}, {"cost_ns", cost}}}};
}

}  // namespace boot
