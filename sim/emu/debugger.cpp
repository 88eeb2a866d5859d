/*
 * Lets an outside debugger stop, inspect and change one emulated processor through Unicorn hooks.
 * A watched access or port is only recorded as pending when it happens; the stop is raised before
 * the next image instruction, or when the host's call returns, so the debugger sees the state
 * after the access. Each stop hands control to the debugger, whose answer decides whether the
 * guest steps or runs on. Changes to hooks, registers or code mark the running translated block
 * stale, and a stale block is left and entered again at the program counter. The block serial and
 * address remembered at that point keep the same stop from being reported twice.
 */
#include "sim/emu/debugger.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "sim/emu/cpu.h"

namespace emu {

namespace {

constexpr uint64_t kLongestWatch = 0x10000;

// One register under the debugger's name for it. The widths reach 10 bytes at most, so a value
// fits the 16-byte buffers that the register functions use.
struct RegisterName {
  const char *name;
  int id;
  unsigned bytes;  // as Unicorn gives it
};

const RegisterName kCommon[] = {
    {"eflags", UC_X86_REG_EFLAGS, 4}, {"cs", UC_X86_REG_CS, 2},      {"ss", UC_X86_REG_SS, 2},
    {"ds", UC_X86_REG_DS, 2},         {"es", UC_X86_REG_ES, 2},      {"fs", UC_X86_REG_FS, 2},
    {"gs", UC_X86_REG_GS, 2},         {"st0", UC_X86_REG_FP0, 10},   {"st1", UC_X86_REG_FP1, 10},
    {"st2", UC_X86_REG_FP2, 10},      {"st3", UC_X86_REG_FP3, 10},   {"st4", UC_X86_REG_FP4, 10},
    {"st5", UC_X86_REG_FP5, 10},      {"st6", UC_X86_REG_FP6, 10},   {"st7", UC_X86_REG_FP7, 10},
    {"fctrl", UC_X86_REG_FPCW, 2},    {"fstat", UC_X86_REG_FPSW, 2}, {"ftag", UC_X86_REG_FPTAG, 2},
    {"fiseg", UC_X86_REG_FCS, 2},     {"fioff", UC_X86_REG_FIP, 4},  {"foseg", UC_X86_REG_FDS, 2},
    {"fooff", UC_X86_REG_FDP, 4},     {"fop", UC_X86_REG_FOP, 2},
};
const RegisterName kIa32[] = {
    {"eax", UC_X86_REG_EAX, 4}, {"ecx", UC_X86_REG_ECX, 4}, {"edx", UC_X86_REG_EDX, 4},
    {"ebx", UC_X86_REG_EBX, 4}, {"esp", UC_X86_REG_ESP, 4}, {"ebp", UC_X86_REG_EBP, 4},
    {"esi", UC_X86_REG_ESI, 4}, {"edi", UC_X86_REG_EDI, 4}, {"eip", UC_X86_REG_EIP, 4},
};
const RegisterName kX64[] = {
    {"rax", UC_X86_REG_RAX, 8}, {"rbx", UC_X86_REG_RBX, 8}, {"rcx", UC_X86_REG_RCX, 8}, {"rdx", UC_X86_REG_RDX, 8},
    {"rsi", UC_X86_REG_RSI, 8}, {"rdi", UC_X86_REG_RDI, 8}, {"rbp", UC_X86_REG_RBP, 8}, {"rsp", UC_X86_REG_RSP, 8},
    {"r8", UC_X86_REG_R8, 8},   {"r9", UC_X86_REG_R9, 8},   {"r10", UC_X86_REG_R10, 8}, {"r11", UC_X86_REG_R11, 8},
    {"r12", UC_X86_REG_R12, 8}, {"r13", UC_X86_REG_R13, 8}, {"r14", UC_X86_REG_R14, 8}, {"r15", UC_X86_REG_R15, 8},
    {"rip", UC_X86_REG_RIP, 8},
};

// Gives null for a name the mode does not have: "rax" is found only in X64, "eax" only in IA32.
const RegisterName *FindRegister(const std::string &name, bool x64) {
  for (auto &r : kCommon)
    if (name == r.name) return &r;
  if (x64) {
    for (auto &r : kX64)
      if (name == r.name) return &r;
  } else {
    for (auto &r : kIa32)
      if (name == r.name) return &r;
  }
  return nullptr;
}

}  // namespace

// Unicorn's callbacks for the debugger's hooks, under the engine's Guard.
struct DebugHooks {
  // Serves both the breakpoints' hooks and the hook on every instruction, so one instruction can
  // arrive here twice; AtInstruction tells the repeat by block and address. Its result can be
  // dropped here, since a stop that must leave the block has set the program counter by then.
  static void Code(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *d = static_cast<CpuDebug *>(user);
    d->engine_.Guard([&] { d->AtInstruction(address); });
  }
  static void Memory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
    auto *d = static_cast<CpuDebug *>(user);
    d->engine_.Guard([&] {
      // Device registers are the bus's to report, with the value the device gave.
      if (d->IsDevice(address)) return;
      Access access = type == UC_MEM_WRITE ? Access::Write : Access::Read;
      // Both ends are inclusive, so a partial overlap counts. With 0x1000 to 0x1003 watched, an
      // 8-byte access at 0xFFC ends at 0x1003 and hits; the address reported is 0x1000, the first
      // one both share.
      for (auto &w : d->watches_)
        if (((int)w.access & (int)access) && address <= w.last && address + (uint64_t)size - 1 >= w.first)
          return d->Hit(DebugStop(DebugStop::Kind::Watch, std::max(address, w.first), access, (unsigned)size));
    });
  }
};

