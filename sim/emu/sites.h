// The instructions the host seam stands for: CLI, STI, PUSHF and SIDT change
// or read the machine's processor state, so each place in an image's code
// where one could start gets a code hook when the image is loaded, and the
// simulator sees the instruction before it runs. A place that is in fact
// inside another instruction never fires.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/emu/engine.h"
#include "sim/emu/guest_image.h"
#include "sim/machine.h"

namespace emu {

enum class Site { None, Cli, Sti, Pushf, Sidt };

// The site an instruction starting at `p` (`avail` bytes readable) is, if any.
Site SiteAt(const uint8_t *p, size_t avail, bool x64);

class Sites {
 public:
  Sites(Engine &engine, sim::Machine &machine) : engine_(engine), machine_(machine) {}
  Sites(const Sites &) = delete;
  Sites &operator=(const Sites &) = delete;

  // Hooks every site in the image's executable sections.
  void Hook(const GuestImage &image);
  // A debugger's look before each site's work: whatever order Unicorn calls
  // the hooks of one instruction in, it stops there first. False: the
  // instruction is taken up again from the top, its work done then.
  std::function<bool(uint64_t)> beforeRun;
  // Gives the guest's EFLAGS.IF the machine's interrupt flag.
  void SyncInterruptFlag();

 private:
  friend struct SiteHooks;
  struct Place {
    Sites *sites;
    Site kind;
  };
  void Run(uint64_t address, Site kind);

  Engine &engine_;
  sim::Machine &machine_;
  std::deque<Place> places_;
};

}  // namespace emu
