/*
 * Routes port and memory accesses to the devices mapped there, advances a simulated clock and
 * keeps a trace that can be queried afterwards. A traced access either folds into the last entry
 * through Repeats or is appended by TraceAccess. Calls get an index when they begin, with which
 * their result and end time are filled in later. The fault injector counts calls per service and
 * picks a status from the armed rules. Machines form a stack through gCurrent, the newest on top.
 */
#include "sim/machine.h"

#include "host/hex.h"
#include "sim/core_memory.h"
#include "sim/service.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace sim {

namespace {
Machine *gCurrent = nullptr;
using host::Hex;
}  // namespace

// An access line ends with the register's description and, if folded, its count, such as " x3".
// Call arguments marked as addresses print as a region name where there is one, otherwise in hex.
std::string TraceEntry::ToString() const {
  std::string described = reg ? "  " + reg->Describe(width, value) : "";
  if (count > 1) described += " x" + std::to_string(count);
  switch (kind) {
    case TraceKind::IoRead:
      return "io  read" + std::to_string(width * 8) + "  port " + Hex(address) + " -> " + Hex(value) +
             described;
    case TraceKind::IoWrite:
      return "io  write" + std::to_string(width * 8) + " port " + Hex(address) + " <- " + Hex(value) +
             described;
    case TraceKind::MmioRead:
      return "mem read" + std::to_string(width * 8) + "  " + Hex(address) + " -> " + Hex(value) +
             described;
    case TraceKind::MmioWrite:
      return "mem write" + std::to_string(width * 8) + " " + Hex(address) + " <- " + Hex(value) +
             described;
    case TraceKind::Call: {
      std::string s = "call " + name + "(";
      for (size_t i = 0; i < args.size(); i++) {
        std::string region = ArgIsAddress(i) ? RegionName(args[i]) : std::string();
        s += (i ? ", " : "") + (region.empty() ? Hex(args[i]) : region);
      }
      return s + ")";
    }
    case TraceKind::TableRead:
      return "table read" + std::to_string(width * 8) + " " + RegionName(address) + " -> " + Hex(value) +
             (count > 1 ? " x" + std::to_string(count) : "");
    case TraceKind::Note:
      return "note " + name;
  }
  return {};
}

namespace {
void RequireKnown(const std::string &service) {
  if (FaultInjector::IsKnownService(service)) return;
  // The set sorts the names and drops duplicates for the message.
  std::set<std::string> names;
  for (const Service *s : services::kAll) names.insert(s->name);
  std::string known;
  for (auto &n : names) known += (known.empty() ? "" : ", ") + n;
  throw std::invalid_argument("fault injector: no simulated service is named \"" + service +
                              "\" (known: " + known + ")");
}
}  // namespace

bool FaultInjector::IsKnownService(const std::string &service) {
  for (const Service *s : services::kAll)
    if (service == s->name) return true;
  return false;
}

// nth counts from 1 and includes calls made before arming: after two calls, arming with 3 hits the
// very next one. An nth of 0 matches every call, which is how ArmAlways works.
void FaultInjector::Arm(const std::string &service, unsigned nth, uint64_t status) {
  RequireKnown(service);
  rules_.emplace(service, Rule{nth, status});
}

void FaultInjector::ArmAlways(const std::string &service, uint64_t status) {
  RequireKnown(service);
  rules_.emplace(service, Rule{0, status});
}

// The counts restart as well, so an nth armed afterwards counts from 1 again.
void FaultInjector::Clear() {
  rules_.clear();
  calls_.clear();
}

std::optional<uint64_t> FaultInjector::Check(const Service &service) {
  // A service missing from the list could never be armed.
  bool listed = false;
  // Compared by address, not by name: a second Service object with a listed name still aborts.
  for (const Service *s : services::kAll) listed |= s == &service;
  if (!listed) {
    std::fprintf(stderr, "fault injector: service \"%s\" checked but not listed in sim/service.h\n",
                 service.name);
    std::abort();
  }
  // Counted even with no rule armed, so that Calls can report it.
  unsigned n = ++calls_[service.name];
  auto range = rules_.equal_range(service.name);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.nth == 0 || it->second.nth == n) return it->second.status;
  return std::nullopt;
}

