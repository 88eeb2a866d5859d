#include "sim/emu/cpu.h"

#include <capstone/capstone.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/emu/coverage_record.h"

// libunicorn keeps one translation-cache block for the life of the process;
// LeakSanitizer would report it at the exit of every program that runs a guest.
extern "C" const char *__lsan_default_suppressions() { return "leak:tb_invalidate_phys_page_fast\n"; }

namespace emu {

namespace {

constexpr uint64_t kInterruptFlag = 1u << 9;

uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
uint64_t PageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

std::string BaseName(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Instructions the host seam stands for: they change or read the machine's
// processor state, so the simulator sees each one before it runs.
enum class Site { None, Cli, Sti, Pushf, Sidt };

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

constexpr uint64_t kProgressBlocks = 1u << 20;

}  // namespace

// Unicorn's callbacks, forwarded to the Cpu. A callback never lets an
// exception into Unicorn: it records the error and stops the run instead.
struct CpuHooks {
  // Runs a member and turns an exception into a stop with the error kept.
  template <class F>
  static void Guarded(Cpu *cpu, F &&f) {
    try {
      f();
    } catch (const std::exception &e) {
      if (cpu->pendingError_.empty()) cpu->pendingError_ = e.what();
      uc_emu_stop(cpu->uc_);
    }
  }
  static void Compare(uc_engine *, uint64_t address, uint64_t a, uint64_t b, uint32_t bits, void *) {
    if (Cpu::compareObserver) Cpu::compareObserver->Compare(address, a, b, bits);
  }
  static void Block(uc_engine *, uint64_t address, uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    Guarded(cpu, [&] { cpu->OnBlock(address, size); });
  }
  static void Stub(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    Guarded(cpu, [&] { cpu->OnStub(address); });
  }
  static void SiteHook(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    Guarded(cpu, [&] { cpu->OnSite(address); });
  }
  // Unicorn does not bring the program counter up to date before port I/O:
  // the instruction is found from the block it runs in.
  static uint32_t In(uc_engine *, uint32_t port, int size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->machine_.traceOrigin = cpu->IoOrigin();
    return cpu->machine_.IoRead((uint16_t)port, (unsigned)size);
  }
  static void Out(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->machine_.traceOrigin = cpu->IoOrigin();
    cpu->machine_.IoWrite((uint16_t)port, (unsigned)size, value);
  }
  // Before a memory-mapped access it does: the program counter is exact here.
  static uint64_t MmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *r = static_cast<Cpu::MmioRegion *>(user);
    r->cpu->machine_.traceOrigin = r->cpu->Pc();
    return r->cpu->machine_.MmioRead(r->base + offset, size);
  }
  static void MmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *r = static_cast<Cpu::MmioRegion *>(user);
    r->cpu->machine_.traceOrigin = r->cpu->Pc();
    r->cpu->machine_.MmioWrite(r->base + offset, size, value);
  }
  static uint64_t StackRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void *>(cpu->stackLow_ + offset), size);
    return v;
  }
  static void StackWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    std::memcpy(reinterpret_cast<void *>(cpu->stackLow_ + offset), &value, size);
  }
  static bool Unmapped(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t,
                       void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    uint64_t page = PageDown(address);
    if (type == UC_MEM_FETCH_UNMAPPED) {
      bool w = false, x = false;
      if (cpu->mode_ == Cpu::Mode::X64 && cpu->HostMemoryAt(address, w, x) && x) {
        // Host code: a page of HLT in the guest, served by the code hook.
        if (uc_mem_map(uc, page, kPage, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK) {
          std::vector<uint8_t> hlt(kPage, 0xF4);
          uc_mem_write(uc, page, hlt.data(), hlt.size());
          // A call there starts a block: the block hook serves it.
          cpu->hltPages_.insert(page);
          return true;
        }
      }
      cpu->faultAddress_ = address;
      cpu->faultKind_ = address < kPage
                            ? "call through a null pointer (a table slot the simulator does not provide)"
                            : "execution at unmapped address " + Hex(address);
      return false;
    }
    bool write = type == UC_MEM_WRITE_UNMAPPED;
    if (cpu->guardLow_ && address >= cpu->guardLow_ && address < cpu->stackLow_) {
      cpu->faultAddress_ = address;
      cpu->faultKind_ = "stack overflow (" + std::string(write ? "write" : "read") + " at " +
                        Hex(address) + ", the guard page below the stack)";
      return false;
    }
    // A device the machine maps outside the window below 4 GiB (e.g. a BAR).
    for (auto &window : cpu->machine_.MmioWindows())
      if (address >= window.base && address - window.base < window.size) {
        if (cpu->MapMmio(page, kPage)) return true;
        break;
      }
    bool w = false, x = false;
    if (cpu->mode_ == Cpu::Mode::X64 && cpu->HostMemoryAt(address, w, x) && !x) {
      // Host data handed to the guest (tables, pool, buffers): seen at its own address.
      uint32_t perms = UC_PROT_READ | (w ? UC_PROT_WRITE : 0);
      if (uc_mem_map_ptr(uc, page, kPage, perms, reinterpret_cast<void *>(page)) == UC_ERR_OK) {
        cpu->lazyPages_.push_back(page);
        return true;
      }
    }
    cpu->faultAddress_ = address;
    cpu->faultKind_ = std::string(write ? "write of " : "read of ") + std::to_string(size) +
                      " bytes at unmapped address " + Hex(address);
    return false;
  }
  static bool Protected(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                        void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    if (type == UC_MEM_WRITE_PROT && cpu->flash_ && cpu->flash_->Contains(address) &&
        cpu->flash_->Contains(address + size - 1)) {
      // The store goes ahead into the copy and is put back before the next read.
      uint8_t *p = cpu->flash_->host + (address - cpu->flash_->base);
      cpu->flashRestore_.push_back({address, std::vector<uint8_t>(p, p + size)});
      cpu->flashWritesDropped++;
      cpu->machine_.Note("flash: write" + std::to_string(size * 8) + " " + cpu->Where(address) +
                         " <- " + Hex((uint64_t)value & sim::WidthMask((unsigned)size)) +
                         " dropped");
      return true;
    }
    cpu->faultAddress_ = address;
    cpu->faultKind_ = type == UC_MEM_WRITE_PROT   ? "write into read-only " + cpu->Where(address)
                      : type == UC_MEM_FETCH_PROT ? "execution of data at " + cpu->Where(address)
                                                  : "read of protected " + cpu->Where(address);
    return false;
  }
  static void FlashRead(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *user) {
    static_cast<Cpu *>(user)->RestoreFlash();
  }
  static bool Invalid(uc_engine *, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->faultKind_ = "invalid instruction";
    return false;
  }
};

