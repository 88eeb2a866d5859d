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
    : machine_(machine), cpu_(machine, Cpu::Mode::X64), previous_(machine.moduleCode) {
  void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) throw LoadError("no memory for the DXE guest's stack");
  stack_ = static_cast<uint8_t *>(stack);
  cpu_.SetStack(stack_, kStackSize);
  cpu_.instructionBudget = kCallBudget;
  cpu_.repeatBudget = kRepeatBudget;
  machine_.moduleCode = this;
}

DxeImages::~DxeImages() {
  if (machine_.moduleCode == this) machine_.moduleCode = previous_;
  munmap(stack_, kStackSize);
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

void DxeImages::FillStack(uint8_t byte) { std::memset(stack_ + kPage, byte, kStackSize - kPage); }

bool DxeImages::Claims(uint64_t address) const { return cpu_.ImageAt(address) != nullptr; }

uint64_t DxeImages::Call(uint64_t address, const std::vector<uint64_t> &args) {
  return cpu_.Call(address, args);
}

}  // namespace emu