unsigned FaultInjector::Calls(const std::string &service) const {
  auto it = calls_.find(service);
  return it == calls_.end() ? 0 : it->second;
}

Machine::Machine() : previous_(gCurrent) { gCurrent = this; }

// Hands the role of current machine back to the one before. Machines must be destroyed in the
// reverse order of their construction for the chain to hold.
Machine::~Machine() {
  if (gCurrent == this) gCurrent = previous_;
}

Machine &Machine::Current() {
  if (!gCurrent) throw std::logic_error("no simulated machine");
  return *gCurrent;
}

bool Machine::HasCurrent() { return gCurrent != nullptr; }

void Machine::MapIo(uint16_t first, uint16_t last, IoDevice *device) {
  io_.push_back({first, last, device});
}

void Machine::MapMmio(uint64_t base, uint64_t size, MmioDevice *device, Bus bus) {
  mmio_.push_back({base, size, device, bus});
}

// Both ends of a range are inclusive. Where ranges overlap, the one found first in io_ answers.
IoDevice *Machine::IoAt(uint16_t port) const {
  for (auto &r : io_)
    if (port >= r.first && port <= r.last) return r.device;
  return nullptr;
}

// Compares the distance from the base, because base + size can wrap: a 0x1000 window at
// 0xFFFFFFFFFFFFF000 would end at 0.
const Machine::MmioRange *Machine::MmioAt(uint64_t address) const {
  for (auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) return &r;
  return nullptr;
}

std::shared_ptr<const RegisterRef> Machine::Describe(TraceKind kind, uint64_t address) {
  if (kind == TraceKind::IoRead || kind == TraceKind::IoWrite) {
    // Checked before the cast, which would turn 0x10080 into port 0x80.
    IoDevice *d = address <= 0xFFFF ? IoAt((uint16_t)address) : nullptr;
    return d ? d->Describe((uint16_t)address) : nullptr;
  }
  if (kind == TraceKind::MmioRead || kind == TraceKind::MmioWrite) {
    const MmioRange *r = MmioAt(address);
    return r ? r->device->Describe(address) : nullptr;
  }
  return nullptr;
}

// Folds an access into the last entry if all its properties match, the accessing instruction
// included, so a polling loop takes one entry with a count. True means the caller must not append;
// the entry keeps its first start time and gets a new end time.
bool Machine::Repeats(TraceKind kind, uint64_t address, unsigned width, uint64_t value) {
  // At the barrier a code call has begun or ended since the last entry. Folding across it would
  // credit the access to the wrong side of that boundary.
  if (trace.empty() || trace.size() == foldBarrier_) return false;
  TraceEntry &last = trace.back();
  if (last.kind != kind || last.address != address || last.width != width || last.value != value ||
      last.origin != traceOrigin)
    return false;
  last.count++;
  last.tEnd = clock.now;
  return true;
}

// t is the time before the access was charged, so t to tEnd spans its cost.
void Machine::TraceAccess(TraceKind kind, uint64_t address, unsigned width, uint64_t value,
                          std::shared_ptr<const RegisterRef> reg, uint64_t t) {
  trace.push_back({kind, address, width, value, {}, {}, std::move(reg), traceOrigin});
  trace.back().t = t;
  trace.back().tEnd = clock.now;
}

bool Machine::HasDevice(TraceKind kind, uint64_t address) const {
  if (kind == TraceKind::IoRead || kind == TraceKind::IoWrite) return address <= 0xFFFF && IoAt((uint16_t)address);
  return MmioAt(address) != nullptr;
}

