// The simulated machine: an I/O and memory bus that routes every access to a
// device model, the processor state the seam exposes, a trace of every access
// and firmware call, and fault injection for firmware services.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/clock.h"
#include "sim/origin.h"
#include "sim/registers.h"
#include "sim/table_watch.h"

namespace sim {

class ModuleCodeRunner;

// TableRead: module code read a table a core handed it (the system table, the
// configuration table, a HOB list), not a device.
enum class TraceKind { IoRead, IoWrite, MmioRead, MmioWrite, Call, Note, TableRead };
// What a note marks: a step of a boot phase (its text names it), or a write
// into an image executing in place that flash dropped.
enum class NoteKind { Step, FlashWriteDropped };

// An argument of a traced call: a number, or an address (a pointer), which a
// trace shows by the core memory region it lies in (sim/core_memory.h).
struct CallArg {
  template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  CallArg(T v) : value((uint64_t)v) {}
  template <class T>
  CallArg(T *p) : value((uint64_t) reinterpret_cast<uintptr_t>(p)), address(true) {}
  CallArg(std::nullptr_t) : address(true) {}
  uint64_t value = 0;
  bool address = false;
};

struct TraceEntry {
  TraceKind kind;
  uint64_t address = 0;  // port or memory address; unused for calls
  unsigned width = 0;    // bytes
  uint64_t value = 0;    // value read or written
  std::string name;      // service name for calls, text for notes
  std::vector<uint64_t> args;
  // The register an access reached, where its device describes it.
  std::shared_ptr<const RegisterRef> reg;
  // Where in guest code the access or call came from (0: host code); see Machine::traceOrigin.
  uint64_t origin = 0;
  // Consecutive identical accesses (kind, width, address, value and origin)
  // are kept as one entry: a wait of millions of polls stays one line.
  uint64_t count = 1;
  // What a service call returned to its caller (its status, or the value of a
  // PCD read); empty for accesses, notes and calls that return nothing.
  std::optional<uint64_t> result;
  NoteKind note = NoteKind::Step;  // for notes
  // Virtual time (sim/clock.h): when the entry's first access or the call
  // began, and when its last access ended or the call returned; a note's time
  // in both.
  uint64_t t = 0, tEnd = 0;
  // Bit i set: args[i] is an address.
  uint32_t addressArgs = 0;
  bool ArgIsAddress(size_t i) const { return i < 32 && (addressArgs >> i & 1); }
  // One line; an access to a described register ends with its name and
  // fields, a repeated one with "xCOUNT"; an address argument in core memory
  // is shown by its region ("pool+0x40").
  std::string ToString() const;
  // A device access (port or memory-mapped register); a table read is none.
  bool IsAccess() const {
    return kind == TraceKind::IoRead || kind == TraceKind::IoWrite || kind == TraceKind::MmioRead ||
           kind == TraceKind::MmioWrite;
  }
  bool IsTableRead() const { return kind == TraceKind::TableRead; }
  bool IsRead() const { return kind == TraceKind::IoRead || kind == TraceKind::MmioRead; }
  bool IsWrite() const { return kind == TraceKind::IoWrite || kind == TraceKind::MmioWrite; }
  bool IsStep() const { return kind == TraceKind::Note && note == NoteKind::Step; }
  // Same access as another one, apart from where it came from and how often.
  bool SameAccess(const TraceEntry &o) const {
    return kind == o.kind && address == o.address && width == o.width && value == o.value;
  }
};

// A call the simulator made into module code: an entry point, a
// notification function, a PPI or protocol function. The trace entries made
// while it ran are [first, end), nested calls' entries included.
struct CodeCall {
  uint64_t function = 0;     // its address
  std::string name, module;  // "" until whoever knows the module's code names it
  uint64_t t = 0, tEnd = 0;  // virtual time it began and returned
  size_t first = 0, end = 0;
  unsigned depth = 0;  // calls into module code already under way when it began
};

// A machine's record of accesses, calls and notes, in order, with the
// questions tests and reports ask of it.
class Trace : public std::vector<TraceEntry> {
 public:
  Trace() = default;
  Trace(std::vector<TraceEntry> entries) : std::vector<TraceEntry>(std::move(entries)) {}

