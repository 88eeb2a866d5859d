// A debugger's hold on the emulated processors of one mode (the boot phase it
// debugs). Breakpoints are code hooks bound to one instruction's address,
// watchpoints memory hooks bound to the watched range and, for device
// registers and ports, the machine's own bus; a hook on every instruction
// exists only while a step or a watchpoint needs it, so that a guest without
// them runs at the block hook's speed. No guest memory is ever written to
// place a breakpoint: flash stays as it is.
//
// A stopped guest waits inside the hook that stopped it, at an instruction
// boundary: before a breakpoint's instruction, after a stepped instruction
// or a watched access, at the start of a block for an interrupt, at the end
// of a call into the guest. The debugger reads it through a path that
// changes nothing (device registers are peeked) and may change registers,
// memory and its points; when the engine's translated code no longer fits
// what it changed, the guest takes up the instruction again from the top
// (counted once, its processor-state work done once).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/emu/engine.h"
#include "sim/machine.h"

namespace emu {

class Cpu;
struct GuestImage;

enum class Access { Write = 1, Read = 2, Any = 3 };

struct DebugStop {
  enum class Kind {
    Interrupt,   // the debugger asked for it
    Breakpoint,  // before the instruction at a breakpoint
    Step,        // after one instruction, or at the end of a call into the guest
    Watch,       // after the instruction whose access reached a watched range
    Port,        // after the instruction whose access reached a watched port
    Fault,       // the guest cannot go on; the call ends with `what` when resumed
  };
  explicit DebugStop(Kind kind, uint64_t address = 0, Access access = Access::Any, unsigned width = 0,
                     uint64_t value = 0)
      : kind(kind), address(address), access(access), width(width), value(value) {}
  Kind kind;
  uint64_t address;  // the watched address reached, or the port
  Access access;     // what the access did (Write or Read)
  unsigned width;    // the access's
  uint64_t value;
  std::string what;  // a fault
};

enum class DebugResume { Continue, Step };

class Debugger {
 public:
  virtual ~Debugger() = default;
  // The one debugger of the process, if any: only processors of its mode,
  // made while it is set, are debugged.
  static inline Debugger *current = nullptr;
  virtual Mode mode() const = 0;

  virtual void Attached(Cpu &cpu) = 0;
  virtual void Loaded(Cpu &cpu, const GuestImage &image) = 0;
  virtual void Detached(Cpu &cpu) = 0;
  // The guest stopped; returns how it goes on.
  virtual DebugResume Stopped(Cpu &cpu, const DebugStop &why) = 0;
  // Asked now and then while a debugged guest runs: whether to stop it.
  virtual bool Interrupted() = 0;
  // Where an X64 image of `size` bytes (pages) shall lie in host memory, so
  // that its place is known before it is loaded; nullptr: anywhere. What it
  // hands out is given back with Release.
  virtual void *Place(const std::string & /*imageName*/, size_t /*size*/) { return nullptr; }
  virtual void Release(void *host, size_t size) = 0;
};

// The debugging side of one processor.
class CpuDebug : sim::Machine::AccessObserver {
 public:
  CpuDebug(Cpu &cpu, Debugger &debugger);
  ~CpuDebug() override;
  CpuDebug(const CpuDebug &) = delete;
  CpuDebug &operator=(const CpuDebug &) = delete;

  // Points; each returns "" when placed or removed, else why not.
  std::string InsertBreakpoint(uint64_t address);
  std::string RemoveBreakpoint(uint64_t address);
  std::string InsertWatch(uint64_t address, uint64_t length, Access access);
  std::string RemoveWatch(uint64_t address, uint64_t length, Access access);
  std::string WatchPort(uint16_t port, Access access);
  std::string UnwatchPort(uint16_t port);
  // Every point removed, no step: the guest runs on as without a debugger.
  void Clear();
  // How the guest goes on from a stop the debugger made itself (outside the
  // guest: an image loaded): a step ends at the next image instruction.
  void Resume(DebugResume how);
  Debugger &debugger() { return debugger_; }

  // A register by its name in the processor's mode ("eax" or "rax", "eip" or
  // "rip", "eflags", "cs", "st0", "fctrl", ...), `bytes` wide as the debugger
  // shows it; false for a name the mode does not have.
  bool ReadRegister(const std::string &name, uint8_t *out, unsigned bytes);
  bool WriteRegister(const std::string &name, const uint8_t *in, unsigned bytes);
  // Guest memory as the debugger sees it, changing nothing: device registers
  // peeked, flash as flash holds it, in X64 mode host memory at its own
  // address. Returns how many bytes from the start could be read.
  size_t Read(uint64_t address, uint8_t *out, size_t size);
  // A write: "" when done, else why not. A device register takes one aligned
  // access of its width, traced as the debugger's; flash takes none.
  std::string Write(uint64_t address, const uint8_t *data, size_t size);

  // From the processor's hooks. Each returns false when the guest takes the
  // instruction (or block) up again from the top: it has not run yet.
  bool AtBlock(uint64_t address);
  bool AtInstruction(uint64_t address);
  // The end of a call into the guest, at its return trap.
  void AtReturn();
  void AtFault(const std::string &what);
  void Loaded(const GuestImage &image);
  // Polled at the start of every block while this is set.
  bool interruptPending = false;

 private:
  friend struct DebugHooks;
  void Accessed(sim::TraceKind kind, uint64_t address, unsigned width, uint64_t value) override;
  void Hit(const DebugStop &stop);
  bool IsDevice(uint64_t address) const;
  // Asks the debugger; true when the guest goes on from where it is.
  bool StopAt(const DebugStop &stop, uint64_t address, bool atBlockStart);
  void UpdateInstructionHook();
  void InvalidateCode();
  void Invalidate(uint64_t first, uint64_t end);
  void UpdateObserver();

  Cpu &cpu_;
  Engine &engine_;
  Debugger &debugger_;
  std::map<uint64_t, size_t> breakpoints_;  // address -> Unicorn hook
  struct Watch {
    uint64_t first, last;
    Access access;
    size_t hook;
  };
  std::vector<Watch> watches_;
  std::map<uint16_t, Access> ports_;
  size_t instructionHook_ = 0;
  bool stepping_ = false;
  unsigned stepDepth_ = 0;
  // A watched access waits here for the end of its instruction.
  std::optional<DebugStop> pending_;
  // What the engine's translated code was made for no longer holds: the
  // guest restarts the instruction it stopped at.
  bool stale_ = false;
  // One execution of one instruction: the block it ran in and its address.
  struct Execution {
    uint64_t block = 0, address = ~0ull;
    bool goOn = true;
  };
  Execution handled_;  // decided already (several hooks share an instruction)
  Execution resumed_;  // where the guest took up again: no stop there
};

}  // namespace emu
