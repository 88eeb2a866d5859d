#include "sim/emu/guest_memory.h"

#include <link.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/core_memory.h"

namespace emu {

namespace {

// The executable segments of this process: where the simulator's functions
// lie, so that a core's table slot holding one can be told from data.
struct TextRange {
  uint64_t first, end;
};
const std::vector<TextRange> &HostText() {
  static const std::vector<TextRange> ranges = [] {
    std::vector<TextRange> out;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
          auto *v = static_cast<std::vector<TextRange> *>(data);
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
              v->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
          }
          return 0;
        },
        &out);
    return out;
  }();
  return ranges;
}

std::string AccessText(bool write, unsigned size, uint64_t address) {
  std::string region = sim::RegionName(address);
  return std::string(write ? "write of " : "read of ") + std::to_string(size) + " bytes at " +
         (region.empty() ? Hex(address) : region);
}

}  // namespace

bool IsHostText(uint64_t value) {
  for (auto &r : HostText())
    if (value >= r.first && value < r.end) return true;
  return false;
}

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
  static void SyncPc(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) noexcept {}
  static uint64_t CoreRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *m = static_cast<GuestMemory *>(user);
    return m->engine_.Guard(sim::WidthMask(size), [&] { return m->CoreRead(m->coreFirst_ + offset, size); });
  }
  static void CoreWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *m = static_cast<GuestMemory *>(user);
    m->engine_.Guard([&] { m->CoreWrite(m->coreFirst_ + offset, size, value); });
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

GuestMemory::GuestMemory(Engine &engine, sim::Machine &machine, std::function<std::string(uint64_t)> where,
                         std::function<std::string(const std::string &)> fault)
    : engine_(engine), machine_(machine), where_(std::move(where)), fault_(std::move(fault)) {
  engine_.Hook(UC_HOOK_MEM_UNMAPPED, (void *)&MemoryHooks::Unmapped, this, 1, 0, "unmapped hook");
  engine_.Hook(UC_HOOK_MEM_PROT, (void *)&MemoryHooks::Protected, this, 1, 0, "protection hook");
  // Unicorn stores the program counter before each load and store only while a
  // memory hook exists; without one, a device callback sees the counter of an
  // earlier instruction of the block, and an access's origin would name it.
  engine_.Hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)&MemoryHooks::NoAccess, this, 0, 0,
               "program counter hook");
}

GuestMemory::~GuestMemory() {
  if (guardLow_) mprotect(reinterpret_cast<void *>(guardLow_), kPage, PROT_READ | PROT_WRITE);
}

void GuestMemory::MapHost(uint64_t guest, void *host, uint64_t size, uint32_t perms) {
  engine_.Check(uc_mem_map_ptr(engine_.uc(), guest, PageUp(size), perms, host), "mapping guest memory");
}

void GuestMemory::MapGuestOnly(uint64_t guest, uint64_t size, uint32_t perms, uint8_t fill) {
  engine_.Check(uc_mem_map(engine_.uc(), guest, PageUp(size), perms), "mapping guest memory");
  std::vector<uint8_t> bytes(PageUp(size), fill);
  engine_.Check(uc_mem_write(engine_.uc(), guest, bytes.data(), bytes.size()), "filling guest memory");
}

void GuestMemory::Unmap(uint64_t guest, uint64_t size) { uc_mem_unmap(engine_.uc(), guest, PageUp(size)); }

bool GuestMemory::MapDevices(uint64_t base, uint64_t size) {
  devices_.push_back({this, base});
  return uc_mmio_map(engine_.uc(), base, size, &MemoryHooks::DeviceRead, &devices_.back(),
                     &MemoryHooks::DeviceWrite, &devices_.back()) == UC_ERR_OK;
}

void GuestMemory::MapCoreMemory(uint64_t first, uint64_t end) {
  coreFirst_ = first;
  coreEnd_ = end;
  engine_.Check(uc_mmio_map(engine_.uc(), first, end - first, &MemoryHooks::CoreRead, this, &MemoryHooks::CoreWrite,
                            this),
                "mapping the cores' memory");
  // With a memory hook the emulator keeps the program counter exact at each
  // access: a fault names its instruction and a traced read its origin.
  engine_.Hook(UC_HOOK_MEM_READ, (void *)&MemoryHooks::SyncPc, this, first, end - 1, "core memory read hook");
  engine_.Hook(UC_HOOK_MEM_WRITE, (void *)&MemoryHooks::SyncPc, this, first, end - 1, "core memory write hook");
  if (engine_.x64()) MapGuestOnly(kServiceStubs, kServiceStubsSize, UC_PROT_READ | UC_PROT_EXEC, 0xF4);
}

void GuestMemory::CoreRefuse(bool write, uint64_t address, unsigned size) {
  const sim::Block *b = sim::CoreMemory::Get().Find(address);
  std::string why = !b ? ", which no core handed out"
                       : write ? ", which the driver may not write"
                               : ", which the driver may not read";
  throw GuestError(fault_(AccessText(write, size, address) + why));
}

