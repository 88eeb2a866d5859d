// The Unicorn engine of one emulated processor: its registers, its hooks and
// how a run ends. No exception ever unwinds through Unicorn's C frames: every
// hook does its work under Guard, which keeps the first exception of the run,
// stops the engine and returns to Unicorn; Run throws it once the engine has
// returned.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

struct uc_struct;

namespace emu {

enum class Mode { Ia32, X64 };

class Engine {
 public:
  explicit Engine(Mode mode);
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  Mode mode() const { return mode_; }
  bool x64() const { return mode_ == Mode::X64; }
  uc_struct *uc() const { return uc_; }

  // Throws GuestError "emulator: WHAT: Unicorn's reason" unless err is UC_ERR_OK.
  void Check(int err, const char *what) const;
  uint64_t Reg(int id) const;
  void SetReg(int id, uint64_t value);
  uint64_t Pc() const;
  uint64_t Sp() const;

  // Adds a hook of `type` over guest addresses first to last (first > last:
  // everywhere); `a` and `b` are the instruction or opcode arguments some
  // types take (the others ignore them). The callback does its work under Guard.
  void Hook(int type, void *callback, void *user, uint64_t first, uint64_t last, const char *what,
            int a = 0, int b = 0);

  // Runs a hook's work: whatever it throws stops the engine, is kept for Run
  // (the first error of a run wins) and `failed` goes back to Unicorn.
  template <class R, class F>
  R Guard(R failed, F &&work) noexcept {
    try {
      return work();
    } catch (...) {
      Stop(std::current_exception());
    }
    return failed;
  }
  template <class F>
  void Guard(F &&work) noexcept {
    try {
      work();
    } catch (...) {
      Stop(std::current_exception());
    }
  }
  // Stops the engine with an error for Run to throw; the first one is kept.
  void Stop(std::exception_ptr error) noexcept;
  void Stop(const std::string &error) noexcept;
  bool Stopping() const { return error_ != nullptr; }

  // Why a hook refused an access or an instruction (Unicorn then stops with
  // an error of its own, which says less).
  void Refuse(const std::string &why) { refused_ = why; }
  const std::string &refused() const { return refused_; }

  // Runs the guest from `begin` until it reaches `until`; returns Unicorn's
  // error (UC_ERR_OK: stopped or arrived). What a hook kept is thrown first.
  int Run(uint64_t begin, uint64_t until);
  // Forgets a kept error and refusal (a rewind).
  void Forget();

 private:
  Mode mode_;
  uc_struct *uc_ = nullptr;
  std::exception_ptr error_;
  std::string refused_;
};

}  // namespace emu