Cpu::Cpu(sim::Machine &machine, Mode mode, uint64_t mmioEnd) : machine_(machine), mode_(mode) {
  StartCoverageRecordingFromEnvironment();
  CheckUc(uc_open(UC_ARCH_X86, mode == Mode::X64 ? UC_MODE_64 : UC_MODE_32, &uc_), "uc_open");
  MapGuestOnly(stubPage_, kPage, UC_PROT_READ | UC_PROT_EXEC, 0xF4);
  returnTrap_ = stubPage_ + kPage - 1;
  if (!MapMmio(kMmioWindowBase, mmioEnd - kMmioWindowBase)) throw GuestError("emulator: cannot map the device window");
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, mode == Mode::X64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK)
    throw GuestError("emulator: cannot open the instruction decoder");
  capstone_ = handle;
  // No hook runs per instruction: blocks are counted as they start, and only
  // the service pages and the processor-state instructions have code hooks.
  uc_hook h;
  CheckUc(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void *)&CpuHooks::Block, this, 1, 0), "block hook");
  CheckUc(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void *)&CpuHooks::Stub, this, stubPage_, stubPage_ + kPage - 1),
          "service page hook");
  CheckUc(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)&CpuHooks::In, this, 1, 0, UC_X86_INS_IN), "IN hook");
  CheckUc(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)&CpuHooks::Out, this, 1, 0, UC_X86_INS_OUT), "OUT hook");
  CheckUc(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, (void *)&CpuHooks::Unmapped, this, 1, 0), "unmapped hook");
  CheckUc(uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, (void *)&CpuHooks::Protected, this, 1, 0), "protection hook");
  CheckUc(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, (void *)&CpuHooks::Invalid, this, 1, 0), "invalid-instruction hook");
  if (compareObserver)
    CheckUc(uc_hook_add(uc_, &h, UC_HOOK_TCG_OPCODE, (void *)&CpuHooks::Compare, this, 1, 0, UC_TCG_OP_SUB,
                        UC_TCG_OP_FLAG_CMP),
            "compare hook");
}

