/*
 * Reserves one fixed address range for the process and hands out blocks in it, region by region.
 * The map of blocks, keyed by start address, is the record of what is in use: Allocate adds to it,
 * Release, SetAccess and Mark act on the block that starts at the given pointer, and Find and
 * Allows answer for an address anywhere inside one. Access rights are entries in that map, not
 * page protection, so the cores can write to blocks that module code may not. Under
 * AddressSanitizer, memory outside the blocks is poisoned as well.
 */
#include "sim/core_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <stdexcept>

#include "host/hex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CORE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CORE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// The arguments are still evaluated, so a variable used for nothing else raises no warning in a
// plain build.
#define CORE_POISON(p, n) ((void)(p), (void)(n))
#define CORE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

namespace {

void *At(uint64_t address) { return reinterpret_cast<void *>(uintptr_t(address)); }

// In region order; each range starts where the one before it ends or later.
constexpr RegionInfo kRegions[kRegionCount] = {
    {"pei-tables", 0x10000000, 0x10000},
    {"pei-hob", 0x10010000, 0x70000},
    {"pei-pool", 0x10080000, 0x80000},
    {"pei-front", 0x10100000, 0x10000},
    {"pei-stack", 0x10110000, 0xF0000},
    {"system-table", 0x10200000, 0x1000},
    {"boot-services", 0x10201000, 0x1000},
    {"runtime-services", 0x10202000, 0x1000},
    {"config-table", 0x10203000, 0x5000},
    {"hob", 0x10208000, 0xF8000},
    {"handles", 0x10300000, 0x10000},
    {"protocols", 0x10310000, 0xF0000},
    {"pool", 0x10400000, 0x1000000},
    {"dxe-stack", 0x11400000, 0x100000},
    {"dxe-images", 0x11500000, 0x2000000},
};

// Carries the end of one region to the next, so an overlap or a wrong order stops the build. A gap
// between regions would pass.
constexpr bool LaidOutInOrder() {
  uint64_t end = kCoreMemoryBase;
  for (auto &r : kRegions) {
    if (r.base < end || r.base % 4096 || r.size % 4096) return false;
    end = r.base + r.size;
  }
  return end <= kCoreMemoryEnd;
}
static_assert(LaidOutInOrder(), "core memory regions overlap, are out of order or not page-aligned");
static_assert(kCoreMemoryEnd <= 0x7FFF0000, "core memory must lie below 2 GiB, where every process has room");

}  // namespace

// The enum value is the index, so kRegions has to list the regions in the order Region declares
// them.
const RegionInfo &Info(Region region) { return kRegions[size_t(region)]; }

bool RegionOf(uint64_t address, Region &region) {
  if (!InCoreMemory(address)) return false;
  for (size_t i = 0; i < kRegionCount; i++)
    if (address >= kRegions[i].base && address - kRegions[i].base < kRegions[i].size) {
      region = Region(i);
      return true;
    }
  return false;
}

std::string RegionName(uint64_t address) {
  Region r;
  if (!RegionOf(address, r)) return {};
  return std::string(Info(r).name) + "+" + host::Hex(address - Info(r).base);
}

struct CoreMemory::Impl {
  std::map<uint64_t, Block> blocks;  // by address
  // The block Find returned last, tried first the next time. Map entries do not move when others
  // are added, so the pointer holds until its block is erased; Release clears it for that reason.
  mutable const Block *last = nullptr;
};

