// How a call crosses between the simulator and the guest, one object per
// mode: where the arguments lie, where the result goes, how the return
// address is pushed and popped. IA32: EFIAPI is cdecl, every argument a
// 32-bit word on the stack, the result in EAX. X64: the Microsoft
// convention, RCX, RDX, R8, R9, then the stack above 32 bytes of home space,
// the result in RAX.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/emu/engine.h"
#include "sim/emu/guest_memory.h"

namespace emu {

class CallingConvention {
 public:
  static std::unique_ptr<CallingConvention> For(Engine &engine, GuestMemory &memory);
  virtual ~CallingConvention() = default;

  // Bytes of a stack slot and of a return address.
  virtual unsigned wordSize() const = 0;

  // Argument `index` of the call the guest is making into the host now.
  virtual uint64_t Arg(unsigned index) = 0;
  // The guest's call into the host: its stack pointer and return address.
  struct Frame {
    uint64_t sp, ret;
  };
  Frame Caller();
  // Ends that call: the result in the result register, the return address
  // popped, the guest going on there.
  virtual void Return(const Frame &caller, uint64_t result) = 0;
  // Runs the host function at `address` with the guest's arguments.
  virtual uint64_t CallHost(uint64_t address) = 0;

  // Lays out a call from the host into the guest below `sp` (16-byte
  // aligned): the arguments, then `returnAddress`, the stack pointer set.
  virtual void Enter(uint64_t sp, const std::vector<uint64_t> &args, uint64_t returnAddress) = 0;
  // What the guest function returned.
  virtual uint64_t Result() = 0;

 protected:
  CallingConvention(Engine &engine, GuestMemory &memory) : engine_(engine), memory_(memory) {}
  Engine &engine_;
  GuestMemory &memory_;
};

}  // namespace emu
