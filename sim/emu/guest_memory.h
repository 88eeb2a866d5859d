// What one emulated processor sees at each guest address, and what an access
// Unicorn cannot serve means: host memory mapped at guest addresses; pages
// only the guest has (the stub page, pages of HLT standing for host code);
// the stack, served as a device backed by host memory; device registers,
// which go to the machine with their widths; in X64 mode the host data the
// guest is handed, mapped a page at a time at its own address when first
// touched; and a flash image, whose stores are dropped as flash drops them.
// Anything else is refused with the reason (Engine::Refuse).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/emu/engine.h"
#include "sim/emu/guest_image.h"
#include "sim/machine.h"

namespace emu {

constexpr uint64_t kPage = 4096;
// Device registers answer below 4 GiB from here up (to the flash window, if any).
constexpr uint64_t kMmioWindowBase = 0xC0000000;

inline uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
inline uint64_t PageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

class GuestMemory {
 public:
  // `where` names a guest address in messages and notes (image, offset, function).
  GuestMemory(Engine &engine, sim::Machine &machine, std::function<std::string(uint64_t)> where);
  GuestMemory(const GuestMemory &) = delete;
  GuestMemory &operator=(const GuestMemory &) = delete;

  // perms are UC_PROT_* bits; addresses and sizes in pages.
  void MapHost(uint64_t guest, void *host, uint64_t size, uint32_t perms);
  void MapGuestOnly(uint64_t guest, uint64_t size, uint32_t perms, uint8_t fill);
  void Unmap(uint64_t guest, uint64_t size);
  // Device registers from base to base + size, accessed through the machine.
  bool MapDevices(uint64_t base, uint64_t size);

  // The guest stack: `size` bytes from hostBase, the lowest page an unmapped
  // guard. IA32 stacks live in host memory below 2 GiB.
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
  // X64: host memory the guest has not touched yet, read at its own address
  // where the host can read it (a debugger's look); false elsewhere.
  bool ReadHost(uint64_t address, void *out, size_t size);
  const GuestImage *flash() const { return flash_; }

  // A page of HLT standing for host code (X64): a block that starts there is
  // a call into the host.
  bool IsHostCode(uint64_t address) const { return hostCodePages_.count(PageDown(address)) != 0; }

  // Puts back what flash dropped, before the guest reads the image again.
  void RestoreFlash() noexcept;
  // The end of the outermost call into the guest: host pages mapped on demand
  // are unmapped (the host may reuse their addresses) and the host's mappings
  // read again next time.
  void EndOfCalls();
  // A rewind: as EndOfCalls, and the dropped writes forgotten.
  void Rewind();

 private:
  friend struct MemoryHooks;
  bool OnStack(uint64_t address, size_t size) const;
  bool HostMemoryAt(uint64_t address, bool &writable, bool &executable);
  bool Unmapped(int type, uint64_t address, int size);
  bool Protected(int type, uint64_t address, int size, int64_t value);

  Engine &engine_;
  sim::Machine &machine_;
  std::function<std::string(uint64_t)> where_;
  struct DeviceWindow {
    GuestMemory *memory;
    uint64_t base;
  };
  std::deque<DeviceWindow> devices_;
  uint64_t stackLow_ = 0, stackTop_ = 0, guardLow_ = 0;
  std::set<uint64_t> hostCodePages_;
  std::vector<uint64_t> lazyPages_;
  struct HostMap {
    uint64_t first, end;
    bool readable, writable, executable;
  };
  std::vector<HostMap> hostMaps_;  // /proc/self/maps during one call into the guest, in order
  struct PendingFlashRestore {
    uint64_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<PendingFlashRestore> flashRestore_;
  GuestImage *flash_ = nullptr;
  unsigned flashWritesDropped_ = 0;
};

}  // namespace emu
