// Memory the simulated cores, their producers and the emulator's fronts hand
// to module code, at the same fixed addresses in every process and on every
// run, as firmware memory is on a real platform: one range per kind (the
// system table, the HOB lists, pool, the guest stacks, ...), each named, so
// that an address in it reads as "pool+0x40" in a trace whichever back-end
// made it. The ranges lie below 2 GiB and below the device windows; a host
// pointer into them is the guest address of the same byte, so the cores use
// plain pointers and the emulator maps the same memory into the guest.
//
// A range hands out each block at the lowest place it fits: the same program
// gets the same addresses. Each block says what module code may do with it;
// a freed block stays (unusable) until its owner releases it, so that a late
// access to it is caught.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Region : uint8_t {
  // PEI core: its tables (services, the variable PPI, the IDT), HOB lists, pool.
  PeiTables,
  PeiHob,
  PeiPool,
  // The emulator's PEI front: the 32-bit tables the guest is handed, its stack.
  PeiFront,
  PeiStack,
  // DXE core: its tables, HOB lists, handles and events, pool; the producers' records.
  SystemTable,
  BootServices,
  RuntimeServices,
  ConfigTable,
  Hob,
  Handles,
  Protocols,
  Pool,
  // The emulator's DXE front: its stack and the images it loads.
  DxeStack,
  DxeImages,
};
constexpr size_t kRegionCount = size_t(Region::DxeImages) + 1;

struct RegionInfo {
  const char *name;
  uint64_t base, size;
};
const RegionInfo &Info(Region region);

// The whole reservation: every region lies in [kCoreMemoryBase, kCoreMemoryEnd).
constexpr uint64_t kCoreMemoryBase = 0x10000000;
constexpr uint64_t kCoreMemoryEnd = 0x13500000;
inline bool InCoreMemory(uint64_t address) { return address >= kCoreMemoryBase && address < kCoreMemoryEnd; }

// "pool+0x40" for an address in a region, "" for any other address.
std::string RegionName(uint64_t address);
// The region an address lies in; false outside them.
bool RegionOf(uint64_t address, Region &region);

// What module code may do with a block.
enum Access : uint8_t { kNoAccess = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

struct Block {
  uint64_t address = 0, size = 0;
  Region region{};
  uint8_t access = kNoAccess;
  bool traced = false;  // module code's reads are recorded in the trace
  bool code = false;    // holds host function pointers, which a guest sees as its own addresses
};

class CoreMemory {
 public:
  // The process's core memory, reserved on first use. Throws std::runtime_error
  // when its addresses are taken by something else.
  static CoreMemory &Get();

  // A block of `size` bytes (at least one) in `region`, aligned to `align` (a
  // power of two), its bytes set to `fill`; nullptr when the region is full.
  void *Allocate(Region region, size_t size, uint8_t access, size_t align = 16, uint8_t fill = 0);
  // Allocate, or std::runtime_error naming the region when it is full.
  void *Take(Region region, size_t size, uint8_t access, size_t align = 16, uint8_t fill = 0);
  // Forgets a block; nothing for an address no block starts at.
  void Release(const void *start);
  // Changes what module code may do with a block, or marks it (traced, code).
  void SetAccess(const void *start, uint8_t access);
  void Mark(const void *start, bool traced, bool code);

  // The block holding address, or nullptr.
  const Block *Find(uint64_t address) const;
  // The blocks marked traced, in address order.
  std::vector<Block> Traced() const;
  // Whether [address, address + size) lies in one block that allows `access`.
  bool Allows(uint64_t address, uint64_t size, uint8_t access) const;

 private:
  CoreMemory();
  struct Impl;
  Impl *impl_;
};

// A block that releases itself: what the cores and producers keep their
// records in.
class CoreBlock {
 public:
  CoreBlock() = default;
  CoreBlock(Region region, size_t size, uint8_t access, size_t align = 16, uint8_t fill = 0)
      : p_(CoreMemory::Get().Take(region, size, access, align, fill)) {}
  // Allocate's block, or an empty one when the region is full.
  static CoreBlock Try(Region region, size_t size, uint8_t access, size_t align = 16, uint8_t fill = 0) {
    CoreBlock b;
    b.p_ = CoreMemory::Get().Allocate(region, size, access, align, fill);
    return b;
  }
  ~CoreBlock() { reset(); }
  CoreBlock(CoreBlock &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  CoreBlock &operator=(CoreBlock &&o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  CoreBlock(const CoreBlock &) = delete;
  CoreBlock &operator=(const CoreBlock &) = delete;

  void reset() {
    if (p_) CoreMemory::Get().Release(p_);
    p_ = nullptr;
  }
  void *get() const { return p_; }
  uint8_t *bytes() const { return static_cast<uint8_t *>(p_); }
  template <class T>
  T *as() const {
    return static_cast<T *>(p_);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void *p_ = nullptr;
};

}  // namespace sim