  // The calls into module code, in the order they began.
  std::vector<CodeCall> codeCalls;
  // Virtual time the phase the trace records began and ended.
  uint64_t tBegin = 0, tEnd = 0;
  // For each entry, the innermost call into module code it was made under
  // (an index into codeCalls), or -1 for none.
  std::vector<int> InnermostCodeCalls() const;

  // Where in module code the entries came from, by their origin address:
  // filled after a phase by what loaded the modules (an image's loader knows
  // its maps); empty for host builds, whose entries have origin 0.
  std::map<uint64_t, Origin> origins;
  const Origin *OriginOf(const TraceEntry &e) const {
    auto it = e.origin ? origins.find(e.origin) : origins.end();
    return it == origins.end() ? nullptr : &it->second;
  }

  // Port and memory accesses, no calls or notes. Entries are as recorded:
  // a repeated access is one entry with its count.
  std::vector<TraceEntry> Accesses() const;
  // Accesses of one kind to addresses first to last, both included.
  std::vector<TraceEntry> Accesses(TraceKind kind, uint64_t first, uint64_t last) const;
  // Port and memory writes to addresses first to last.
  std::vector<TraceEntry> Writes(uint64_t first = 0, uint64_t last = UINT64_MAX) const;
  // Accesses counted one by one, repeats included.
  uint64_t Count(TraceKind kind, uint64_t address) const;
  uint64_t CountAccesses() const;
  // The trace with runs of the same access from different places folded into
  // one entry (origin 0): how a host build, which has no origins, records it.
  Trace FoldedAcrossOrigins() const;
  size_t CountCalls(const std::string &name) const;
  // The arguments of each call of a service, in order.
  std::vector<std::vector<uint64_t>> CallArgs(const std::string &name) const;
  std::vector<std::string> CallNames() const;
  // The entries after a note up to the next note.
  Trace Section(const std::string &note) const;
  // Position of the first entry that pred accepts, or size().
  template <class Pred>
  size_t FirstIndex(Pred pred) const {
    for (size_t i = 0; i < size(); i++)
      if (pred((*this)[i])) return i;
    return size();
  }
};

// Every device answers a peek as well as a read: what a read of that width
// would return now, with no effect on the device (no busy count spent, no
// timer advanced, no misuse counted). A debugger looks through it.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t port, unsigned width) = 0;
  virtual uint32_t IoPeek(uint16_t port, unsigned width) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  virtual std::shared_ptr<const RegisterRef> Describe(uint16_t /*port*/) { return nullptr; }
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // address is the absolute bus address
  virtual uint64_t MmioRead(uint64_t address, unsigned width) = 0;
  virtual uint64_t MmioPeek(uint64_t address, unsigned width) = 0;
  virtual void MmioWrite(uint64_t address, unsigned width, uint64_t value) = 0;
  virtual std::shared_ptr<const RegisterRef> Describe(uint64_t /*address*/) { return nullptr; }
};

// What an armed warning does to a call of a service. An armed error always
// replaces the call: the call does nothing and its caller gets the error.
// Each service is declared with its rule in sim/service.h, and Serve there
// applies it.
enum class WarningRule {
  // The call does its work; the warning replaces whatever status it returns.
  AfterTheCall,
  // The warning replaces the call as an error does.
  InsteadOfTheCall,
  // The call does its work; the warning replaces the status of a call that
  // has done it, not of one that refuses its arguments (ServiceCall::Done).
  WhenDone,
};

// A simulated service that faults can be armed for: its name, as a test arms
// it, and what a warning armed on it does.
struct Service {
  const char *name;
  WarningRule warning;
};

