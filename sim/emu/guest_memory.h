// What one emulated processor sees at each guest address, and what an access
// Unicorn cannot serve means: the images, mapped with their sections'
// permissions; pages only the guest has (the stub page, in X64 mode the pages
// of HLT standing for the simulator's functions); the stack, served as a
// device backed by its host memory; the cores' memory (sim/core_memory.h),
// served block by block as the cores handed it out; device registers, which
// go to the machine with their widths; and a flash image, whose stores are
// dropped as flash drops them. Nothing else of the host is mapped: anything
// else is refused with the reason (Engine::Refuse).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/core_memory.h"
#include "sim/emu/engine.h"
#include "sim/emu/guest_image.h"
#include "sim/machine.h"

namespace emu {

constexpr uint64_t kPage = 4096;
// Device registers answer below 4 GiB from here up (to the flash window, if any).
constexpr uint64_t kMmioWindowBase = 0xC0000000;

inline uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
inline uint64_t PageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// The pages of HLT that stand for the simulator's functions (X64): a table
// slot holding one reads as the address of its stub here.
constexpr uint64_t kServiceStubs = 0x0F000000;
constexpr uint64_t kServiceStubsSize = 0x10000;
constexpr uint64_t kServiceStubSpacing = 16;

// Whether an address lies in this process's executable code: one of the
// simulator's functions, not guest memory.
bool IsHostText(uint64_t address);

class GuestMemory {
 public:
  // `where` names a guest address in messages and notes (image, offset,
  // function); `fault` makes the message of a guest fault at the instruction
  // running now.
  GuestMemory(Engine &engine, sim::Machine &machine, std::function<std::string(uint64_t)> where,
              std::function<std::string(const std::string &)> fault);
  // The stack's guard page is given back to the memory it lies in.
  ~GuestMemory();
  GuestMemory(const GuestMemory &) = delete;
  GuestMemory &operator=(const GuestMemory &) = delete;

  // perms are UC_PROT_* bits; addresses and sizes in pages.
  void MapHost(uint64_t guest, void *host, uint64_t size, uint32_t perms);
  void MapGuestOnly(uint64_t guest, uint64_t size, uint32_t perms, uint8_t fill);
  void Unmap(uint64_t guest, uint64_t size);
  // Device registers from base to base + size, accessed through the machine.
  bool MapDevices(uint64_t base, uint64_t size);
  // The cores' memory from first to end (page-aligned): each access served by
  // the block it falls in (CoreMemory), as far as the block allows it; reads
  // of a traced block recorded in the machine's trace (Machine::TraceTableRead);
  // in X64 mode the simulator's functions in a block that holds them read as
  // their stubs' addresses. Any other access is a guest fault.
  void MapCoreMemory(uint64_t first, uint64_t end);

  // The guest stack: `size` bytes from hostBase, the lowest page an unmapped
  // guard; in core memory, at the same address in host and guest.
  void SetStack(uint8_t *hostBase, uint64_t size);
  bool HasStack() const { return stackTop_ != 0; }
  uint64_t stackTop() const { return stackTop_; }

  // A flash image: read-only and executable, its stores dropped, each one
  // noted in the machine's trace and counted.
  void SetFlash(GuestImage &image);
  unsigned flashWritesDropped() const { return flashWritesDropped_; }

  // Guest memory through the emulator (any mapping, translated ones too);
  // GuestError for an address that is not mapped.
  void Read(uint64_t address, void *out, size_t size);
  void Write(uint64_t address, const void *data, size_t size);
  uint32_t Read32(uint64_t address);
  void Write32(uint64_t address, uint32_t value);
  // As Read and Write, false instead of an error.
  bool TryRead(uint64_t address, void *out, size_t size);
  bool TryWrite(uint64_t address, const void *data, size_t size);
  const GuestImage *flash() const { return flash_; }

  // A stub standing for one of the simulator's functions (X64): a block that
  // starts there is a call into the host. HostFunction gives the function.
  bool IsHostCode(uint64_t address) const {
    return address >= kServiceStubs && address - kServiceStubs < kServiceStubsSize;
  }
  uint64_t HostFunction(uint64_t stub) const;
  // The stub address the guest sees for a function of the simulator; given
  // out in order of first use.
  uint64_t StubFor(uint64_t hostFunction);
  // Rewrites copied bytes of a block so that the simulator's functions in it read as their stubs.
  void ShowStubs(const sim::Block &block, uint64_t address, uint64_t size, uint8_t *bytes);
  // Whether module code may hand a service `size` bytes at address to read
  // (write: and write): the stack, the cores' blocks that allow it, or
  // `inImage`'s answer for the images.
  bool Reaches(uint64_t address, uint64_t size, bool write) const;
  std::function<bool(uint64_t, uint64_t, bool)> inImage;
  // The bytes the instruction running now reads or writes where the emulator
  // hands over `size` bytes at `piece` (a piece of the access, or all of it):
  // its memory operand that covers the piece, from the registers. False when
  // it cannot tell (the piece is then taken as the access).
  std::function<bool(uint64_t piece, unsigned size, uint64_t &first, unsigned &width)> readAccess;

  // Puts back what flash dropped, before the guest reads the image again.
  void RestoreFlash() noexcept;
  // The end of the outermost call into the guest.
  void EndOfCalls();
  // A rewind: as EndOfCalls, and the dropped writes forgotten.
  void Rewind();

 private:
  friend struct MemoryHooks;
  bool OnStack(uint64_t address, size_t size) const;
  bool Unmapped(int type, uint64_t address, int size);
  bool Protected(int type, uint64_t address, int size, int64_t value);
  uint64_t CoreRead(uint64_t address, unsigned size);
  void CoreWrite(uint64_t address, unsigned size, uint64_t value);
  [[noreturn]] void CoreRefuse(bool write, uint64_t address, unsigned size);

  Engine &engine_;
  sim::Machine &machine_;
  std::function<std::string(uint64_t)> where_;
  std::function<std::string(const std::string &)> fault_;
  struct DeviceWindow {
    GuestMemory *memory;
    uint64_t base;
  };
  std::deque<DeviceWindow> devices_;
  uint64_t coreFirst_ = 0, coreEnd_ = 0;

  bool InCoreWindow(uint64_t address, uint64_t size) const {
    return address < coreEnd_ && address + size > coreFirst_;
  }
  uint64_t stackLow_ = 0, stackTop_ = 0, guardLow_ = 0;
  std::vector<uint64_t> stubs_;  // host function of each stub, in order
  std::map<uint64_t, uint64_t> stubOf_;  // host function -> stub
  struct PendingFlashRestore {
    uint64_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<PendingFlashRestore> flashRestore_;
  GuestImage *flash_ = nullptr;
  unsigned flashWritesDropped_ = 0;
};

}  // namespace emu
