/*
 * Scans an image's executable sections for offsets where CLI, STI, PUSHF or SIDT could start and
 * lays code hooks over them. Hook fills one table per image, and the hook callback looks the
 * current address up in that table and hands a match to Run. Run either applies the instruction to
 * the machine or loads the machine's state into the guest's registers, so that the instruction
 * sees it when it executes.
 */
#include "sim/emu/sites.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <map>

#include "sim/processor.h"

namespace emu {

namespace {
using sim::processor::kInterruptFlag;
}  // namespace

// Skips the prefixes, then matches the opcode. The bytes 66 9C give Pushf. In 32-bit code 48 is no
// prefix, so 48 FA gives None and the FA is found when the scan reaches the next offset.
Site SiteAt(const uint8_t *p, size_t avail, bool x64) {
  constexpr size_t kMaxInstruction = 15;
  size_t n = avail < kMaxInstruction ? avail : kMaxInstruction;
  size_t i = 0;
  while (i < n && (p[i] == 0x66 || p[i] == 0x67 || p[i] == 0x2E || p[i] == 0x3E || p[i] == 0x26 ||
                   p[i] == 0x36 || p[i] == 0x64 || p[i] == 0x65 || (x64 && (p[i] & 0xF0) == 0x40)))
    i++;
  if (i >= n) return Site::None;
  switch (p[i]) {
    case 0xFA: return Site::Cli;
    case 0xFB: return Site::Sti;
    case 0x9C: return Site::Pushf;
    // The middle three bits of the third byte select the operation, and top bits of 3 mean a
    // register operand: 0F 01 C8 has the same middle bits as SIDT but is MONITOR.
    case 0x0F:
      // SIDT m (0F 01 /1, memory operand)
      if (i + 2 < n && p[i + 1] == 0x01 && ((p[i + 2] >> 3) & 7) == 1 && (p[i + 2] >> 6) != 3)
        return Site::Sidt;
      return Site::None;
    default: return Site::None;
  }
}

struct SiteHooks {
  static void Code(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *table = static_cast<Sites::Table *>(user);
    // Unsigned on purpose: an address below `first` wraps to a huge offset, which the size test
    // rejects.
    uint64_t at = address - table->first;
    if (at >= table->kinds.size() || table->kinds[at] == Site::None) return;
    Sites *sites = table->sites;
    sites->engine_.Guard([&] {
      if (sites->beforeRun && !sites->beforeRun(address)) return;
      sites->Run(address, table->kinds[at]);
    });
  }
};

void Sites::Hook(const GuestImage &img) {
  // What starts at each offset of the executable sections, in one pass.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (auto &sec : img.pe.sections)
    if (sec.Executable()) {
      lo = std::min<uint64_t>(lo, sec.virtualAddress);
      hi = std::max<uint64_t>(hi, std::min<uint64_t>(img.mappedSize, uint64_t(sec.virtualAddress) +
                                                                         std::max(sec.virtualSize, sec.rawSize)));
    }
  // Also taken when no section is executable, since lo and hi then keep their starting values.
  if (lo >= hi) return;
  std::vector<Site> kinds(hi - lo, Site::None);
  for (auto &sec : img.pe.sections) {
    if (!sec.Executable()) continue;
    uint64_t first = sec.virtualAddress;
    uint64_t end = std::min<uint64_t>(img.mappedSize, first + std::max(sec.virtualSize, sec.rawSize));
    // The available bytes stop at the section's end, so a site is not matched across it.
    for (uint64_t off = first; off < end; off++) kinds[off - lo] = SiteAt(img.host + off, end - off, engine_.x64());
  }
  auto firstSite = std::find_if(kinds.begin(), kinds.end(), [](Site k) { return k != Site::None; });
  if (firstSite == kinds.end()) return;
  // base() of the reverse iterator points one past the last site, which makes the range below end
  // with that site.
  auto lastSite = std::find_if(kinds.rbegin(), kinds.rend(), [](Site k) { return k != Site::None; }).base();

  // A deque leaves its elements in place as it grows; the hooks keep this address.
  Table &table = tables_.emplace_back();
  table.sites = this;
  table.first = img.base + lo + uint64_t(firstSite - kinds.begin());
  table.kinds.assign(firstSite, lastSite);
  kinds = {};

  // One hook per run of adjacent sites. Past the limit, the runs with the
  // shortest gaps between them share a hook, so that the fewest other
  // instructions pass through one: the gaps longer than `keep` end a hook.
  const std::vector<Site> &k = table.kinds;
  std::map<size_t, size_t> gaps;  // length -> how many; few lengths, since they add up to the size
  for (size_t i = 0, last = 0; i < k.size(); i++)
    if (k[i] != Site::None) {
      if (i - last > 1) gaps[i - last - 1]++;
      last = i;
    }
  // Takes gaps from the longest down while they fit; n ending gaps make n + 1 hooks, hence the
  // limit less one. With 40 gaps of 500 and 30 of 20, the 40 fit in 63 but 70 do not, so keep
  // becomes 20 and 41 hooks are placed.
  size_t keep = 0, ending = 0;
  for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
    if (ending + it->second > kMaxHooksPerImage - 1) {
      keep = it->first;
      break;
    }
    ending += it->second;
  }
  auto hook = [&](size_t first, size_t last) {
    engine_.Hook(UC_HOOK_CODE, (void *)&SiteHooks::Code, &table, table.first + first, table.first + last,
                 "instruction hook");
    hooks_++;
  };
  size_t start = 0, last = 0;
  for (size_t i = 1; i < k.size(); i++) {
    if (k[i] == Site::None) continue;
    if (i - last - 1 > keep) {
      hook(start, last);
      start = i;
    }
    last = i;
  }
  // The last run has no gap after it to close it.
  hook(start, last);
}

void Sites::SyncInterruptFlag() {
  uint64_t flags = engine_.Reg(UC_X86_REG_EFLAGS);
  flags = machine_.interruptsEnabled ? (flags | kInterruptFlag) : (flags & ~kInterruptFlag);
  engine_.SetReg(UC_X86_REG_EFLAGS, flags);
}

// The origin is set first, so that entries traced by the work below carry this instruction's
// address.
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
    // The guest's IDTR is loaded with the machine's base and limit, for the SIDT that follows to
    // store.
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
