// The DXE drivers' images on the simulated board: each loaded at a base of
// its own in one 64-bit emulated processor, host memory seen by the guest at
// its own address, so that the simulated DXE core's tables, pool and
// protocols are read as they are and its service functions are called
// directly. The simulated cores reach the drivers' code (entry points,
// notification functions, protocol members) through the machine's module
// code runner, which this claims for addresses inside its images.
#pragma once
#include <string>

#include "sim/dxe_core.h"
#include "sim/emu/cpu.h"
#include "sim/module_call.h"

namespace emu {

class DxeImages : public sim::ModuleCodeRunner {
 public:
  explicit DxeImages(sim::Machine &machine);
  ~DxeImages() override;
  DxeImages(const DxeImages &) = delete;
  DxeImages &operator=(const DxeImages &) = delete;

  // Throws LoadError for an image that cannot run in a DXE slot.
  const GuestImage &Load(const std::string &path);
  // The image's entry point as the DXE core starts it.
  sim::DxeCore::ImageEntry Entry(const GuestImage &image) const;

  bool Claims(uint64_t address) const override;
  uint64_t Call(uint64_t address, const std::vector<uint64_t> &args) override;

  Cpu &cpu() { return cpu_; }
  const Cpu &cpu() const { return cpu_; }
  // Fast reset between runs (fuzzing): Checkpoint, once the images are
  // loaded, keeps their writable data as loaded; Rewind restores it and the
  // processor and claims the module code of a machine rebuilt in the same
  // storage as the first.
  void Checkpoint();
  void Rewind();
  // Fills the guest stack, where the next call's locals will lie, with `byte`.
  void FillStack(uint8_t byte);

 private:
  sim::Machine &machine_;
  Cpu cpu_;
  uint8_t *stack_ = nullptr;
  sim::ModuleCodeRunner *previous_;
};

}  // namespace emu