Cpu::~Cpu() {
  if (checkpoint_) uc_context_free(checkpoint_);
  if (uc_) uc_close(uc_);
  if (capstone_) {
    csh handle = capstone_;
    cs_close(&handle);
  }
  for (size_t i = 0; i < hostBlocks_.size(); i++) munmap(hostBlocks_[i], hostBlockSizes_[i]);
}

void Cpu::Checkpoint(const std::vector<HostRegion> &regions) {
  if (depth_) throw GuestError("emulator: checkpoint while the guest runs");
  if (!checkpoint_) CheckUc(uc_context_alloc(uc_, &checkpoint_), "saving the processor state");
  CheckUc(uc_context_save(uc_, checkpoint_), "saving the processor state");
  checkpointBytes_.clear();
  for (auto &r : regions) checkpointBytes_.emplace_back(r.host, std::vector<uint8_t>(r.host, r.host + r.size));
}

void Cpu::Rewind() {
  if (depth_) throw GuestError("emulator: rewind while the guest runs");
  if (!checkpoint_) throw GuestError("emulator: rewind without a checkpoint");
  CheckUc(uc_context_restore(uc_, checkpoint_), "restoring the processor state");
  for (auto &[host, bytes] : checkpointBytes_) std::memcpy(host, bytes.data(), bytes.size());
  DropLazyPages();
  RestoreFlash();
  flashWritesDropped = 0;
  instructionsExecuted = 0;
  hostCalls = 0;
  callExecuted_ = quietExecuted_ = lastActivity_ = 0;
  pendingError_.clear();
  faultKind_.clear();
  block_ = nullptr;
  blockStart_ = 0;
  machine_.traceOrigin = 0;
}

bool Cpu::MapMmio(uint64_t base, uint64_t size) {
  mmio_.push_back({this, base});
  return uc_mmio_map(uc_, base, size, &CpuHooks::MmioRead, &mmio_.back(), &CpuHooks::MmioWrite,
                     &mmio_.back()) == UC_ERR_OK;
}

void Cpu::CheckUc(int err, const char *what) {
  if (err != UC_ERR_OK)
    throw GuestError(std::string("emulator: ") + what + ": " + uc_strerror((uc_err)err));
}

void Cpu::MapHost(uint64_t guest, void *host, uint64_t size, uint32_t perms) {
  CheckUc(uc_mem_map_ptr(uc_, guest, PageUp(size), perms, host), "mapping guest memory");
}

void Cpu::MapGuestOnly(uint64_t guest, uint64_t size, uint32_t perms, uint8_t fill) {
  CheckUc(uc_mem_map(uc_, guest, PageUp(size), perms), "mapping guest memory");
  std::vector<uint8_t> bytes(PageUp(size), fill);
  CheckUc(uc_mem_write(uc_, guest, bytes.data(), bytes.size()), "filling guest memory");
}

void Cpu::Protect(uint64_t guest, uint64_t size, uint32_t perms) {
  CheckUc(uc_mem_protect(uc_, guest, PageUp(size), perms), "protecting guest memory");
}

void Cpu::Unmap(uint64_t guest, uint64_t size) { uc_mem_unmap(uc_, guest, PageUp(size)); }

