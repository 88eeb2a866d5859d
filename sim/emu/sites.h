// The instructions the host seam stands for: CLI, STI, PUSHF and SIDT change
// or read the machine's processor state, so every place in an image's code
// where one could start is found when the image is loaded, and the simulator
// sees the instruction before it runs. A place that is in fact inside another
// instruction never fires.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/emu/engine.h"
#include "sim/emu/guest_image.h"
#include "sim/machine.h"

namespace emu {

enum class Site : uint8_t { None, Cli, Sti, Pushf, Sidt };

// The site an instruction starting at `p` (`avail` bytes readable) is, if any.
// An instruction is at most 15 bytes long, its prefixes included: a longer
// one faults before it runs, so it is no site.
Site SiteAt(const uint8_t *p, size_t avail, bool x64);

class Sites {
 public:
  Sites(Engine &engine, sim::Machine &machine) : engine_(engine), machine_(machine) {}
  Sites(const Sites &) = delete;
  Sites &operator=(const Sites &) = delete;

  // Finds the sites in the image's executable sections, in one pass over
  // them, and hooks them with at most kMaxHooksPerImage code hooks.
  void Hook(const GuestImage &image);
  // A debugger's look before each site's work: whatever order Unicorn calls
  // the hooks of one instruction in, it stops there first. False: the
  // instruction is taken up again from the top, its work done then.
  std::function<bool(uint64_t)> beforeRun;
  // Gives the guest's EFLAGS.IF the machine's interrupt flag.
  void SyncInterruptFlag();

  // Unicorn looks through every code hook for each instruction it translates
  // and for each hooked one it runs, so an image's sites share a few hooks:
  // sites close together are hooked as one range, whose hook looks the
  // instruction up and lets every other one pass.
  static constexpr size_t kMaxHooksPerImage = 64;
  size_t hooks() const { return hooks_; }  // code hooks placed, in all

 private:
  friend struct SiteHooks;
  // The sites of one image, by offset from `first` (its first site).
  struct Table {
    Sites *sites;
    uint64_t first;
    std::vector<Site> kinds;
  };
  void Run(uint64_t address, Site kind);

  Engine &engine_;
  sim::Machine &machine_;
  std::deque<Table> tables_;  // the hooks point into them
  size_t hooks_ = 0;
};

}  // namespace emu
