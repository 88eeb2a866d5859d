#include "sim/emu/dxe_images.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace emu {

namespace {
constexpr size_t kStackSize = 256 * 1024 + kPage;  // with its guard page
// The drivers' longest call, an entry whose start-up wait reads the PM timer
// to its bound of 1,000,000 reads, runs 1.0e7 instructions, all of them while
// a stuck or absent timer repeats one value.
constexpr uint64_t kCallBudget = 1ull << 25, kRepeatBudget = 1ull << 24;
}

DxeImages::DxeImages(sim::Machine &machine)
    : machine_(machine),
      // The stack is served by the processor's stack window, not as a core's block.
      stack_(sim::CoreBlock::Try(sim::Region::DxeStack, kStackSize, sim::kNoAccess, kPage)),
      cpu_(machine, Cpu::Mode::X64),
      previous_(machine.moduleCode) {
  if (!stack_) throw LoadError("no room left in the DXE stacks' region for the guest's stack");
  cpu_.SetStack(stack_.bytes(), kStackSize);
  const sim::RegionInfo &first = sim::Info(sim::Region::SystemTable), &last = sim::Info(sim::Region::Pool);
  cpu_.memory().MapCoreMemory(first.base, last.base + last.size);
  cpu_.instructionBudget = kCallBudget;
  cpu_.repeatBudget = kRepeatBudget;
  machine_.moduleCode = this;
}

DxeImages::~DxeImages() {
  if (machine_.moduleCode == this) machine_.moduleCode = previous_;
}

const GuestImage &DxeImages::Load(const std::string &path) { return cpu_.LoadImage(path); }

sim::DxeCore::ImageEntry DxeImages::Entry(const GuestImage &image) const {
  return reinterpret_cast<sim::DxeCore::ImageEntry>(image.Entry());
}

void DxeImages::Checkpoint() {
  std::vector<Cpu::HostRegion> regions;
  for (auto &image : cpu_.images())
    for (auto &s : image->pe.sections) {
      if (!s.Writable()) continue;
      // The larger size includes data beyond the file's bytes; the cap holds the region within the
      // mapping: at 0x3000 of 0x5000 bytes, at most 0x2000 are saved.
      uint64_t size = std::min<uint64_t>(std::max(s.virtualSize, s.rawSize), image->mappedSize - s.virtualAddress);
      regions.push_back({image->host + s.virtualAddress, (size_t)size});
    }
  cpu_.Checkpoint(regions);
}

void DxeImages::Rewind() {
  cpu_.Rewind();
  if (machine_.moduleCode != this) {
    previous_ = machine_.moduleCode;
    machine_.moduleCode = this;
  }
}

void DxeImages::FillStack(uint8_t byte) { std::memset(stack_.bytes() + kPage, byte, kStackSize - kPage); }

bool DxeImages::Claims(uint64_t address) const { return cpu_.ImageAt(address) != nullptr; }

bool DxeImages::Reaches(uint64_t address, uint64_t size, bool write) const {
  return cpu_.Reaches(address, size, write);
}

bool DxeImages::Refuses(uint64_t address) const { return !Claims(address) && !IsHostText(address); }

uint64_t DxeImages::Call(uint64_t address, const std::vector<uint64_t> &args) {
  return cpu_.Call(address, args);
}

}  // namespace emu