// Asks the device for its value without going through the read path: the clock, the counters, the
// trace and the observer are left alone here. Any kind other than IoRead is looked up as memory.
uint64_t Machine::Peek(TraceKind kind, uint64_t address, unsigned width) {
  if (kind == TraceKind::IoRead) {
    IoDevice *d = address <= 0xFFFF ? IoAt((uint16_t)address) : nullptr;
    return d ? d->IoPeek((uint16_t)address, width) & (uint32_t)WidthMask(width) : WidthMask(width);
  }
  const MmioRange *r = MmioAt(address);
  return r ? r->device->MmioPeek(address, width) & WidthMask(width) : WidthMask(width);
}

// Uses the ordinary write path, so the device reacts, time passes and the write is traced, but
// under kDebuggerOrigin. The caller's origin and observer are put back afterwards.
void Machine::DebuggerWrite(TraceKind kind, uint64_t address, unsigned width, uint64_t value) {
  uint64_t origin = traceOrigin;
  AccessObserver *observer = accessObserver;
  // The debugger's own write is no guest access for its watchpoints to see.
  accessObserver = nullptr;
  traceOrigin = kDebuggerOrigin;
  if (kind == TraceKind::IoWrite)
    IoWrite((uint16_t)address, width, (uint32_t)value);
  else
    MmioWrite(address, width, value);
  traceOrigin = origin;
  accessObserver = observer;
}

// The device is read before the entry is made, since the entry needs the value. An unmapped port
// reads as all ones, 0xFF for a byte, and is counted. The observer is called last, once the clock
// and the trace are up to date.
uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  uint64_t t = clock.Now();
  uint32_t value = (uint32_t)WidthMask(width);
  IoDevice *d = IoAt(port);
  if (d)
    value = d->IoRead(port, width) & (uint32_t)WidthMask(width);
  else
    unmappedAccesses++;
  accessCount++;
  clock.now += cost::kPortIoNs;
  if (tracing && !Repeats(TraceKind::IoRead, port, width, value))
    TraceAccess(TraceKind::IoRead, port, width, value, d ? d->Describe(port) : nullptr, t);
  if (accessObserver) accessObserver->Accessed(TraceKind::IoRead, port, width, value);
  return value;
}

// The entry is made before the device acts, so whatever the device traces in response comes after
// the write that caused it.
void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  uint64_t t = clock.Now();
  value &= (uint32_t)WidthMask(width);
  IoDevice *d = IoAt(port);
  // Described before the write, as the register was when the write reached it.
  accessCount++;
  clock.now += cost::kPortIoNs;
  if (tracing && !Repeats(TraceKind::IoWrite, port, width, value))
    TraceAccess(TraceKind::IoWrite, port, width, value, d ? d->Describe(port) : nullptr, t);
  if (d)
    d->IoWrite(port, width, value);
  else
    unmappedAccesses++;
  if (accessObserver) accessObserver->Accessed(TraceKind::IoWrite, port, width, value);
}

uint64_t Machine::MmioRead(uint64_t address, unsigned width) {
  uint64_t t = clock.Now();
  uint64_t value = WidthMask(width);
  const MmioRange *r = MmioAt(address);
  if (r)
    value = r->device->MmioRead(address, width) & WidthMask(width);
  else
    unmappedAccesses++;
  accessCount++;
  // An unmapped address is charged as Bus::Memory.
  clock.now += AccessNs(r ? r->bus : Bus::Memory);
  if (tracing && !Repeats(TraceKind::MmioRead, address, width, value))
    TraceAccess(TraceKind::MmioRead, address, width, value, r ? r->device->Describe(address) : nullptr, t);
  if (accessObserver) accessObserver->Accessed(TraceKind::MmioRead, address, width, value);
  return value;
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  uint64_t t = clock.Now();
  value &= WidthMask(width);
  const MmioRange *r = MmioAt(address);
  accessCount++;
  clock.now += AccessNs(r ? r->bus : Bus::Memory);
  if (tracing && !Repeats(TraceKind::MmioWrite, address, width, value))
    TraceAccess(TraceKind::MmioWrite, address, width, value, r ? r->device->Describe(address) : nullptr, t);
  if (r)
    r->device->MmioWrite(address, width, value);
  else
    unmappedAccesses++;
  if (accessObserver) accessObserver->Accessed(TraceKind::MmioWrite, address, width, value);
}