CoreMemory::CoreMemory() : impl_(new Impl) {
  const uint64_t size = kCoreMemoryEnd - kCoreMemoryBase;
  void *want = reinterpret_cast<void *>(uintptr_t(kCoreMemoryBase));
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  // With this flag the call fails when the range is occupied, where plain MAP_FIXED would silently
  // replace what is mapped there.
  void *p = mmap(want, size, PROT_READ | PROT_WRITE, flags | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel or user-mode emulator that does not know the flag takes the address as a hint.
  if (p == MAP_FAILED && errno == EINVAL) p = mmap(want, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  // Covers the hint case too: a mapping placed elsewhere is undone, since pointers here must equal
  // the guest addresses.
  if (p != want) {
    if (p != MAP_FAILED) munmap(p, size);
    throw std::runtime_error("core memory: addresses " + host::Hex(kCoreMemoryBase) + "-" +
                             host::Hex(kCoreMemoryEnd - 1) + " are taken in this process");
  }
  // Under AddressSanitizer what no block covers is poisoned: a host build's
  // access past a block, or to freed pool, is reported as on the heap.
  CORE_POISON(p, size);
}

CoreMemory &CoreMemory::Get() {
  // Never destroyed: blocks held by static objects are released at exit.
  static CoreMemory *memory = new CoreMemory;
  return *memory;
}

// The lowest place in the region where the block fits: the same program gets
// the same addresses, and a block released makes room for the next.
void *CoreMemory::Allocate(Region region, size_t size, uint8_t access, size_t align, uint8_t fill) {
  const RegionInfo &info = Info(region);
  // An empty request still takes a byte, so that no two blocks share a start address, the key of
  // the map.
  if (size == 0) size = 1;
  const uint64_t end = info.base + info.size;
  auto alignUp = [&](uint64_t a) { return (a + align - 1) & ~uint64_t(align - 1); };
  uint64_t address = alignUp(info.base);
  for (auto it = impl_->blocks.lower_bound(info.base); it != impl_->blocks.end() && it->first < end; ++it) {
    // The first test keeps the subtraction from wrapping once alignment has carried address past
    // the next block. With blocks of 0x28 bytes at 0x10400000 and another at 0x10400050, align 16
    // tries 0x10400030, where up to 0x20 bytes fit.
    if (address <= it->first && size <= it->first - address) break;
    address = std::max(address, alignUp(it->first + it->second.size));
  }
  if (address >= end || size > end - address) return nullptr;
  impl_->blocks[address] = Block{address, size, region, access, false, false};
  impl_->last = nullptr;
  // Has to precede the fill, which would otherwise be reported as a write to poisoned memory.
  CORE_UNPOISON(At(address), size);
  std::memset(At(address), fill, size);
  return At(address);
}

void *CoreMemory::Take(Region region, size_t size, uint8_t access, size_t align, uint8_t fill) {
  void *p = Allocate(region, size, access, align, fill);
  if (!p)
    throw std::runtime_error(std::string("core memory: region ") + Info(region).name + " has no room for " +
                             std::to_string(size) + " more bytes");
  return p;
}

// The pointer must be a block's exact start; null or an address inside a block finds no entry and
// changes nothing.
void CoreMemory::Release(const void *start) {
  auto it = impl_->blocks.find(uint64_t(uintptr_t(start)));
  if (it == impl_->blocks.end()) return;
  CORE_POISON(At(it->second.address), it->second.size);
  impl_->blocks.erase(it);
  impl_->last = nullptr;
}

void CoreMemory::SetAccess(const void *start, uint8_t access) {
  auto it = impl_->blocks.find(uint64_t(uintptr_t(start)));
  if (it == impl_->blocks.end()) return;
  it->second.access = access;
  // Memory no one may use, freed pool above all, is poisoned for a host build too.
  if (access == kNoAccess && it->second.region == Region::Pool)
    CORE_POISON(At(it->second.address), it->second.size);
}

void CoreMemory::Mark(const void *start, bool traced, bool code) {
  auto it = impl_->blocks.find(uint64_t(uintptr_t(start)));
  if (it == impl_->blocks.end()) return;
  it->second.traced = traced;
  it->second.code = code;
}

const Block *CoreMemory::Find(uint64_t address) const {
  const Block *l = impl_->last;
  if (l && address >= l->address && address - l->address < l->size) return l;
  // The block before the first one starting above the address is the only one that can hold it.
  // For a block of 0x28 bytes at 0x10400000, address 0x10400028 is already outside.
  auto it = impl_->blocks.upper_bound(address);
  if (it == impl_->blocks.begin()) return nullptr;
  --it;
  if (address - it->second.address >= it->second.size) return nullptr;
  impl_->last = &it->second;
  return &it->second;
}

std::vector<Block> CoreMemory::Traced() const {
  std::vector<Block> out;
  for (auto &[address, b] : impl_->blocks)
    if (b.traced) out.push_back(b);
  return out;
}

bool CoreMemory::Allows(uint64_t address, uint64_t size, uint8_t access) const {
  const Block *b = Find(address);
  // Every requested right must be granted. Comparing size with what remains of the block avoids an
  // overflow of address + size, and a range running into a neighbouring block is refused.
  return b && (b->access & access) == access && size <= b->size - (address - b->address);
}


}  // namespace sim
