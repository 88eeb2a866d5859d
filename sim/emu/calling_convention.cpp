/*
 * Moves arguments, results and return addresses between host and guest through the engine's
 * registers and the guest's stack. For a guest's call into the host, Caller and Arg must read
 * while the stack pointer is still as the call left it; Return then pops the address and resumes
 * the guest. For a host's call into the guest, Enter builds the frame and Result reads the answer
 * after the guest has come back.
 */
#include "sim/emu/calling_convention.h"

#include <unicorn/unicorn.h>

namespace emu {

namespace {

class Ia32Convention : public CallingConvention {
 public:
  using CallingConvention::CallingConvention;
  unsigned wordSize() const override { return 4; }

  uint64_t Arg(unsigned index) override {
    // ESP points at the return address, so argument 0 lies at ESP + 4 and argument 2 at ESP + 12.
    return memory_.Read32((uint32_t)engine_.Reg(UC_X86_REG_ESP) + 4 + 4 * index);
  }
  void Return(const Frame &caller, uint64_t result) override {
    engine_.SetReg(UC_X86_REG_EAX, (uint32_t)result);
    // Only the return address is popped: under cdecl the caller removes its own arguments.
    engine_.SetReg(UC_X86_REG_ESP, (uint32_t)(caller.sp + 4));
    engine_.SetReg(UC_X86_REG_EIP, (uint32_t)caller.ret);
  }
  uint64_t CallHost(uint64_t) override {
    // Host code is never mapped into a 32-bit guest.
    throw GuestError("emulator: a call into host code from a 32-bit guest");
  }
  void Enter(uint64_t sp, const std::vector<uint64_t> &args, uint64_t returnAddress) override {
    // Two arguments with sp 0x1000 go to 0xFF8 and 0xFFC, the return address to 0xFF4, where ESP
    // ends.
    sp -= 4 * args.size();
    for (size_t i = 0; i < args.size(); i++) memory_.Write32(sp + 4 * i, (uint32_t)args[i]);
    sp -= 4;
    memory_.Write32(sp, (uint32_t)returnAddress);
    engine_.SetReg(UC_X86_REG_ESP, sp);
  }
  uint64_t Result() override { return engine_.Reg(UC_X86_REG_EAX) & 0xFFFFFFFFu; }
};

class X64Convention : public CallingConvention {
 public:
  using CallingConvention::CallingConvention;
  unsigned wordSize() const override { return 8; }

  uint64_t Arg(unsigned index) override {
    if (index < 4) return engine_.Reg(kArgRegs[index]);
    uint64_t v = 0;
    // A host function is called with ten arguments whatever it takes: a slot
    // past the guest's stack stands for one the callee does not read.
    if (!memory_.TryRead(engine_.Reg(UC_X86_REG_RSP) + 0x28 + 8 * (index - 4), &v, 8)) return 0;
    return v;
  }
  void Return(const Frame &caller, uint64_t result) override {
    engine_.SetReg(UC_X86_REG_RAX, result);
    engine_.SetReg(UC_X86_REG_RSP, caller.sp + 8);
    engine_.SetReg(UC_X86_REG_RIP, caller.ret);
  }
  uint64_t CallHost(uint64_t address) override {
    using HostFn = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                       uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    uint64_t a[10];
    for (unsigned i = 0; i < 10; i++) a[i] = Arg(i);
    auto fn = reinterpret_cast<HostFn>(address);
    // Surplus arguments do no harm, since in this convention the caller cleans up the stack.
    return fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
  }
  void Enter(uint64_t sp, const std::vector<uint64_t> &args, uint64_t returnAddress) override {
    size_t onStack = args.size() > 4 ? args.size() - 4 : 0;
    // Rounding keeps the 16-byte alignment: five arguments from sp 0x1000 put the fifth at 0xFF0
    // and the return address at 0xFC8, so the callee finds it at RSP + 0x28.
    sp -= (onStack * 8 + 15) & ~15ull;
    sp -= 0x20;  // home space
    for (size_t i = 0; i < onStack; i++) memory_.Write(sp + 0x20 + 8 * i, &args[4 + i], 8);
    for (size_t i = 0; i < 4; i++) engine_.SetReg(kArgRegs[i], i < args.size() ? args[i] : 0);
    sp -= 8;
    memory_.Write(sp, &returnAddress, 8);
    engine_.SetReg(UC_X86_REG_RSP, sp);
  }
  uint64_t Result() override { return engine_.Reg(UC_X86_REG_RAX); }

 private:
  static constexpr int kArgRegs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
};

}  // namespace

std::unique_ptr<CallingConvention> CallingConvention::For(Engine &engine, GuestMemory &memory) {
  if (engine.x64()) return std::unique_ptr<CallingConvention>(new X64Convention(engine, memory));
  return std::unique_ptr<CallingConvention>(new Ia32Convention(engine, memory));
}

CallingConvention::Frame CallingConvention::Caller() {
  // ret starts at 0 because a 32-bit guest's read fills only its low half.
  Frame f{engine_.Sp(), 0};
  memory_.Read(f.sp, &f.ret, wordSize());
  return f;
}

}  // namespace emu