// Makes the n-th call (1-based) of a named service return an armed status,
// as the service's rule says (WarningRule). The names are those of the
// services sim/service.h declares: arming any other name throws
// std::invalid_argument, so that a misspelt name fails the test instead of
// injecting nothing. A name two cores share (AllocatePool, GetVariable) arms
// the service of whichever core the machine runs.
class FaultInjector {
 public:
  void Arm(const std::string &service, unsigned nth, uint64_t status);
  void ArmAlways(const std::string &service, uint64_t status);
  static bool IsKnownService(const std::string &service);
  void Clear();
  // Counts the call; returns the injected status, if any. Called by Serve.
  std::optional<uint64_t> Check(const Service &service);
  unsigned Calls(const std::string &service) const;
  const std::map<std::string, unsigned> &AllCalls() const { return calls_; }

 private:
  struct Rule {
    unsigned nth;  // 0 = every call
    uint64_t status;
  };
  std::multimap<std::string, Rule> rules_;
  std::map<std::string, unsigned> calls_;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine the simulated seam forwards to: the most recently constructed
  // one that is still alive.
  static Machine &Current();
  static bool HasCurrent();

  // Devices are owned by the machine.
  template <class T, class... Args>
  T &Add(Args &&...args) {
    auto dev = std::make_unique<T>(std::forward<Args>(args)...);
    T &ref = *dev;
    owned_.push_back(std::unique_ptr<void, void (*)(void *)>(
        dev.release(), [](void *p) { delete static_cast<T *>(p); }));
    return ref;
  }
  void MapIo(uint16_t first, uint16_t last, IoDevice *device);
  // A memory-mapped range on the memory bus, or (bus Config) the PCI
  // configuration window; the bus sets an access's latency.
  void MapMmio(uint64_t base, uint64_t size, MmioDevice *device, Bus bus = Bus::Memory);