std::vector<Machine::MmioWindow> Machine::MmioWindows() const {
  std::vector<MmioWindow> out;
  for (auto &r : mmio_) out.push_back({r.base, r.size});
  return out;
}

// Returns the entry's index for TraceResult or TraceReturn, or npos when tracing is off, which
// both of them ignore. The clock advances either way, so tracing does not alter the timing.
size_t Machine::TraceCall(const std::string &name, const std::vector<CallArg> &args) {
  uint64_t t = clock.Now();
  clock.now += cost::kServiceCallNs;
  if (!tracing) return std::string::npos;
  std::vector<uint64_t> values;
  uint32_t addresses = 0;
  for (size_t i = 0; i < args.size(); i++) {
    values.push_back(args[i].value);
    // One bit per argument: addresses in arguments 0 and 2 give 5. Arguments from the 33rd on are
    // recorded but cannot be marked.
    if (args[i].address && i < 32) addresses |= 1u << i;
  }
  trace.push_back({TraceKind::Call, 0, 0, 0, name, std::move(values), nullptr, traceOrigin});
  trace.back().addressArgs = addresses;
  trace.back().t = t;
  trace.back().tEnd = clock.now;
  return trace.size() - 1;
}

// Counted even with tracing off, and charges no time of its own.
void Machine::TraceTableRead(uint64_t address, unsigned width, uint64_t value) {
  tableReads++;
  uint64_t t = clock.Now();
  if (tracing && !Repeats(TraceKind::TableRead, address, width, value)) TraceAccess(TraceKind::TableRead, address, width, value, nullptr, t);
}

// Recorded as a call without arguments, so CountCalls and CallNames include it. It takes no time,
// hence the equal start and end.
void Machine::TraceInstruction(const std::string &name) {
  uint64_t t = clock.Now();
  if (!tracing) return;
  trace.push_back({TraceKind::Call, 0, 0, 0, name, {}, nullptr, traceOrigin});
  trace.back().t = trace.back().tEnd = t;
}

void Machine::TraceResult(size_t at, uint64_t result) {
  // The bounds test drops npos, and the kind test drops an index that does not name a call.
  if (at < trace.size() && trace[at].kind == TraceKind::Call) {
    trace[at].result = result;
    trace[at].tEnd = clock.Now();
  }
}

// For a call without a result to record: only its end time is set.
void Machine::TraceReturn(size_t at) {
  if (at < trace.size() && trace[at].kind == TraceKind::Call) trace[at].tEnd = clock.Now();
}

// Opens a code call over the entries that follow. Its range starts out empty and gets its end in
// EndCodeCall, so until then it covers no entry. The depth stored is the one before the increment.
size_t Machine::BeginCodeCall(uint64_t function, std::string name, std::string module) {
  uint64_t t = clock.Now();
  if (!tracing) return std::string::npos;
  foldBarrier_ = trace.size();
  trace.codeCalls.push_back({function, std::move(name), std::move(module), t, t, trace.size(), trace.size(), codeDepth_++});
  return trace.codeCalls.size() - 1;
}

void Machine::EndCodeCall(size_t at) {
  // Catches the npos of a call begun with tracing off, which did not raise codeDepth_ and so must
  // not lower it.
  if (at >= trace.codeCalls.size()) return;
  CodeCall &c = trace.codeCalls[at];
  c.tEnd = clock.Now();
  // The range is half open. The barrier keeps the caller's next access from folding into the
  // callee's last entry.
  c.end = foldBarrier_ = trace.size();
  codeDepth_--;
}

// A note stores no origin. As the last entry it also stops folding, so equal accesses before and
// after it stay apart.
void Machine::Note(const std::string &text, NoteKind kind) {
  uint64_t t = clock.Now();
  if (!tracing) return;
  trace.push_back({TraceKind::Note, 0, 0, 0, text, {}});
  trace.back().note = kind;
  trace.back().t = trace.back().tEnd = t;
}

