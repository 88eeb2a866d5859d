/*
 * Wraps one Unicorn x86 instance and turns its error codes into exceptions. A hook that fails
 * leaves its exception in error_ through Stop, which also asks Unicorn to halt; Run picks it up
 * once uc_emu_start has returned.
 */
#include "sim/emu/engine.h"

#include <unicorn/unicorn.h>

#include "sim/emu/guest_image.h"

namespace emu {

Engine::Engine(Mode mode) : mode_(mode) {
  Check(uc_open(UC_ARCH_X86, mode == Mode::X64 ? UC_MODE_64 : UC_MODE_32, &uc_), "uc_open");
}

Engine::~Engine() {
  if (uc_) uc_close(uc_);
}

void Engine::Check(int err, const char *what) const {
  if (err != UC_ERR_OK)
    throw GuestError(std::string("emulator: ") + what + ": " + uc_strerror((uc_err)err));
}

uint64_t Engine::Reg(int id) const {
  // A 32-bit register fills only the low half, so the upper half has to be zero beforehand.
  uint64_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Engine::SetReg(int id, uint64_t value) { uc_reg_write(uc_, id, &value); }

uint64_t Engine::Pc() const { return Reg(x64() ? UC_X86_REG_RIP : UC_X86_REG_EIP); }

uint64_t Engine::Sp() const { return Reg(x64() ? UC_X86_REG_RSP : UC_X86_REG_ESP); }

void Engine::Hook(int type, void *callback, void *user, uint64_t first, uint64_t last, const char *what,
                  int a, int b) {
  uc_hook h;
  Check(uc_hook_add(uc_, &h, type, callback, user, first, last, a, b), what);
}

void Engine::Stop(std::exception_ptr error) noexcept {
  if (!error_) error_ = error;
  uc_emu_stop(uc_);
}

void Engine::Stop(const std::string &error) noexcept {
  if (!error_) {
    // Building the error allocates and may throw itself; in a noexcept function that would end the
    // process, so that exception is kept instead.
    try {
      error_ = std::make_exception_ptr(GuestError(error));
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  uc_emu_stop(uc_);
}

int Engine::Run(uint64_t begin, uint64_t until) {
  refused_.clear();
  uc_err err = uc_emu_start(uc_, begin, until, 0, 0);
  if (error_) {
    // Cleared before the throw, or the next Run would throw it again.
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
  return err;
}

void Engine::Forget() {
  error_ = nullptr;
  refused_.clear();
}

}  // namespace emu
