// Calls from the simulator into module code. A module built for the host is
// called directly; one that runs in an emulator is claimed by it, since its
// functions are guest addresses and not host functions.
#pragma once
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/machine.h"
#include "sim/table_watch.h"

namespace sim {

// Module code that could not run to its end (a guest that faulted or ran
// away); thrown by a runner's Call through the simulated cores.
struct ModuleCodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ModuleCodeRunner {
 public:
  virtual ~ModuleCodeRunner() = default;
  virtual bool Claims(uint64_t address) const = 0;
  // Runs the function with its arguments in the module's calling convention.
  virtual uint64_t Call(uint64_t address, const std::vector<uint64_t> &args) = 0;
  // True while the runner serves a call its module code made (a service the
  // module called), not one of the simulator's.
  virtual bool Serving() const { return false; }
  // Whether `size` bytes at address are memory the module code may read
  // (write: and write).
  virtual bool Reaches(uint64_t /*address*/, uint64_t /*size*/, bool /*write*/) const { return true; }
  // Whether an address it does not claim is no function of the simulator
  // either, so that a call there would jump into nothing.
  virtual bool Refuses(uint64_t /*address*/) const { return false; }
};

// What a service does before it reads or writes through a pointer module code
// handed it: memory the module may not use that way (an image's pointer into
// nothing, or into the core's own tables) ends the call as a ModuleCodeError
// naming the service and the argument, instead of the simulator touching it.
// A null pointer is the service's to refuse; the simulator's own calls are
// not checked.
inline void CheckModuleMemory(Machine &machine, const void *p, uint64_t size, bool write, const char *service,
                              const char *argument) {
  if (!p || !machine.moduleCode || size == 0 || !machine.moduleCode->Serving()) return;
  uint64_t a = (uint64_t)(uintptr_t)p;
  if (machine.moduleCode->Reaches(a, size, write)) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)a);
  throw ModuleCodeError(std::string(service) + ": " + argument + " " + buf + " (" + std::to_string(size) +
                        " bytes) is not memory the driver may " + (write ? "write" : "read"));
}

template <class T>
uint64_t ModuleArg(T value) {
  if constexpr (std::is_pointer_v<T>) return (uint64_t)(uintptr_t)value;
  else return (uint64_t)value;
}

template <class F, class... A>
auto CallModule(Machine &machine, F fn, A... args) -> decltype(fn(args...)) {
  using R = decltype(fn(args...));
  uint64_t address = (uint64_t)reinterpret_cast<uintptr_t>(fn);
  // A function pointer module code handed over (a notification function,
  // a protocol member) that points into nothing.
  if (machine.moduleCode && machine.moduleCode->Refuses(address)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)address);
    throw ModuleCodeError(std::string("a call of ") + buf + ", which is neither module code nor the simulator's");
  }
  CodeCallScope call(machine, address);
  if (machine.moduleCode && machine.moduleCode->Claims(address)) {
    uint64_t r = machine.moduleCode->Call(address, {ModuleArg(args)...});
    if constexpr (std::is_void_v<R>) return;
    else if constexpr (std::is_pointer_v<R>) return (R)(uintptr_t)r;
    else return (R)r;
  }
  // A host build: its reads of the cores' tables are watched while it runs.
  ModuleScope scope(machine);
  return fn(args...);
}

}  // namespace sim