GuestImage &Cpu::LoadImage(const std::string &path, uint64_t guestBase, bool flash) {
  auto img = std::make_unique<GuestImage>();
  img->pe = ReadImage(path, mode_ == Mode::X64 ? host::MACHINE_X64 : host::MACHINE_I386);
  img->name = BaseName(path);
  img->mappedSize = PageUp(img->pe.sizeOfImage);
  void *host = mmap(nullptr, img->mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (host == MAP_FAILED) throw LoadError(path + ": no memory for the image");
  hostBlocks_.push_back(host);
  hostBlockSizes_.push_back(img->mappedSize);
  img->host = static_cast<uint8_t *>(host);
  img->base = mode_ == Mode::X64 ? reinterpret_cast<uint64_t>(host) : guestBase;
  try {
    host::Bytes laid = img->pe.Load(img->base);
    std::memcpy(img->host, laid.data(), laid.size());
  } catch (const std::exception &e) {
    throw LoadError(path + ": " + e.what());
  }
  img->symbols = MapFor(img->pe, path);
  if (flash) {
    MapHost(img->base, img->host, img->mappedSize, UC_PROT_READ | UC_PROT_EXEC);
    flash_ = img.get();
    uc_hook h;
    CheckUc(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, (void *)&CpuHooks::FlashRead, this, img->base,
                        img->base + img->mappedSize - 1),
            "flash read hook");
  } else {
    MapHost(img->base, img->host, img->mappedSize, UC_PROT_READ);
    for (uint64_t off = 0; off < img->mappedSize; off += kPage) {
      uint32_t perms = UC_PROT_READ;
      for (auto &s : img->pe.sections) {
        uint64_t first = PageDown(s.virtualAddress), end = PageUp((uint64_t)s.virtualAddress + std::max(s.virtualSize, s.rawSize));
        if (off >= first && off < end)
          perms |= (s.Writable() ? UC_PROT_WRITE : 0) | (s.Executable() ? UC_PROT_EXEC : 0);
      }
      if (perms != UC_PROT_READ) Protect(img->base + off, kPage, perms);
    }
  }
  HookSites(*img);
  images_.push_back(std::move(img));
  if (blockObserver) blockObserver->Loaded(*this, *images_.back());
  return *images_.back();
}

void Cpu::HookSites(const GuestImage &img) {
  // Every place in the code where such an instruction could start gets a hook;
  // one that is in fact the middle of another instruction never fires.
  bool x64 = mode_ == Mode::X64;
  for (auto &sec : img.pe.sections) {
    if (!sec.Executable()) continue;
    uint64_t first = sec.virtualAddress;
    uint64_t end = std::min<uint64_t>(img.mappedSize, first + std::max(sec.virtualSize, sec.rawSize));
    for (uint64_t off = first; off < end; off++)
      if (SiteAt(img.host + off, end - off, x64) != Site::None) {
        uc_hook h;
        CheckUc(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void *)&CpuHooks::SiteHook, this, img.base + off, img.base + off),
                "instruction hook");
      }
  }
}

const GuestImage *Cpu::ImageAt(uint64_t address) const {
  for (auto &i : images_)
    if (i->Contains(address)) return i.get();
  return nullptr;
}

std::string Cpu::Where(uint64_t address) const {
  if (const GuestImage *i = ImageAt(address)) return i->Where(address);
  return Hex(address);
}

void Cpu::SetStack(uint8_t *hostBase, uint64_t size) {
  guardLow_ = reinterpret_cast<uint64_t>(hostBase);
  stackLow_ = guardLow_ + kPage;
  stackTop_ = guardLow_ + size;
  mprotect(hostBase, kPage, PROT_NONE);
  // The stack is served as a device backed by its host memory: this Unicorn
  // sends every store into RAM through its self-modifying-code check, which
  // costs more than a device access, and a wait stores on every poll.
  CheckUc(uc_mmio_map(uc_, stackLow_, PageUp(size - kPage), &CpuHooks::StackRead, this, &CpuHooks::StackWrite, this),
          "mapping the guest stack");
}