// The emulator reads an unaligned or wide access to the cores' memory in
// aligned pieces, each its own call here: the instruction's operand tells the
// bytes it reads, which are the ones checked, given and traced (once, with
// its first piece). Bytes of a piece outside them read as zero.
uint64_t GuestMemory::CoreRead(uint64_t address, unsigned size) {
  uint64_t first = address;
  unsigned width = size;
  if (!readAccess || !readAccess(address, size, first, width) || width == 0 || width > 16) {
    first = address;
    width = size;
  }
  const sim::Block *b = sim::CoreMemory::Get().Find(first);
  if (!b || !(b->access & sim::kRead) || width > b->size - (first - b->address)) CoreRefuse(false, first, width);
  uint8_t bytes[16] = {};  // the operand's bytes as the guest sees them
  std::memcpy(bytes, reinterpret_cast<const void *>(first), width);
  ShowStubs(*b, first, width, bytes);
  uint64_t v = 0;
  for (unsigned k = 0; k < size; k++)
    if (address + k >= first && address + k < first + width) v |= uint64_t(bytes[address + k - first]) << (8 * k);
  if (b->traced && address <= first && first < address + size) {
    machine_.traceOrigin = engine_.Pc();
    for (unsigned at = 0; at < width; at += 8) {
      uint64_t piece = 0;
      std::memcpy(&piece, bytes + at, std::min(8u, width - at));
      machine_.TraceTableRead(first + at, std::min(8u, width - at), piece);
    }
  }
  return v;
}

// A wide or unaligned write comes in pieces too, each within the
// instruction's operand: the operand is checked whole at each, so that no
// write is made in part.
void GuestMemory::CoreWrite(uint64_t address, unsigned size, uint64_t value) {
  uint64_t first = address;
  unsigned width = size;
  if (!readAccess || !readAccess(address, size, first, width) || width == 0 || width > 16) {
    first = address;
    width = size;
  }
  if (!sim::CoreMemory::Get().Allows(first, width, sim::kWrite) ||
      !sim::CoreMemory::Get().Allows(address, size, sim::kWrite))
    CoreRefuse(true, first, width);
  std::memcpy(reinterpret_cast<void *>(address), &value, size);
}

// Each aligned word of a block holding the simulator's functions that holds
// one reads as its stub: `bytes` are the `size` bytes at `address`, as copied.
void GuestMemory::ShowStubs(const sim::Block &b, uint64_t address, uint64_t size, uint8_t *bytes) {
  if (!b.code || !engine_.x64()) return;
  for (uint64_t word = address & ~7ull; word < address + size; word += 8) {
    if (word < b.address || word + 8 > b.address + b.size) continue;
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void *>(word), 8);
    if (!IsHostText(value)) continue;
    value = StubFor(value);
    for (unsigned k = 0; k < 8; k++)
      if (word + k >= address && word + k < address + size) bytes[word + k - address] = uint8_t(value >> (8 * k));
  }
}

uint64_t GuestMemory::StubFor(uint64_t hostFunction) {
  auto it = stubOf_.find(hostFunction);
  if (it != stubOf_.end()) return it->second;
  if ((stubs_.size() + 1) * kServiceStubSpacing > kServiceStubsSize)
    throw GuestError("emulator: more functions of the simulator than stubs for them");
  uint64_t stub = kServiceStubs + stubs_.size() * kServiceStubSpacing;
  stubs_.push_back(hostFunction);
  stubOf_[hostFunction] = stub;
  return stub;
}

uint64_t GuestMemory::HostFunction(uint64_t stub) const {
  uint64_t index = (stub - kServiceStubs) / kServiceStubSpacing;
  if ((stub - kServiceStubs) % kServiceStubSpacing || index >= stubs_.size()) return 0;
  return stubs_[index];
}

bool GuestMemory::Reaches(uint64_t address, uint64_t size, bool write) const {
  if (OnStack(address, size)) return true;
  if (sim::CoreMemory::Get().Allows(address, size, write ? sim::kReadWrite : sim::kRead)) return true;
  return inImage && inImage(address, size, write);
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
  // The stack and the cores' blocks are the same bytes in host and guest.
  if (OnStack(address, size)) {
    std::memcpy(out, reinterpret_cast<const void *>(address), size);
    return true;
  }
  if (sim::CoreMemory::Get().Allows(address, size, sim::kRead)) {
    std::memcpy(out, reinterpret_cast<const void *>(address), size);
    // As the guest reads them: the simulator's functions as their stubs.
    ShowStubs(*sim::CoreMemory::Get().Find(address), address, size, static_cast<uint8_t *>(out));
    return true;
  }
  if (InCoreWindow(address, size)) return false;
  return uc_mem_read(engine_.uc(), address, out, size) == UC_ERR_OK;
}

void GuestMemory::Write(uint64_t address, const void *data, size_t size) {
  if (!TryWrite(address, data, size))
    throw GuestError("guest memory at " + Hex(address) + " (" + std::to_string(size) +
                     " bytes) is not memory the guest may write");
}

bool GuestMemory::TryWrite(uint64_t address, const void *data, size_t size) {
  if (OnStack(address, size) || sim::CoreMemory::Get().Allows(address, size, sim::kWrite)) {
    std::memcpy(reinterpret_cast<void *>(address), data, size);
    return true;
  }
  if (InCoreWindow(address, size)) return false;
  return uc_mem_write(engine_.uc(), address, data, size) == UC_ERR_OK;
}

uint32_t GuestMemory::Read32(uint64_t address) {
  uint32_t v = 0;
  Read(address, &v, 4);
  return v;
}

void GuestMemory::Write32(uint64_t address, uint32_t value) { Write(address, &value, 4); }

bool GuestMemory::Unmapped(int type, uint64_t address, int size) {
  uint64_t page = PageDown(address);
  if (type == UC_MEM_FETCH_UNMAPPED) {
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

void GuestMemory::RestoreFlash() noexcept {
  for (auto it = flashRestore_.rbegin(); it != flashRestore_.rend(); ++it)
    std::memcpy(flash_->host + (it->address - flash_->base), it->bytes.data(), it->bytes.size());
  flashRestore_.clear();
}

void GuestMemory::EndOfCalls() { RestoreFlash(); }

void GuestMemory::Rewind() {
  RestoreFlash();
  flashWritesDropped_ = 0;
}

}  // namespace emu
