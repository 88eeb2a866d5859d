#include "sim/emu/guest_memory.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace emu {

// Unicorn's memory callbacks, forwarded to the GuestMemory under its engine's Guard.
struct MemoryHooks {
  // The program counter is the access's own instruction: see the empty hook
  // the constructor sets.
  static uint64_t DeviceRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *w = static_cast<GuestMemory::DeviceWindow *>(user);
    GuestMemory &m = *w->memory;
    return m.engine_.Guard(sim::WidthMask(size), [&] {
      m.machine_.traceOrigin = m.engine_.Pc();
      return m.machine_.MmioRead(w->base + offset, size);
    });
  }
  static void DeviceWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *w = static_cast<GuestMemory::DeviceWindow *>(user);
    GuestMemory &m = *w->memory;
    m.engine_.Guard([&] {
      m.machine_.traceOrigin = m.engine_.Pc();
      m.machine_.MmioWrite(w->base + offset, size, value);
    });
  }
  // The stack and flash callbacks only copy bytes: nothing they do throws.
  static uint64_t StackRead(uc_engine *, uint64_t offset, unsigned size, void *user) noexcept {
    auto *m = static_cast<GuestMemory *>(user);
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void *>(m->stackLow_ + offset), size);
    return v;
  }
  static void StackWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) noexcept {
    auto *m = static_cast<GuestMemory *>(user);
    std::memcpy(reinterpret_cast<void *>(m->stackLow_ + offset), &value, size);
  }
  static bool Unmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
    auto *m = static_cast<GuestMemory *>(user);
    return m->engine_.Guard(false, [&] { return m->Unmapped(type, address, size); });
  }
  static bool Protected(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value, void *user) {
    auto *m = static_cast<GuestMemory *>(user);
    return m->engine_.Guard(false, [&] { return m->Protected(type, address, size, value); });
  }
  // Never called for an access that works: it covers guest address 0 alone.
  static void NoAccess(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) noexcept {}
  static void FlashRead(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *user) noexcept {
    static_cast<GuestMemory *>(user)->RestoreFlash();
  }
};

GuestMemory::GuestMemory(Engine &engine, sim::Machine &machine, std::function<std::string(uint64_t)> where)
    : engine_(engine), machine_(machine), where_(std::move(where)) {
  engine_.Hook(UC_HOOK_MEM_UNMAPPED, (void *)&MemoryHooks::Unmapped, this, 1, 0, "unmapped hook");
  engine_.Hook(UC_HOOK_MEM_PROT, (void *)&MemoryHooks::Protected, this, 1, 0, "protection hook");
  // Unicorn stores the program counter before each load and store only while a
  // memory hook exists; without one, a device callback sees the counter of an
  // earlier instruction of the block, and an access's origin would name it.
  engine_.Hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)&MemoryHooks::NoAccess, this, 0, 0,
               "program counter hook");
}

void GuestMemory::MapHost(uint64_t guest, void *host, uint64_t size, uint32_t perms) {
  engine_.Check(uc_mem_map_ptr(engine_.uc(), guest, PageUp(size), perms, host), "mapping guest memory");
}

void GuestMemory::MapGuestOnly(uint64_t guest, uint64_t size, uint32_t perms, uint8_t fill) {
  engine_.Check(uc_mem_map(engine_.uc(), guest, PageUp(size), perms), "mapping guest memory");
  std::vector<uint8_t> bytes(PageUp(size), fill);
  engine_.Check(uc_mem_write(engine_.uc(), guest, bytes.data(), bytes.size()), "filling guest memory");
}

void GuestMemory::Protect(uint64_t guest, uint64_t size, uint32_t perms) {
  engine_.Check(uc_mem_protect(engine_.uc(), guest, PageUp(size), perms), "protecting guest memory");
}

void GuestMemory::Unmap(uint64_t guest, uint64_t size) { uc_mem_unmap(engine_.uc(), guest, PageUp(size)); }

bool GuestMemory::MapDevices(uint64_t base, uint64_t size) {
  devices_.push_back({this, base});
  return uc_mmio_map(engine_.uc(), base, size, &MemoryHooks::DeviceRead, &devices_.back(),
                     &MemoryHooks::DeviceWrite, &devices_.back()) == UC_ERR_OK;
}