uint64_t Cpu::AddStub(const std::string &name, std::function<uint64_t()> handler) {
  if (stubs_.size() + 1 >= kPage - 1) throw GuestError("emulator: too many service stubs");
  stubs_.push_back({name, std::move(handler)});
  return stubPage_ + stubs_.size() - 1;
}

uint64_t Cpu::Reg(int id) {
  uint64_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Cpu::SetReg(int id, uint64_t value) { uc_reg_write(uc_, id, &value); }

uint64_t Cpu::Pc() { return Reg(mode_ == Mode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP); }

bool Cpu::OnStack(uint64_t address, size_t size) const {
  return address >= stackLow_ && address < stackTop_ && size <= stackTop_ - address;
}

void Cpu::Read(uint64_t address, void *out, size_t size) {
  if (OnStack(address, size)) {
    std::memcpy(out, reinterpret_cast<const void *>(address), size);
    return;
  }
  if (uc_mem_read(uc_, address, out, size) != UC_ERR_OK)
    throw GuestError("guest memory at " + Hex(address) + " (" + std::to_string(size) +
                     " bytes) is not mapped");
}

void Cpu::Write(uint64_t address, const void *data, size_t size) {
  if (OnStack(address, size)) {
    std::memcpy(reinterpret_cast<void *>(address), data, size);
    return;
  }
  if (uc_mem_write(uc_, address, data, size) != UC_ERR_OK)
    throw GuestError("guest memory at " + Hex(address) + " (" + std::to_string(size) +
                     " bytes) is not mapped");
}

uint32_t Cpu::Read32(uint64_t address) {
  uint32_t v = 0;
  Read(address, &v, 4);
  return v;
}

void Cpu::Write32(uint64_t address, uint32_t value) { Write(address, &value, 4); }

uint64_t Cpu::Arg(unsigned index) {
  if (mode_ == Mode::Ia32) return Read32((uint32_t)Reg(UC_X86_REG_ESP) + 4 + 4 * index);
  static const int regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  if (index < 4) return Reg(regs[index]);
  uint64_t v = 0;
  try {
    Read(Reg(UC_X86_REG_RSP) + 0x28 + 8 * (index - 4), &v, 8);
  } catch (const GuestError &) {
    return 0;
  }
  return v;
}

void Cpu::SyncInterruptFlag() {
  uint64_t flags = Reg(UC_X86_REG_EFLAGS);
  flags = machine_.interruptsEnabled ? (flags | kInterruptFlag) : (flags & ~kInterruptFlag);
  SetReg(UC_X86_REG_EFLAGS, flags);
}

std::string Cpu::LastServiceCall() const {
  for (auto it = machine_.trace.rbegin(); it != machine_.trace.rend(); ++it)
    if (it->kind == sim::TraceKind::Call) return it->name;
  return "none";
}

std::string Cpu::FaultMessage(const std::string &what, uint64_t pc) {
  std::string where = Where(pc);
  if (!ImageAt(pc)) {
    uint64_t sp = Reg(mode_ == Mode::X64 ? UC_X86_REG_RSP : UC_X86_REG_ESP), ret = 0;
    bool read = OnStack(sp, 8) ? (Read(sp, &ret, mode_ == Mode::X64 ? 8 : 4), true)
                               : uc_mem_read(uc_, sp, &ret, mode_ == Mode::X64 ? 8 : 4) == UC_ERR_OK;
    if (read && ImageAt(ret))
      where += ", called from " + Where(ret);
  }
  return "guest fault in " + where + ": " + what + "; last service call: " + LastServiceCall();
}

void Cpu::Fail(const std::string &what) { FailAt(what, Pc()); }

void Cpu::FailAt(const std::string &what, uint64_t pc) {
  if (pendingError_.empty()) pendingError_ = FaultMessage(what, pc);
  uc_emu_stop(uc_);
}

bool Cpu::HostMemoryAt(uint64_t address, bool &writable, bool &executable) {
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

void Cpu::DropLazyPages() {
  for (uint64_t p : lazyPages_) uc_mem_unmap(uc_, p, kPage);
  lazyPages_.clear();
}

void Cpu::RestoreFlash() {
  for (auto it = flashRestore_.rbegin(); it != flashRestore_.rend(); ++it)
    std::memcpy(flash_->host + (it->address - flash_->base), it->bytes.data(), it->bytes.size());
  flashRestore_.clear();
}

const Cpu::BlockInfo &Cpu::Decode(uint64_t address, uint32_t size) {
  uint64_t key = address | (uint64_t)size << 48;
  auto it = blocks_.find(key);
  if (it != blocks_.end()) return it->second;
  BlockInfo info;
  const GuestImage *img = ImageAt(address);
  const uint8_t *code = img->host + (address - img->base);
  size_t avail = std::min<uint64_t>(size ? size : 16, img->base + img->mappedSize - address);
  uint64_t at = address;
  csh handle = capstone_;
  cs_insn *insn = cs_malloc(handle);
  while (avail && cs_disasm_iter(handle, &code, &avail, &at, insn)) {
    info.instructions++;
    switch (insn->id) {
      case X86_INS_PAUSE: info.pauses++; break;
      case X86_INS_IN: case X86_INS_OUT:
      case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
      case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
        info.ioSites.push_back(insn->address);
        break;
      default: break;
    }
  }
  cs_free(insn, 1);
  // Bytes the decoder does not know still run as one instruction at least.
  if (!info.instructions) info.instructions = 1;
  return blocks_.emplace(key, std::move(info)).first->second;
}

// Runs for every block: the cold paths live in functions of their own, so
// that this one keeps a small frame.
void Cpu::OnBlock(uint64_t address, uint32_t size) {
  uint64_t key = address | (uint64_t)size << 48;
  RecentBlock &recent = recent_[(key ^ key >> 7) & 63];
  if (recent.key != key && !LookUpBlock(address, size, recent)) return;
  const BlockInfo &info = *recent.info;
  block_ = &info;
  blockStart_ = address;
  ioIndex_ = 0;
  if (blockObserver) blockObserver->Block(*this, address, size);
  instructionsExecuted += info.instructions;
  callExecuted_ += info.instructions;
  // A pause spends time, nothing else: the machine counts it as the host seam does.
  machine_.pauseCount += info.pauses;
  uint64_t activity = machine_.accessCount + hostCalls;
  if (activity != lastActivity_) {
    lastActivity_ = activity;
    quietExecuted_ = 0;
  }
  quietExecuted_ += info.instructions;
  if (callExecuted_ > instructionBudget || quietExecuted_ > quietBudget) return Runaway(address);
  if (++blocksRun_ % kProgressBlocks == 0 && progress) progress(*this);
}

// A block not run lately: host code is served here; image code is decoded
// once. False when the block is not the guest's to run on.
bool Cpu::LookUpBlock(uint64_t address, uint32_t size, RecentBlock &recent) {
  if (address >= stubPage_ && address < stubPage_ + kPage) return false;
  // Host code: the block starts where the guest called it.
  if (hltPages_.count(PageDown(address))) {
    OnHostCall(address);
    return false;
  }
  if (!ImageAt(address)) {
    FailAt("execution outside the images", address);
    return false;
  }
  recent = {address | (uint64_t)size << 48, &Decode(address, size)};
  return true;
}

void Cpu::Runaway(uint64_t address) {
  if (callExecuted_ > instructionBudget)
    return FailAt("runaway: more than " + std::to_string(instructionBudget) +
                      " instructions in one call into the guest",
                  address);
  FailAt("runaway: more than " + std::to_string(quietBudget) +
             " instructions without a device access or service call",
         address);
}

uint64_t Cpu::IoOrigin() {
  if (block_ && ioIndex_ < block_->ioSites.size()) return block_->ioSites[ioIndex_++];
  // A repeated string instruction comes back to the hook with each element.
  if (block_ && !block_->ioSites.empty()) return block_->ioSites.back();
  return Pc();
}

void Cpu::OnStub(uint64_t address) {
  if (address == returnTrap_) return;
  size_t index = address - stubPage_;
  if (index >= stubs_.size()) return Fail("call of an unassigned service stub");
  OnHostCall(address);
}

void Cpu::OnSite(uint64_t address) {
  const GuestImage *img = ImageAt(address);
  if (!img) return;
  machine_.traceOrigin = address;
  const uint8_t *p = img->host + (address - img->base);
  switch (SiteAt(p, img->base + img->mappedSize - address, mode_ == Mode::X64)) {
    case Site::Cli:
      machine_.TraceCall("DisableInterrupts");
      if (machine_.interruptsEnabled) machine_.interruptFlagChanges++;
      machine_.interruptsEnabled = false;
      return;
    case Site::Sti:
      machine_.TraceCall("EnableInterrupts");
      if (!machine_.interruptsEnabled) machine_.interruptFlagChanges++;
      machine_.interruptsEnabled = true;
      return;
    case Site::Pushf:
      machine_.flagsReads++;
      machine_.TraceCall("ReadFlags");
      SyncInterruptFlag();
      return;
    case Site::Sidt: {
      machine_.TraceCall("ReadIdtr");
      uc_x86_mmr idtr{};
      idtr.base = machine_.idtBase;
      idtr.limit = machine_.idtLimit;
      uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr);
      return;
    }
    case Site::None:
      return;
  }
}

void Cpu::OnHostCall(uint64_t address) {
  hostCalls++;
  RestoreFlash();
  bool x64 = mode_ == Mode::X64;
  uint64_t sp = Reg(x64 ? UC_X86_REG_RSP : UC_X86_REG_ESP);
  uint64_t ret = 0;
  Read(sp, &ret, x64 ? 8 : 4);
  // What the service does is traced at its call site.
  machine_.traceOrigin = ret;
  uint64_t result = 0;
  try {
    if (address >= stubPage_ && address < stubPage_ + kPage) {
      auto &stub = stubs_[address - stubPage_];
      try {
        result = stub.second();
      } catch (const GuestError &e) {
        throw GuestError(FaultMessage(stub.first + ": " + e.what(), address));
      }
    } else {
      using HostFn = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                         uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
      uint64_t a[10];
      for (unsigned i = 0; i < 10; i++) a[i] = Arg(i);
      auto fn = reinterpret_cast<HostFn>(address);
      result = fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    }
  } catch (const std::exception &e) {
    if (pendingError_.empty()) pendingError_ = e.what();
    uc_emu_stop(uc_);
    return;
  }
  if (!pendingError_.empty()) {
    uc_emu_stop(uc_);
    return;
  }
  if (x64) {
    SetReg(UC_X86_REG_RAX, result);
    SetReg(UC_X86_REG_RSP, sp + 8);
    SetReg(UC_X86_REG_RIP, ret);
  } else {
    SetReg(UC_X86_REG_EAX, (uint32_t)result);
    SetReg(UC_X86_REG_ESP, (uint32_t)(sp + 4));
    SetReg(UC_X86_REG_EIP, (uint32_t)ret);
  }
  SyncInterruptFlag();
}

uint64_t Cpu::Call(uint64_t address, const std::vector<uint64_t> &args) {
  if (!stackTop_) throw GuestError("emulator: no guest stack");
  bool x64 = mode_ == Mode::X64;
  uc_context *saved = nullptr;
  if (depth_ > 0) {
    CheckUc(uc_context_alloc(uc_, &saved), "saving the guest context");
    uc_context_save(uc_, saved);
  }
  uint64_t sp = depth_ == 0 ? stackTop_ - 256 : Reg(x64 ? UC_X86_REG_RSP : UC_X86_REG_ESP) - 256;
  sp &= ~0xFull;
  depth_++;
  std::string error;
  uint64_t result = 0;
  uint64_t outerExecuted = callExecuted_, outerOrigin = machine_.traceOrigin;
  callExecuted_ = 0;
  block_ = nullptr;
  try {
    if (x64) {
      size_t onStack = args.size() > 4 ? args.size() - 4 : 0;
      sp -= (onStack * 8 + 15) & ~15ull;
      sp -= 0x20;
      for (size_t i = 0; i < onStack; i++) Write(sp + 0x20 + 8 * i, &args[4 + i], 8);
      static const int regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
      for (size_t i = 0; i < 4; i++) SetReg(regs[i], i < args.size() ? args[i] : 0);
      sp -= 8;
      Write(sp, &returnTrap_, 8);
      SetReg(UC_X86_REG_RSP, sp);
    } else {
      sp -= 4 * args.size();
      for (size_t i = 0; i < args.size(); i++) Write32(sp + 4 * i, (uint32_t)args[i]);
      sp -= 4;
      Write32(sp, (uint32_t)returnTrap_);
      SetReg(UC_X86_REG_ESP, sp);
    }
    SyncInterruptFlag();
    faultKind_.clear();
    uc_err err = uc_emu_start(uc_, address, returnTrap_, 0, 0);
    uint64_t pc = Reg(x64 ? UC_X86_REG_RIP : UC_X86_REG_EIP);
    if (!pendingError_.empty()) {
      error = pendingError_;
      pendingError_.clear();
    } else if (err != UC_ERR_OK) {
      error = FaultMessage(faultKind_.empty() ? std::string(uc_strerror(err)) : faultKind_, pc);
    } else if (pc != returnTrap_) {
      error = FaultMessage("the guest stopped without returning", pc);
    }
    result = Reg(x64 ? UC_X86_REG_RAX : UC_X86_REG_EAX);
    if (!x64) result &= 0xFFFFFFFFu;
  } catch (const std::exception &e) {
    error = e.what();
  }
  callExecuted_ = outerExecuted;
  machine_.traceOrigin = outerOrigin;
  if (saved) {
    uc_context_restore(uc_, saved);
    uc_context_free(saved);
  }
  depth_--;
  if (depth_ == 0) {
    DropLazyPages();
    RestoreFlash();
    hostMaps_.clear();
  }
  if (!error.empty()) throw GuestError(error);
  return result;
}

}  // namespace emu

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <setjmp.h>

