// The DXE drivers' images on the simulated board: each loaded at a fixed base
// of its own in one 64-bit emulated processor, which sees the cores' memory
// (sim/core_memory.h) at the addresses the simulated DXE core and producers
// use, block by block as they handed it out, its stack there too, and
// nothing else of the host: a table slot holding one of the simulator's
// functions reads as a stub that calls it. The simulated cores reach the
// drivers' code (entry points, notification functions, protocol members)
// through the machine's module code runner, which this claims for addresses
// inside its images; a pointer the guest hands a service is checked against
// what the guest may use (Reaches).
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
  bool Serving() const override { return cpu_.ServingGuest(); }
  bool Reaches(uint64_t address, uint64_t size, bool write) const override;
  bool Refuses(uint64_t address) const override;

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
  sim::CoreBlock stack_;  // outlives the processor that maps it
  Cpu cpu_;
  sim::ModuleCodeRunner *previous_;
};

}  // namespace emu
