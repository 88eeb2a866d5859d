// Calls from the simulator into module code. A module built for the host is
// called directly; one that runs in an emulator is claimed by it, since its
// functions are guest addresses and not host functions.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "sim/machine.h"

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
};

template <class T>
uint64_t ModuleArg(T value) {
  if constexpr (std::is_pointer_v<T>) return (uint64_t)(uintptr_t)value;
  else return (uint64_t)value;
}

template <class F, class... A>
auto CallModule(Machine &machine, F fn, A... args) -> decltype(fn(args...)) {
  using R = decltype(fn(args...));
  uint64_t address = (uint64_t)reinterpret_cast<uintptr_t>(fn);
  CodeCallScope call(machine, address);
  if (machine.moduleCode && machine.moduleCode->Claims(address)) {
    uint64_t r = machine.moduleCode->Call(address, {ModuleArg(args)...});
    if constexpr (std::is_void_v<R>) return;
    else if constexpr (std::is_pointer_v<R>) return (R)(uintptr_t)r;
    else return (R)r;
  }
  return fn(args...);
}

}  // namespace sim
