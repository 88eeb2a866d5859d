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
#include <vector>

namespace sim {

class ModuleCodeRunner;

enum class TraceKind { IoRead, IoWrite, MmioRead, MmioWrite, Call, Note };

struct TraceEntry {
  TraceKind kind;
  uint64_t address = 0;  // port or memory address; unused for calls
  unsigned width = 0;    // bytes
  uint64_t value = 0;    // value read or written
  std::string name;      // service name for calls, text for notes
  std::vector<uint64_t> args;
  // Where in guest code the access or call came from (0: host code); see Machine::traceOrigin.
  uint64_t origin = 0;
  std::string ToString() const;
};

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t port, unsigned width) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // address is the absolute bus address
  virtual uint64_t MmioRead(uint64_t address, unsigned width) = 0;
  virtual void MmioWrite(uint64_t address, unsigned width, uint64_t value) = 0;
};

// Makes the n-th call (1-based) of a named service fail. An error status
// replaces the call; a warning status lets the call do its work and then
// replaces its status.
class FaultInjector {
 public:
  void Arm(const std::string &service, unsigned nth, uint64_t status);
  void ArmAlways(const std::string &service, uint64_t status);
  void Clear();
  // Counts the call; returns the injected status, if any.
  std::optional<uint64_t> Check(const std::string &service);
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
  void MapMmio(uint64_t base, uint64_t size, MmioDevice *device);

  // Seam entry points; each traces the access.
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);

  // Processor state.
  bool interruptsEnabled = true;
  uintptr_t idtBase = 0;
  uint16_t idtLimit = 0;
  uint64_t pauseCount = 0;
  uint64_t flagsReads = 0;
  uint64_t interruptFlagChanges = 0;

  // Trace.
  bool tracing = true;
  std::vector<TraceEntry> trace;
  // Set by an emulator back-end to the guest instruction (or call site) running
  // now; every access and call traced takes it. 0 while host code runs.
  uint64_t traceOrigin = 0;
  void TraceCall(const std::string &name, std::vector<uint64_t> args = {});
  void Note(const std::string &text);
  // Accesses only (no calls or notes), optionally restricted to an address range.
  std::vector<TraceEntry> Accesses() const;
  size_t CountCalls(const std::string &name) const;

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
  };
  std::vector<IoRange> io_;
  std::vector<MmioRange> mmio_;
  std::vector<std::unique_ptr<void, void (*)(void *)>> owned_;
  Machine *previous_;
};

// Width mask helper.
constexpr uint64_t WidthMask(unsigned width) {
  return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1);
}

}  // namespace sim