  // Seam entry points; each traces the access.
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);

  // The register at a port or memory address, as its device describes it, or nullptr.
  std::shared_ptr<const RegisterRef> Describe(TraceKind kind, uint64_t address);

  // A debugger's look at a register (IoRead or MmioRead): the value a read
  // would give, not traced, not counted, the device untouched; all ones where
  // nothing answers.
  uint64_t Peek(TraceKind kind, uint64_t address, unsigned width);
  // A debugger's write (IoWrite or MmioWrite): it reaches the device as the
  // module's would, traced with kDebuggerOrigin.
  void DebuggerWrite(TraceKind kind, uint64_t address, unsigned width, uint64_t value);
  bool HasDevice(TraceKind kind, uint64_t address) const;

  // Sees every port and memory-mapped access after the device has answered
  // (a debugger's watchpoints); none by default.
  struct AccessObserver {
    virtual ~AccessObserver() = default;
    virtual void Accessed(TraceKind kind, uint64_t address, unsigned width, uint64_t value) = 0;
  };
  AccessObserver *accessObserver = nullptr;

  // Processor state.
  bool interruptsEnabled = true;
  uintptr_t idtBase = 0;
  uint16_t idtLimit = 0;
  uint64_t pauseCount = 0;
  uint64_t flagsReads = 0;
  uint64_t interruptFlagChanges = 0;

  // Virtual time: every access, call and instruction is charged to it,
  // traced or not.
  Clock clock;

  // Trace.
  bool tracing = true;
  Trace trace;
  // Set by an emulator back-end to the guest instruction (or call site) running
  // now; every access and call traced takes it. 0 while host code runs,
  // kDebuggerOrigin for what a debugger does.
  uint64_t traceOrigin = 0;
  static constexpr uint64_t kDebuggerOrigin = ~0ull;
  // Accesses made in all, repeats included, traced or not.
  uint64_t accessCount = 0;
  // A firmware service call, charged at its cost. Returns the call's place
  // in the trace, for TraceResult or TraceReturn (npos: not traced).
  size_t TraceCall(const std::string &name, const std::vector<CallArg> &args = {});
  // A processor instruction traced as a call (CLI, STI, PUSHF, SIDT): no cost
  // beyond the instruction's own.
  void TraceInstruction(const std::string &name);
  // The call at `at` returned now, with or without a result.
  void TraceResult(size_t at, uint64_t result);
  void TraceReturn(size_t at);
  // Module code read `width` bytes of a core's table at address (see
  // CoreMemory: blocks marked traced); recorded like an access, repeats
  // folded, at no cost of its own (memory, not a device).
  void TraceTableRead(uint64_t address, unsigned width, uint64_t value);
  uint64_t tableReads = 0;   // in all, repeats included, traced or not
  uint64_t tableWrites = 0;  // a host build's writes into those tables (an image's are refused)
  // The simulator calls into module code at `function`, and that call
  // returns; returns its place in trace.codeCalls (npos: not traced). An
  // access does not fold into a run across the start or the end of one.
  size_t BeginCodeCall(uint64_t function, std::string name = {}, std::string module = {});
  void EndCodeCall(size_t at);
  // Traces the call, runs body and records what it returns.
  template <class Body>
  auto TracedCall(const std::string &name, const std::vector<CallArg> &args, Body &&body);
  void Note(const std::string &text, NoteKind kind = NoteKind::Step);
  std::vector<TraceEntry> Accesses() const { return trace.Accesses(); }
  size_t CountCalls(const std::string &name) const { return trace.CountCalls(name); }

  FaultInjector faults;

  // Unmapped reads return all ones; count them so tests can see stray accesses.
  uint64_t unmappedAccesses = 0;

  // Runs module code that is not host code (see sim/module_call.h); null when
  // every module is a host build.
  ModuleCodeRunner *moduleCode = nullptr;

  // Memory-mapped device ranges, for a back-end that routes guest accesses here.
  struct MmioWindow {
    uint64_t base, size;
  };
  std::vector<MmioWindow> MmioWindows() const;

 private:
  struct IoRange {
    uint16_t first, last;
    IoDevice *device;
  };
  struct MmioRange {
    uint64_t base, size;
    MmioDevice *device;
    Bus bus;
  };
  IoDevice *IoAt(uint16_t port) const;
  const MmioRange *MmioAt(uint64_t address) const;
  // Counts a repeat of the last traced access into it; false if this access differs.
  bool Repeats(TraceKind kind, uint64_t address, unsigned width, uint64_t value);
  // A traced access's entry, from t to now.
  void TraceAccess(TraceKind kind, uint64_t address, unsigned width, uint64_t value,
                   std::shared_ptr<const RegisterRef> reg, uint64_t t);
  std::vector<IoRange> io_;
  std::vector<MmioRange> mmio_;
  std::vector<std::unique_ptr<void, void (*)(void *)>> owned_;
  Machine *previous_;
  unsigned codeDepth_ = 0;
  size_t foldBarrier_ = 0;  // trace size at which runs last stopped folding
};

// Ends the traced call at `at` (Machine::TraceCall) when the scope ends,
// however it ends: a call that module code under it could not finish still
// spans what ran.
class ReturnScope {
 public:
  ReturnScope(Machine &machine, size_t at) : machine_(machine), at_(at) {}
  ~ReturnScope() { machine_.TraceReturn(at_); }
  ReturnScope(const ReturnScope &) = delete;
  ReturnScope &operator=(const ReturnScope &) = delete;

 private:
  Machine &machine_;
  size_t at_;
};

template <class Body>
auto Machine::TracedCall(const std::string &name, const std::vector<CallArg> &args, Body &&body) {
  SimulatorScope simulator;
  size_t at = TraceCall(name, args);
  ReturnScope returned(*this, at);
  auto result = body();
  TraceResult(at, (uint64_t)result);
  return result;
}

// A call into module code, from its start to the end of the scope.
class CodeCallScope {
 public:
  CodeCallScope(Machine &machine, uint64_t function, std::string name = {}, std::string module = {})
      : machine_(machine), at_(machine.BeginCodeCall(function, std::move(name), std::move(module))) {}
  ~CodeCallScope() { machine_.EndCodeCall(at_); }
  CodeCallScope(const CodeCallScope &) = delete;
  CodeCallScope &operator=(const CodeCallScope &) = delete;

 private:
  Machine &machine_;
  size_t at_;
};

// Width mask helper.
constexpr uint64_t WidthMask(unsigned width) {
  return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1);
}

}  // namespace sim