CpuDebug::CpuDebug(Cpu &cpu, Debugger &debugger) : cpu_(cpu), engine_(cpu.engine_), debugger_(debugger) {}

// Another observer may have taken the machine's slot since; it is cleared only while it still
// points here.
CpuDebug::~CpuDebug() {
  if (cpu_.machine_.accessObserver == this) cpu_.machine_.accessObserver = nullptr;
}

bool CpuDebug::IsDevice(uint64_t address) const {
  if (address >= kMmioWindowBase && address < cpu_.mmioEnd_) return true;
  // Subtracting the base, rather than adding the size to it, keeps a window at the top of the
  // address space from wrapping.
  for (auto &w : cpu_.machine_.MmioWindows())
    if (address >= w.base && address - w.base < w.size) return true;
  return false;
}

// Drops the translations of [first, end), so that the next run of that code picks up the hooks and
// bytes now in place. Hooks take effect only in code translated after they were added.
void CpuDebug::Invalidate(uint64_t first, uint64_t end) {
  // Unicorn finds the range from its first page, and nothing from a page
  // that is not executable (an image's headers): page by page.
  for (uint64_t page = PageDown(first); page < end; page += kPage)
    uc_ctl_remove_cache(engine_.uc(), std::max(first, page), std::min(end, page + kPage));
}

void CpuDebug::InvalidateCode() {
  for (auto &img : cpu_.images_) Invalidate(img->base, img->base + img->mappedSize);
}

// An empty string means success, also for an address that already has a breakpoint: there is one
// hook per address, and one removal takes it away.
std::string CpuDebug::InsertBreakpoint(uint64_t address) {
  if (!engine_.x64() && address > 0xFFFFFFFF) return "beyond the 32-bit address space";
  if (breakpoints_.count(address)) return "";
  uc_hook h;
  if (uc_hook_add(engine_.uc(), &h, UC_HOOK_CODE, (void *)&DebugHooks::Code, this, address, address) != UC_ERR_OK)
    return "the emulator cannot hook the address";
  breakpoints_[address] = h;
  Invalidate(address, address + 1);
  // The block the guest stopped in was translated without it.
  if (cpu_.Running() && address >= cpu_.blockStart_ && address < cpu_.blockStart_ + cpu_.blockSize_) stale_ = true;
  return "";
}

std::string CpuDebug::RemoveBreakpoint(uint64_t address) {
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return "no breakpoint there";
  uc_hook_del(engine_.uc(), it->second);
  breakpoints_.erase(it);
  Invalidate(address, address + 1);
  return "";
}