// A folded entry appears once here, with its count; CountAccesses gives the number of accesses
// made.
std::vector<TraceEntry> Trace::Accesses() const {
  std::vector<TraceEntry> out;
  for (auto &e : *this)
    if (e.IsAccess()) out.push_back(e);
  return out;
}

std::vector<TraceEntry> Trace::Accesses(TraceKind kind, uint64_t first, uint64_t last) const {
  std::vector<TraceEntry> out;
  for (auto &e : *this)
    if (e.kind == kind && e.address >= first && e.address <= last) out.push_back(e);
  return out;
}

std::vector<TraceEntry> Trace::Writes(uint64_t first, uint64_t last) const {
  std::vector<TraceEntry> out;
  for (auto &e : *this)
    if (e.IsWrite() && e.address >= first && e.address <= last)
      out.push_back(e);
  return out;
}

// Adds up the counts: one entry folded from 3 reads and another single read give 4.
uint64_t Trace::Count(TraceKind kind, uint64_t address) const {
  uint64_t n = 0;
  for (auto &e : *this)
    if (e.kind == kind && e.address == address) n += e.count;
  return n;
}

uint64_t Trace::CountAccesses() const {
  uint64_t n = 0;
  for (auto &e : *this)
    if (e.IsAccess()) n += e.count;
  return n;
}

// Joins neighbouring equal accesses whichever instruction made them: runs of 2 and 3 from two
// instructions become one entry of 5. Entries that are not accesses break a run. The code calls
// are not carried over, as their ranges index the unfolded trace.
Trace Trace::FoldedAcrossOrigins() const {
  Trace out;
  for (const TraceEntry &e : *this) {
    if (e.IsAccess() && !out.empty() && out.back().IsAccess() && out.back().SameAccess(e)) {
      out.back().count += e.count;
      out.back().tEnd = e.tEnd;
      continue;
    }
    out.push_back(e);
    // The joined entry may stand for several instructions, so the origin is cleared on all of
    // them.
    out.back().origin = 0;
  }
  return out;
}

// Counts entries, not their count fields, because calls are appended without folding.
size_t Trace::CountCalls(const std::string &name) const {
  size_t n = 0;
  for (auto &e : *this)
    if (e.kind == TraceKind::Call && e.name == name) n++;
  return n;
}

std::vector<std::vector<uint64_t>> Trace::CallArgs(const std::string &name) const {
  std::vector<std::vector<uint64_t>> out;
  for (auto &e : *this)
    if (e.kind == TraceKind::Call && e.name == name) out.push_back(e.args);
  return out;
}

std::vector<std::string> Trace::CallNames() const {
  std::vector<std::string> out;
  for (auto &e : *this)
    if (e.kind == TraceKind::Call) out.push_back(e.name);
  return out;
}

// Gives each entry the index of its innermost code call, or -1 outside them all. If call 0 covers
// entries 0 to 9 and call 1 covers 3 to 5, entry 4 gets 1 and entry 7 gets 0.
std::vector<int> Trace::InnermostCodeCalls() const {
  std::vector<int> out(size(), -1);
  // Calls are in the order they began and nest, so a later one that covers
  // an entry lies inside an earlier one that covers it too.
  for (size_t c = 0; c < codeCalls.size(); c++)
    for (size_t i = codeCalls[c].first; i < codeCalls[c].end && i < size(); i++) out[i] = (int)c;
  return out;
}

// Collects what follows a step with this name up to the next step. Steps that share the name are
// joined in order, and the step entries themselves are left out. An unknown name gives no entries.
Trace Trace::Section(const std::string &note) const {
  Trace out;
  out.origins = origins;
  bool in = false;
  for (auto &e : *this) {
    if (e.IsStep()) {
      in = e.name == note;
      continue;
    }
    if (in) out.push_back(e);
  }
  return out;
}

}  // namespace sim