// Unicorn leaves generated code by a long jump out of it, once for every PAUSE
// among other times: a wait that polls millions of times jumps as often.
// AddressSanitizer's own jump clears the shadow of the stack above it and asks
// the kernel for the signal stack each time, which doubled a sanitised boot.
// Unicorn's frames carry no shadow (the library is not instrumented), so its
// jumps go straight to the C library's; any other caller keeps the clearing.
// Not instrumented itself: its own frame must leave no shadow behind.
extern "C" [[noreturn, gnu::no_sanitize_address]] void __longjmp_chk(sigjmp_buf env, int value) {
  using Jump = void (*)(sigjmp_buf, int);
  static const Jump libc = [] {
    void *handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return handle ? reinterpret_cast<Jump>(dlsym(handle, "__longjmp_chk")) : nullptr;
  }();
  static void *unicornBase = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<void *>(&uc_emu_start), &info) ? info.dli_fbase : nullptr;
  }();
  // The few places Unicorn jumps from, once each found to be Unicorn's.
  static thread_local void *known[8];
  void *caller = __builtin_return_address(0);
  bool fromUnicorn = false;
  for (void *k : known) fromUnicorn |= k == caller;
  if (!fromUnicorn) {
    Dl_info info{};
    fromUnicorn = unicornBase && dladdr(caller, &info) && info.dli_fbase == unicornBase;
    if (fromUnicorn)
      for (void *&k : known)
        if (!k) {
          k = caller;
          break;
        }
  }
  if (!fromUnicorn) __asan_handle_no_return();
  if (!libc) __builtin_trap();
  libc(env, value);
  __builtin_unreachable();
}
#endif