std::string CpuDebug::InsertWatch(uint64_t address, uint64_t length, Access access) {
  // The zero test must come before `last` is computed, which would otherwise lie below the
  // address. The message repeats the limit of kLongestWatch in decimal.
  if (!length || length > kLongestWatch) return "a watched range is 1 to 65536 bytes";
  uint64_t last = address + length - 1;
  // The first test catches a 64-bit wrap, the second a range that leaves the 32-bit space: in
  // IA32, 8 bytes from 0xFFFFFFFC would end at 0x100000003.
  if (last < address || (!engine_.x64() && last > 0xFFFFFFFF)) return "the range runs past the address space";
  for (auto &w : watches_)
    if (w.first == address && w.last == last && w.access == access) return "";
  int type = ((int)access & (int)Access::Write ? UC_HOOK_MEM_WRITE : 0) |
             ((int)access & (int)Access::Read ? UC_HOOK_MEM_READ : 0);
  uc_hook h;
  if (uc_hook_add(engine_.uc(), &h, type, (void *)&DebugHooks::Memory, this, address, last) != UC_ERR_OK)
    return "the emulator cannot hook the range";
  watches_.push_back({address, last, access, h});
  // Unicorn's hook covers plain memory, the observer device registers. The instruction hook is
  // needed too, as a recorded hit becomes a stop only when the next instruction starts.
  UpdateObserver();
  UpdateInstructionHook();
  return "";
}

// Address, length and access must all match those of the insertion; part of a range cannot be
// removed.
std::string CpuDebug::RemoveWatch(uint64_t address, uint64_t length, Access access) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it)
    if (it->first == address && it->last == address + length - 1 && it->access == access) {
      uc_hook_del(engine_.uc(), it->hook);
      watches_.erase(it);
      UpdateObserver();
      UpdateInstructionHook();
      return "";
    }
  return "no such watchpoint";
}

std::string CpuDebug::WatchPort(uint16_t port, Access access) {
  // A port has one entry, so watching it again replaces the kind of access instead of adding to
  // it.
  ports_[port] = access;
  UpdateObserver();
  UpdateInstructionHook();
  return "";
}

std::string CpuDebug::UnwatchPort(uint16_t port) {
  if (!ports_.erase(port)) return "port not watched";
  UpdateObserver();
  UpdateInstructionHook();
  return "";
}

void CpuDebug::Clear() {
  while (!breakpoints_.empty()) RemoveBreakpoint(breakpoints_.begin()->first);
  for (auto &w : watches_) uc_hook_del(engine_.uc(), w.hook);
  watches_.clear();
  ports_.clear();
  stepping_ = false;
  pending_.reset();
  interruptPending = false;
  // Both updates work from the lists and the stepping flag, so they come after everything has been
  // emptied.
  UpdateObserver();
  UpdateInstructionHook();
}

// The machine has a single observer slot, held only while something is watched.
void CpuDebug::UpdateObserver() {
  sim::Machine &m = cpu_.machine_;
  bool want = !watches_.empty() || !ports_.empty();
  if (want) m.accessObserver = this;
  else if (m.accessObserver == this) m.accessObserver = nullptr;
}

void CpuDebug::UpdateInstructionHook() {
  bool want = stepping_ || !watches_.empty() || !ports_.empty();
  // Nothing is done when the hook already is as wanted, which spares the guest a retranslation of
  // all its images on each stop.
  if (want == (instructionHook_ != 0)) return;
  if (want) {
    uc_hook h;
    // A begin above the end, here 1 and 0, is Unicorn's way to hook every address.
    engine_.Check(uc_hook_add(engine_.uc(), &h, UC_HOOK_CODE, (void *)&DebugHooks::Code, this, 1, 0),
                  "instruction hook");
    instructionHook_ = h;
    // Code translated before has no call to it.
    stale_ = true;
  } else {
    uc_hook_del(engine_.uc(), instructionHook_);
    instructionHook_ = 0;
  }
  InvalidateCode();
}

void CpuDebug::Accessed(sim::TraceKind kind, uint64_t address, unsigned width, uint64_t value) {
  // The guest's accesses only, and those of the services it called.
  if (!cpu_.Running()) return;
  bool write = kind == sim::TraceKind::IoWrite || kind == sim::TraceKind::MmioWrite;
  Access access = write ? Access::Write : Access::Read;
  if (kind == sim::TraceKind::IoRead || kind == sim::TraceKind::IoWrite) {
    auto it = ports_.find((uint16_t)address);
    if (it != ports_.end() && ((int)it->second & (int)access))
      Hit(DebugStop(DebugStop::Kind::Port, address, access, width, value));
    // Port numbers end here, so they are never compared with the watched memory ranges.
    return;
  }
  for (auto &w : watches_)
    if (((int)w.access & (int)access) && address <= w.last && address + width - 1 >= w.first)
      return Hit(DebugStop(DebugStop::Kind::Watch, std::max(address, w.first), access, width, value));
}