void GuestMemory::SetStack(uint8_t *hostBase, uint64_t size) {
  guardLow_ = reinterpret_cast<uint64_t>(hostBase);
  stackLow_ = guardLow_ + kPage;
  stackTop_ = guardLow_ + size;
  mprotect(hostBase, kPage, PROT_NONE);
  // The stack is served as a device backed by its host memory: this Unicorn
  // sends every store into RAM through its self-modifying-code check, which
  // costs more than a device access, and a wait stores on every poll.
  engine_.Check(uc_mmio_map(engine_.uc(), stackLow_, PageUp(size - kPage), &MemoryHooks::StackRead, this,
                            &MemoryHooks::StackWrite, this),
                "mapping the guest stack");
}

void GuestMemory::SetFlash(GuestImage &image) {
  MapHost(image.base, image.host, image.mappedSize, UC_PROT_READ | UC_PROT_EXEC);
  flash_ = &image;
  engine_.Hook(UC_HOOK_MEM_READ, (void *)&MemoryHooks::FlashRead, this, image.base,
               image.base + image.mappedSize - 1, "flash read hook");
}

bool GuestMemory::OnStack(uint64_t address, size_t size) const {
  return address >= stackLow_ && address < stackTop_ && size <= stackTop_ - address;
}

void GuestMemory::Read(uint64_t address, void *out, size_t size) {
  if (!TryRead(address, out, size))
    throw GuestError("guest memory at " + Hex(address) + " (" + std::to_string(size) +
                     " bytes) is not mapped");
}

bool GuestMemory::TryRead(uint64_t address, void *out, size_t size) {
  if (OnStack(address, size)) {
    std::memcpy(out, reinterpret_cast<const void *>(address), size);
    return true;
  }
  return uc_mem_read(engine_.uc(), address, out, size) == UC_ERR_OK;
}

void GuestMemory::Write(uint64_t address, const void *data, size_t size) {
  if (!TryWrite(address, data, size))
    throw GuestError("guest memory at " + Hex(address) + " (" + std::to_string(size) +
                     " bytes) is not mapped");
}

bool GuestMemory::TryWrite(uint64_t address, const void *data, size_t size) {
  if (OnStack(address, size)) {
    std::memcpy(reinterpret_cast<void *>(address), data, size);
    return true;
  }
  return uc_mem_write(engine_.uc(), address, data, size) == UC_ERR_OK;
}

namespace {
// Byte by byte and not instrumented: host memory a debugger looks at may lie
// in an allocator's red zone, which AddressSanitizer would report.
[[gnu::no_sanitize_address]] void CopyOut(const volatile uint8_t *from, uint8_t *to, size_t size) {
  for (size_t i = 0; i < size; i++) to[i] = from[i];
}
}  // namespace

bool GuestMemory::ReadHost(uint64_t address, void *out, size_t size) {
  if (!engine_.x64() || !size || PageDown(address) != PageDown(address + size - 1)) return false;
  bool writable = false, executable = false;
  if (!HostMemoryAt(address, writable, executable)) return false;
  CopyOut(reinterpret_cast<const volatile uint8_t *>(address), static_cast<uint8_t *>(out), size);
  return true;
}

uint32_t GuestMemory::Read32(uint64_t address) {
  uint32_t v = 0;
  Read(address, &v, 4);
  return v;
}

void GuestMemory::Write32(uint64_t address, uint32_t value) { Write(address, &value, 4); }

