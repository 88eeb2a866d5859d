#include "sim/emu/sites.h"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "sim/processor.h"

namespace emu {

namespace {
using sim::processor::kInterruptFlag;
}  // namespace

Site SiteAt(const uint8_t *p, size_t avail, bool x64) {
  size_t i = 0;
  while (i < avail && (p[i] == 0x66 || p[i] == 0x67 || p[i] == 0x2E || p[i] == 0x3E || p[i] == 0x26 ||
                       p[i] == 0x36 || p[i] == 0x64 || p[i] == 0x65 || (x64 && (p[i] & 0xF0) == 0x40)))
    i++;
  if (i >= avail) return Site::None;
  switch (p[i]) {
    case 0xFA: return Site::Cli;
    case 0xFB: return Site::Sti;
    case 0x9C: return Site::Pushf;
    case 0x0F:
      // SIDT m (0F 01 /1, memory operand)
      if (i + 2 < avail && p[i + 1] == 0x01 && ((p[i + 2] >> 3) & 7) == 1 && (p[i + 2] >> 6) != 3)
        return Site::Sidt;
      return Site::None;
    default: return Site::None;
  }
}

struct SiteHooks {
  static void Code(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *place = static_cast<Sites::Place *>(user);
    place->sites->engine_.Guard([&] {
      if (place->sites->beforeRun && !place->sites->beforeRun(address)) return;
      place->sites->Run(address, place->kind);
    });
  }
};

void Sites::Hook(const GuestImage &img) {
  for (auto &sec : img.pe.sections) {
    if (!sec.Executable()) continue;
    uint64_t first = sec.virtualAddress;
    uint64_t end = std::min<uint64_t>(img.mappedSize, first + std::max(sec.virtualSize, sec.rawSize));
    for (uint64_t off = first; off < end; off++) {
      Site kind = SiteAt(img.host + off, end - off, engine_.x64());
      if (kind == Site::None) continue;
      places_.push_back({this, kind});
      engine_.Hook(UC_HOOK_CODE, (void *)&SiteHooks::Code, &places_.back(), img.base + off, img.base + off,
                   "instruction hook");
    }
  }
}

void Sites::SyncInterruptFlag() {
  uint64_t flags = engine_.Reg(UC_X86_REG_EFLAGS);
  flags = machine_.interruptsEnabled ? (flags | kInterruptFlag) : (flags & ~kInterruptFlag);
  engine_.SetReg(UC_X86_REG_EFLAGS, flags);
}

void Sites::Run(uint64_t address, Site kind) {
  machine_.traceOrigin = address;
  switch (kind) {
    case Site::Cli: return sim::processor::Cli(machine_);
    case Site::Sti: return sim::processor::Sti(machine_);
    case Site::Pushf: {
      // PUSHF pushes the guest's EFLAGS: its IF is made the machine's first.
      uint64_t flags = engine_.Reg(UC_X86_REG_EFLAGS) & ~uint64_t(kInterruptFlag);
      engine_.SetReg(UC_X86_REG_EFLAGS, flags | (sim::processor::Pushf(machine_) & kInterruptFlag));
      return;
    }
    case Site::Sidt: {
      sim::processor::Idtr table = sim::processor::Sidt(machine_);
      uc_x86_mmr idtr{};
      idtr.base = table.base;
      idtr.limit = table.limit;
      uc_reg_write(engine_.uc(), UC_X86_REG_IDTR, &idtr);
      return;
    }
    case Site::None:
      return;
  }
}

}  // namespace emu