void CpuDebug::Hit(const DebugStop &stop) {
  // The first access of an instruction is the one reported.
  if (!pending_) pending_ = stop;
}

bool CpuDebug::ReadRegister(const std::string &name, uint8_t *out, unsigned bytes) {
  const RegisterName *r = FindRegister(name, engine_.x64());
  if (!r) return false;
  uint8_t value[16] = {};
  if (uc_reg_read(engine_.uc(), r->id, value) != UC_ERR_OK) return false;
  // A request wider than the register is filled up with zeros: eflags asked for as 8 bytes gives
  // its 4 and four zeros. A narrower one gets the low bytes.
  std::memset(out, 0, bytes);
  std::memcpy(out, value, std::min(bytes, r->bytes));
  return true;
}

bool CpuDebug::WriteRegister(const std::string &name, const uint8_t *in, unsigned bytes) {
  const RegisterName *r = FindRegister(name, engine_.x64());
  if (!r) return false;
  uint8_t value[16] = {};
  // The old value is read first so that bytes the debugger does not supply keep theirs: 4 bytes
  // written to rax leave its upper half as it was.
  if (uc_reg_read(engine_.uc(), r->id, value) != UC_ERR_OK) return false;
  std::memcpy(value, in, std::min(bytes, r->bytes));
  if (uc_reg_write(engine_.uc(), r->id, value) != UC_ERR_OK) return false;
  // The translated block may have kept flags or state the write changed.
  stale_ = true;
  return true;
}

// Returns how many bytes were read, fewer than asked for when the range runs into unreadable
// memory or past the 32-bit space.
size_t CpuDebug::Read(uint64_t address, uint8_t *out, size_t size) {
  GuestMemory &memory = cpu_.memory_;
  // Flash holds what it held before the guest's dropped stores.
  memory.RestoreFlash();
  size_t done = 0;
  while (done < size) {
    uint64_t at = address + done;
    if (!engine_.x64() && at > 0xFFFFFFFF) break;
    if (IsDevice(at)) {
      // One peek per aligned piece, as wide as it can be.
      unsigned width = 4;
      while (width > 1 && (at % width || size - done < width)) width /= 2;
      uint64_t v = cpu_.machine_.Peek(sim::TraceKind::MmioRead, at, width);
      std::memcpy(out + done, &v, width);
      done += width;
      continue;
    }
    // Going page by page lets the readable start of a range be returned even if a later page is
    // not there.
    size_t n = std::min<uint64_t>(size - done, kPage - at % kPage);
    if (!memory.TryRead(at, out + done, n)) break;
    done += n;
  }
  return done;
}

std::string CpuDebug::Write(uint64_t address, const uint8_t *data, size_t size) {
  GuestMemory &memory = cpu_.memory_;
  uint64_t last = address + size - 1;
  if (IsDevice(address) || IsDevice(last)) {
    // The size is tested first, so a size of zero is refused before it could become a divisor.
    if ((size != 1 && size != 2 && size != 4 && size != 8) || address % size)
      return "a device register takes one aligned access of 1, 2, 4 or 8 bytes";
    uint64_t v = 0;
    std::memcpy(&v, data, size);
    cpu_.machine_.DebuggerWrite(sim::TraceKind::MmioWrite, address, (unsigned)size, v);
    return "";
  }
  if (const GuestImage *flash = memory.flash(); flash && (flash->Contains(address) || flash->Contains(last)))
    return "the image executes in place from flash, which the debugger cannot write";
  memory.RestoreFlash();
  if (!memory.TryWrite(address, data, size)) return "no guest memory there";
  // Code the engine translated from these bytes is out of date.
  for (auto &img : cpu_.images_)
    if (img->Contains(address) || img->Contains(last)) {
      Invalidate(address, last + 1);
      stale_ = true;
    }
  return "";
}

void CpuDebug::Loaded(const GuestImage &image) {
  // The image may sit where another was: its code translates afresh.
  Invalidate(image.base, image.base + image.mappedSize);
  debugger_.Loaded(cpu_, image);
}