bool GuestMemory::Unmapped(int type, uint64_t address, int size) {
  uc_engine *uc = engine_.uc();
  uint64_t page = PageDown(address);
  if (type == UC_MEM_FETCH_UNMAPPED) {
    bool w = false, x = false;
    if (engine_.x64() && HostMemoryAt(address, w, x) && x) {
      // Host code: a page of HLT in the guest, served by the code hook.
      if (uc_mem_map(uc, page, kPage, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK) {
        std::vector<uint8_t> hlt(kPage, 0xF4);
        uc_mem_write(uc, page, hlt.data(), hlt.size());
        // A call there starts a block: the block hook serves it.
        hostCodePages_.insert(page);
        return true;
      }
    }
    engine_.Refuse(address < kPage
                       ? "call through a null pointer (a table slot the simulator does not provide)"
                       : "execution at unmapped address " + Hex(address));
    return false;
  }
  bool write = type == UC_MEM_WRITE_UNMAPPED;
  if (guardLow_ && address >= guardLow_ && address < stackLow_) {
    engine_.Refuse("stack overflow (" + std::string(write ? "write" : "read") + " at " + Hex(address) +
                   ", the guard page below the stack)");
    return false;
  }
  // A device the machine maps outside the window below 4 GiB (e.g. a BAR).
  for (auto &window : machine_.MmioWindows())
    if (address >= window.base && address - window.base < window.size) {
      if (MapDevices(page, kPage)) return true;
      break;
    }
  bool w = false, x = false;
  if (engine_.x64() && HostMemoryAt(address, w, x) && !x) {
    // Host data handed to the guest (tables, pool, buffers): seen at its own address.
    uint32_t perms = UC_PROT_READ | (w ? UC_PROT_WRITE : 0);
    if (uc_mem_map_ptr(uc, page, kPage, perms, reinterpret_cast<void *>(page)) == UC_ERR_OK) {
      lazyPages_.push_back(page);
      return true;
    }
  }
  engine_.Refuse(std::string(write ? "write of " : "read of ") + std::to_string(size) +
                 " bytes at unmapped address " + Hex(address));
  return false;
}

bool GuestMemory::Protected(int type, uint64_t address, int size, int64_t value) {
  if (type == UC_MEM_WRITE_PROT && flash_ && flash_->Contains(address) && flash_->Contains(address + size - 1)) {
    // The store goes ahead into the copy and is put back before the next read.
    uint8_t *p = flash_->host + (address - flash_->base);
    flashRestore_.push_back({address, std::vector<uint8_t>(p, p + size)});
    flashWritesDropped_++;
    machine_.Note("flash: write" + std::to_string(size * 8) + " " + where_(address) + " <- " +
                      Hex((uint64_t)value & sim::WidthMask((unsigned)size)) + " dropped",
                  sim::NoteKind::FlashWriteDropped);
    return true;
  }
  engine_.Refuse(type == UC_MEM_WRITE_PROT   ? "write into read-only " + where_(address)
                 : type == UC_MEM_FETCH_PROT ? "execution of data at " + where_(address)
                                             : "read of protected " + where_(address));
  return false;
}

bool GuestMemory::HostMemoryAt(uint64_t address, bool &writable, bool &executable) {
  // The process's mappings, read once per call into the guest and again only
  // for an address they do not cover (memory mapped since): a sanitized
  // process has thousands, and a call can meet dozens of host pages.
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1 || hostMaps_.empty()) {
      hostMaps_.clear();
      std::ifstream maps("/proc/self/maps");
      std::string line;
      while (std::getline(maps, line)) {
        unsigned long long first = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &first, &end, perms) != 3) continue;
        hostMaps_.push_back({first, end, perms[0] == 'r', perms[1] == 'w', perms[2] == 'x'});
      }
    }
    auto it = std::upper_bound(hostMaps_.begin(), hostMaps_.end(), address,
                               [](uint64_t a, const HostMap &m) { return a < m.end; });
    // Reserved address space can be made readable since: only a readable
    // mapping is taken from the old reading.
    if (it != hostMaps_.end() && address >= it->first && (it->readable || pass == 1)) {
      writable = it->writable;
      executable = it->executable;
      return it->readable;
    }
  }
  return false;
}

void GuestMemory::RestoreFlash() noexcept {
  for (auto it = flashRestore_.rbegin(); it != flashRestore_.rend(); ++it)
    std::memcpy(flash_->host + (it->address - flash_->base), it->bytes.data(), it->bytes.size());
  flashRestore_.clear();
}

void GuestMemory::EndOfCalls() {
  for (uint64_t p : lazyPages_) uc_mem_unmap(engine_.uc(), p, kPage);
  lazyPages_.clear();
  RestoreFlash();
  hostMaps_.clear();
}

void GuestMemory::Rewind() {
  for (uint64_t p : lazyPages_) uc_mem_unmap(engine_.uc(), p, kPage);
  lazyPages_.clear();
  RestoreFlash();
  flashWritesDropped_ = 0;
}

}  // namespace emu