// Returns true if the guest may run on into the block, false if it has to leave it. An interrupt,
// once seen, stays pending over blocks that cannot take the stop.
bool CpuDebug::AtBlock(uint64_t address) {
  if (!interruptPending) interruptPending = debugger_.Interrupted();
  // The stop waits for image code (host code and service stubs run on), and
  // for a block the guest did not just take up again after a stop.
  if (!interruptPending || !cpu_.ImageAt(address)) return true;
  if (cpu_.blockSerial_ == resumed_.block && address == resumed_.address) return true;
  interruptPending = false;
  // A block entered by a chained jump leaves the program counter where the
  // jump was: the debugger is shown the block's address, and the guest takes
  // the block up from there.
  if (engine_.Pc() != address) {
    engine_.SetReg(engine_.x64() ? UC_X86_REG_RIP : UC_X86_REG_EIP, address);
    stale_ = true;
  }
  return StopAt(DebugStop(DebugStop::Kind::Interrupt), address, true);
}

bool CpuDebug::AtInstruction(uint64_t address) {
  uint64_t block = cpu_.blockSerial_;
  // A second hook on the same instruction gets the first one's answer and raises no second stop.
  if (block == handled_.block && address == handled_.address) return handled_.goOn;
  handled_ = {block, address, true};
  // Without this, a guest resumed on a breakpoint would stop there forever. After a stop in block
  // 41, the block taken up again is 42 and passes; a loop back to the address comes in a later
  // block and stops again.
  if (block == resumed_.block && address == resumed_.address) return true;
  if (!cpu_.ImageAt(address)) return true;
  std::optional<DebugStop> stop;
  // One stop is reported per instruction: a recorded access goes before a breakpoint, and a
  // breakpoint before a step.
  if (pending_) {
    stop = pending_;
    pending_.reset();
  } else if (breakpoints_.count(address)) {
    stop = DebugStop{DebugStop::Kind::Breakpoint};
  } else if (stepping_ && cpu_.depth_ <= stepDepth_) {
    stop = DebugStop{DebugStop::Kind::Step};
  }
  if (!stop) return true;
  handled_.goOn = StopAt(*stop, address, false);
  return handled_.goOn;
}

void CpuDebug::Resume(DebugResume how) {
  stepping_ = how == DebugResume::Step;
  // From host code, the next image instruction at any depth is the step's end.
  stepDepth_ = cpu_.depth_ ? cpu_.depth_ : ~0u;
  // Turning the hook on marks the block stale, which is why StopAt calls this before it tests the
  // flag.
  UpdateInstructionHook();
}

bool CpuDebug::StopAt(const DebugStop &stop, uint64_t address, bool atBlockStart) {
  Resume(debugger_.Stopped(cpu_, stop));
  // Read after the debugger has returned, since it may have moved the program counter; the guest
  // then goes on from the new place.
  uint64_t pc = engine_.Pc();
  if (!stale_ && pc == address) return true;
  stale_ = false;
  // The rest of the block was counted when it started; the block that
  // takes up from `pc` counts it again.
  if (!atBlockStart) cpu_.Uncount(address);
  // Leaving the block makes the next one begin with the following serial, hence the 1 added.
  resumed_ = {cpu_.blockSerial_ + 1, pc};
  // Setting the program counter leaves the translated block at once.
  engine_.SetReg(engine_.x64() ? UC_X86_REG_RIP : UC_X86_REG_EIP, pc);
  return false;
}

// The end of a host's call into the guest is tested in the same order as an instruction. It also
// reports an access made by the guest's last instruction, which has no image instruction after it.
void CpuDebug::AtReturn() {
  std::optional<DebugStop> stop;
  if (pending_) {
    stop = pending_;
    pending_.reset();
  } else if (breakpoints_.count(cpu_.returnTrap_)) {
    stop = DebugStop{DebugStop::Kind::Breakpoint};
  } else if (stepping_ && cpu_.depth_ <= stepDepth_) {
    stop = DebugStop{DebugStop::Kind::Step};
  }
  if (!stop) return;
  Resume(debugger_.Stopped(cpu_, *stop));
  // Nothing of the guest's is translated here.
  stale_ = false;
}

void CpuDebug::AtFault(const std::string &what) {
  // An access recorded before the fault is dropped, so the fault is what gets reported and the
  // access cannot surface in a later call.
  pending_.reset();
  DebugStop stop{DebugStop::Kind::Fault};
  stop.what = what;
  Resume(debugger_.Stopped(cpu_, stop));
  stale_ = false;
}

}  // namespace emu
