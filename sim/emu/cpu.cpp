#include "sim/emu/cpu.h"

#include <capstone/capstone.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "sim/emu/coverage_record.h"
#include "sim/emu/mutant.h"
#include "sim/processor.h"

namespace emu {

namespace {

std::string BaseName(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr uint64_t kProgressBlocks = 1u << 20;
// Blocks between two looks for a debugger's interrupt: a look costs a system
// call, and a wait's loop is a block or two.
constexpr uint64_t kDebugPollBlocks = 1u << 12;

}  // namespace

// Unicorn's callbacks for the Cpu's own hooks, each under the engine's Guard.
struct CpuHooks {
  static void Compare(uc_engine *, uint64_t address, uint64_t a, uint64_t b, uint32_t bits, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->engine_.Guard([&] {
      if (Cpu::compareObserver) Cpu::compareObserver->Compare(address, a, b, bits);
    });
  }
  static void Block(uc_engine *, uint64_t address, uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->engine_.Guard([&] { cpu->OnBlock(address, size); });
  }
  static void Stub(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->engine_.Guard([&] { cpu->OnStub(address); });
  }
  // Unicorn does not bring the program counter up to date before port I/O:
  // the instruction is found from the block it runs in.
  static uint32_t In(uc_engine *, uint32_t port, int size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    return cpu->engine_.Guard((uint32_t)sim::WidthMask((unsigned)size), [&] {
      cpu->machine_.traceOrigin = cpu->IoOrigin();
      return cpu->machine_.IoRead((uint16_t)port, (unsigned)size);
    });
  }
  static void Out(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->engine_.Guard([&] {
      cpu->machine_.traceOrigin = cpu->IoOrigin();
      cpu->machine_.IoWrite((uint16_t)port, (unsigned)size, value);
    });
  }
  static bool Invalid(uc_engine *, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    return cpu->engine_.Guard(false, [&] {
      cpu->engine_.Refuse("invalid instruction");
      return false;
    });
  }
};

Cpu::HostCopies::~HostCopies() {
  for (auto &b : blocks)
    if (b.placedBy)
      b.placedBy->Release(b.host, b.size);
    else
      munmap(b.host, b.size);
}

Cpu::Cpu(sim::Machine &machine, Mode mode, uint64_t mmioEnd)
    : machine_(machine),
      engine_(mode),
      memory_(engine_, machine, [this](uint64_t address) { return Where(address); },
              [this](const std::string &what) { return FaultMessage(what, engine_.Pc()); }),
      convention_(CallingConvention::For(engine_, memory_)),
      sites_(engine_, machine),
      decoder_(mode),
      mmioEnd_(mmioEnd) {
  StartCoverageRecordingFromEnvironment();
  memory_.readAccess = [this](uint64_t piece, unsigned size, uint64_t &first, unsigned &width) {
    return ReadOperand(piece, size, first, width);
  };
  previousSource_ = machine_.clock.instructions;
  machine_.clock.instructions = this;
  memory_.MapGuestOnly(stubPage_, kPage, UC_PROT_READ | UC_PROT_EXEC, 0xF4);
  returnTrap_ = stubPage_ + kPage - 1;
  if (!memory_.MapDevices(kMmioWindowBase, mmioEnd - kMmioWindowBase))
    throw GuestError("emulator: cannot map the device window");
  // No hook runs per instruction: blocks are counted as they start, and only
  // the service pages and the processor-state instructions have code hooks.
  engine_.Hook(UC_HOOK_BLOCK, (void *)&CpuHooks::Block, this, 1, 0, "block hook");
  engine_.Hook(UC_HOOK_CODE, (void *)&CpuHooks::Stub, this, stubPage_, stubPage_ + kPage - 1, "service page hook");
  engine_.Hook(UC_HOOK_INSN, (void *)&CpuHooks::In, this, 1, 0, "IN hook", UC_X86_INS_IN);
  engine_.Hook(UC_HOOK_INSN, (void *)&CpuHooks::Out, this, 1, 0, "OUT hook", UC_X86_INS_OUT);
  engine_.Hook(UC_HOOK_INSN_INVALID, (void *)&CpuHooks::Invalid, this, 1, 0, "invalid-instruction hook");
  if (compareObserver)
    engine_.Hook(UC_HOOK_TCG_OPCODE, (void *)&CpuHooks::Compare, this, 1, 0, "compare hook", UC_TCG_OP_SUB,
                 UC_TCG_OP_FLAG_CMP);
  if (Debugger *d = Debugger::current; d && d->mode() == mode) {
    debug_ = std::make_unique<CpuDebug>(*this, *d);
    sites_.beforeRun = [this](uint64_t address) { return debug_->AtInstruction(address); };
    d->Attached(*this);
  }
}

Cpu::~Cpu() {
  if (machine_.clock.instructions == this) machine_.clock.instructions = previousSource_;
  if (debug_) debug_->debugger().Detached(*this);
  if (checkpoint_) uc_context_free(checkpoint_);
}

void Cpu::CatchUp() {
  if (!block_) return;
  uint32_t through = std::min(block_->Through(machine_.traceOrigin - blockStart_), blockRuns_);
  if (through <= charged_) return;
  machine_.clock.now += (through - charged_) * sim::cost::kInstructionNs;
  charged_ = through;
}

void Cpu::Checkpoint(const std::vector<HostRegion> &regions) {
  if (depth_) throw GuestError("emulator: checkpoint while the guest runs");
  if (!checkpoint_) engine_.Check(uc_context_alloc(engine_.uc(), &checkpoint_), "saving the processor state");
  engine_.Check(uc_context_save(engine_.uc(), checkpoint_), "saving the processor state");
  checkpointBytes_.clear();
  for (auto &r : regions) checkpointBytes_.emplace_back(r.host, std::vector<uint8_t>(r.host, r.host + r.size));
}

void Cpu::Rewind() {
  if (depth_) throw GuestError("emulator: rewind while the guest runs");
  if (!checkpoint_) throw GuestError("emulator: rewind without a checkpoint");
  engine_.Check(uc_context_restore(engine_.uc(), checkpoint_), "restoring the processor state");
  for (auto &[host, bytes] : checkpointBytes_) std::memcpy(host, bytes.data(), bytes.size());
  memory_.Rewind();
  instructionsExecuted = 0;
  hostCalls = 0;
  callExecuted_ = quietExecuted_ = lastActivity_ = repeatExecuted_ = 0;
  lastEntries_ = 0;
  engine_.Forget();
  block_ = nullptr;
  blockStart_ = 0;
  charged_ = blockRuns_ = 0;
  machine_.traceOrigin = 0;
}

GuestImage &Cpu::LoadImage(const std::string &path, uint64_t guestBase, bool flash) {
  bool x64 = engine_.x64();
  auto img = std::make_unique<GuestImage>();
  img->pe = ReadImage(path, x64 ? host::MACHINE_X64 : host::MACHINE_I386);
  img->name = BaseName(path);
  // The map and the twin are the file's; a mutant is in the bytes the guest sees.
  img->symbols = MapFor(img->pe, path);
  img->lines = LinesFor(img->pe, path);
  ApplyPatchesFromEnvironment(path, img->pe);
  img->mappedSize = PageUp(img->pe.sizeOfImage);
  // A debugger may have told its client where the image will lie.
  void *placed = x64 && debug_ ? debug_->debugger().Place(img->name, img->mappedSize) : nullptr;
  void *host = nullptr;
  if (placed) {
    host = mmap(placed, img->mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (host == MAP_FAILED) {
      debug_->debugger().Release(placed, img->mappedSize);
      throw LoadError(path + ": no memory for the image");
    }
    hostCopies_.blocks.push_back({host, img->mappedSize, &debug_->debugger()});
  } else if (x64) {
    // Host and guest see the image at one fixed address. Its sections'
    // permissions are the processor's mapping's; no core hands it out.
    sim::CoreBlock block = sim::CoreBlock::Try(sim::Region::DxeImages, img->mappedSize, sim::kNoAccess, kPage);
    if (!block) throw LoadError(path + ": no room left for the image in the images' region");
    host = block.get();
    hostCopies_.core.push_back(std::move(block));
  } else {
    host = mmap(nullptr, img->mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (host == MAP_FAILED) throw LoadError(path + ": no memory for the image");
    hostCopies_.blocks.push_back({host, img->mappedSize, nullptr});
  }
  img->host = static_cast<uint8_t *>(host);
  img->base = x64 ? reinterpret_cast<uint64_t>(host) : guestBase;
  try {
    host::Bytes laid = img->pe.Load(img->base);
    std::memcpy(img->host, laid.data(), laid.size());
  } catch (const std::exception &e) {
    throw LoadError(path + ": " + e.what());
  }
  if (flash) {
    memory_.SetFlash(*img);
  } else {
    // Each run of pages with the same permissions is mapped once: Unicorn
    // copies a whole region to change part of it, once per change.
    std::vector<uint32_t> perms(img->mappedSize / kPage, UC_PROT_READ);
    for (auto &s : img->pe.sections) {
      uint64_t first = PageDown(s.virtualAddress) / kPage;
      uint64_t end = PageUp((uint64_t)s.virtualAddress + std::max(s.virtualSize, s.rawSize)) / kPage;
      for (uint64_t page = first; page < end && page < perms.size(); page++)
        perms[page] |= (s.Writable() ? UC_PROT_WRITE : 0) | (s.Executable() ? UC_PROT_EXEC : 0);
    }
    for (size_t page = 0, end; page < perms.size(); page = end) {
      for (end = page + 1; end < perms.size() && perms[end] == perms[page];) end++;
      memory_.MapHost(img->base + page * kPage, img->host + page * kPage, (end - page) * kPage, perms[page]);
    }
  }
  sites_.Hook(*img);
  images_.push_back(std::move(img));
  if (!memory_.inImage)
    memory_.inImage = [this](uint64_t address, uint64_t size, bool write) {
      const GuestImage *i = ImageAt(address);
      if (!i || !i->Contains(address + size - 1)) return false;
      if (!write) return true;
      uint64_t first = address - i->base, end = first + size;
      for (auto &s : i->pe.sections)
        if (s.Writable() && first >= s.virtualAddress && end <= (uint64_t)s.virtualAddress + std::max(s.virtualSize, s.rawSize))
          return true;
      return false;
    };
  if (blockObserver) blockObserver->Loaded(*this, *images_.back());
  if (debug_) debug_->Loaded(*images_.back());
  return *images_.back();
}

const GuestImage *Cpu::ImageAt(uint64_t address) const {
  for (auto &i : images_)
    if (i->Contains(address)) return i.get();
  return nullptr;
}

std::optional<sim::Origin> Cpu::OriginOf(uint64_t address) const {
  if (const GuestImage *i = ImageAt(address)) return i->OriginOf(address);
  return std::nullopt;
}

std::optional<sim::Origin::Source> Cpu::DefinitionOf(uint64_t address) const {
  if (const GuestImage *i = ImageAt(address)) return i->DefinitionOf(address);
  return std::nullopt;
}

std::string Cpu::Where(uint64_t address, bool call) const {
  auto origin = OriginOf(address);
  return origin ? origin->ToString(call) : Hex(address);
}

uint64_t Cpu::AddStub(const std::string &name, std::function<uint64_t()> handler) {
  if (stubs_.size() + 1 >= kPage - 1) throw GuestError("emulator: too many service stubs");
  stubs_.push_back({name, std::move(handler)});
  return stubPage_ + stubs_.size() - 1;
}

std::string Cpu::LastServiceCall() const {
  for (auto it = machine_.trace.rbegin(); it != machine_.trace.rend(); ++it)
    if (it->kind == sim::TraceKind::Call) return it->name;
  return "none";
}

std::string Cpu::FaultMessage(const std::string &what, uint64_t pc) {
  std::string where = Where(pc);
  if (!ImageAt(pc)) {
    // Outside the images: the call that got there names the place.
    uint64_t ret = 0;
    if (memory_.TryRead(engine_.Sp(), &ret, convention_->wordSize()) && ImageAt(ret))
      where += ", called from " + Where(ret, true);
  }
  return "guest fault in " + where + ": " + what + "; last service call: " + LastServiceCall();
}

void Cpu::Fail(const std::string &what) { FailAt(what, engine_.Pc()); }

void Cpu::FailAt(const std::string &what, uint64_t pc) { engine_.Stop(FaultMessage(what, pc)); }

// Runs for every block: the cold paths live in functions of their own, so
// that this one keeps a small frame.
void Cpu::OnBlock(uint64_t address, uint32_t size) {
  ChargeBlock();
  blockSerial_++;
  // A debugger's interrupt stops the block before it is counted.
  if (debug_ && (debug_->interruptPending || blockSerial_ % kDebugPollBlocks == 0) && !debug_->AtBlock(address))
    return;
  uint64_t key = address | (uint64_t)size << 48;
  RecentBlock &recent = recent_[(key ^ key >> 7) & 63];
  if (recent.key != key && !LookUpBlock(address, size, recent)) return;
  const BlockInfo &info = *recent.info;
  block_ = &info;
  blockStart_ = address;
  blockSize_ = size;
  ioIndex_ = 0;
  charged_ = 0;
  blockRuns_ = info.instructions;
  if (blockObserver) blockObserver->Block(*this, address, size);
  instructionsExecuted += info.instructions;
  callExecuted_ += info.instructions;
  // A pause spends time, nothing else: the machine counts it as the host seam does.
  sim::processor::Pause(machine_, info.pauses);
  uint64_t activity = machine_.accessCount + hostCalls;
  if (activity != lastActivity_) {
    lastActivity_ = activity;
    quietExecuted_ = 0;
    // An access the trace folds into its last entry leaves its size alone.
    const size_t entries = machine_.trace.size();
    if (entries != lastEntries_ || !machine_.tracing) {
      lastEntries_ = entries;
      repeatExecuted_ = 0;
    }
    if (entries > traceBudget) return Runaway(address);
  }
  quietExecuted_ += info.instructions;
  repeatExecuted_ += info.instructions;
  if (callExecuted_ > instructionBudget || quietExecuted_ > quietBudget || repeatExecuted_ > repeatBudget)
    return Runaway(address);
  if (++blocksRun_ % kProgressBlocks == 0 && progress) progress(*this);
}

// A block not run lately: host code is served here; image code is decoded
// once. False when the block is not the guest's to run on.
bool Cpu::LookUpBlock(uint64_t address, uint32_t size, RecentBlock &recent) {
  if (address >= stubPage_ && address < stubPage_ + kPage) return false;
  // Host code: the block starts where the guest called it.
  if (memory_.IsHostCode(address)) {
    OnHostCall(address);
    return false;
  }
  const GuestImage *img = ImageAt(address);
  if (!img) {
    FailAt("execution outside the images", address);
    return false;
  }
  recent = {address | (uint64_t)size << 48, &decoder_.Decode(*img, address, size)};
  return true;
}

void Cpu::Uncount(uint64_t address) {
  const GuestImage *img = ImageAt(address);
  if (!img || address < blockStart_ || address >= blockStart_ + blockSize_) return;
  const BlockInfo &rest = decoder_.Decode(*img, address, (uint32_t)(blockStart_ + blockSize_ - address));
  if (block_) blockRuns_ = std::min(blockRuns_, block_->instructions - std::min(block_->instructions, rest.instructions));
  instructionsExecuted -= rest.instructions;
  callExecuted_ -= std::min<uint64_t>(callExecuted_, rest.instructions);
  quietExecuted_ -= std::min<uint64_t>(quietExecuted_, rest.instructions);
  repeatExecuted_ -= std::min<uint64_t>(repeatExecuted_, rest.instructions);
  machine_.pauseCount -= rest.pauses;
}

// The most telling of the budgets the guest ran past.
void Cpu::Runaway(uint64_t address) {
  if (machine_.trace.size() > traceBudget)
    return FailAt("runaway: more than " + std::to_string(traceBudget) +
                      " trace entries (accesses that never repeat alike)",
                  address);
  if (repeatExecuted_ > repeatBudget)
    return FailAt("runaway: more than " + std::to_string(repeatBudget) + " instructions repeating one access",
                  address);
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
  return engine_.Pc();
}

void Cpu::OnStub(uint64_t address) {
  if (address == returnTrap_) return;
  size_t index = address - stubPage_;
  if (index >= stubs_.size()) return Fail("call of an unassigned service stub");
  OnHostCall(address);
}

namespace {

// Unicorn's id of a register Capstone names in an address, or -1.
int UnicornRegister(int capstone) {
  static const std::pair<int, int> kRegisters[] = {
      {X86_REG_RAX, UC_X86_REG_RAX}, {X86_REG_RBX, UC_X86_REG_RBX}, {X86_REG_RCX, UC_X86_REG_RCX},
      {X86_REG_RDX, UC_X86_REG_RDX}, {X86_REG_RSI, UC_X86_REG_RSI}, {X86_REG_RDI, UC_X86_REG_RDI},
      {X86_REG_RBP, UC_X86_REG_RBP}, {X86_REG_RSP, UC_X86_REG_RSP}, {X86_REG_R8, UC_X86_REG_R8},
      {X86_REG_R9, UC_X86_REG_R9},   {X86_REG_R10, UC_X86_REG_R10}, {X86_REG_R11, UC_X86_REG_R11},
      {X86_REG_R12, UC_X86_REG_R12}, {X86_REG_R13, UC_X86_REG_R13}, {X86_REG_R14, UC_X86_REG_R14},
      {X86_REG_R15, UC_X86_REG_R15}, {X86_REG_EAX, UC_X86_REG_EAX}, {X86_REG_EBX, UC_X86_REG_EBX},
      {X86_REG_ECX, UC_X86_REG_ECX}, {X86_REG_EDX, UC_X86_REG_EDX}, {X86_REG_ESI, UC_X86_REG_ESI},
      {X86_REG_EDI, UC_X86_REG_EDI}, {X86_REG_EBP, UC_X86_REG_EBP}, {X86_REG_ESP, UC_X86_REG_ESP},
      {X86_REG_R8D, UC_X86_REG_R8D}, {X86_REG_R9D, UC_X86_REG_R9D}, {X86_REG_R10D, UC_X86_REG_R10D},
      {X86_REG_R11D, UC_X86_REG_R11D}, {X86_REG_R12D, UC_X86_REG_R12D}, {X86_REG_R13D, UC_X86_REG_R13D},
      {X86_REG_R14D, UC_X86_REG_R14D}, {X86_REG_R15D, UC_X86_REG_R15D},
  };
  for (auto &[c, u] : kRegisters)
    if (c == capstone) return u;
  return -1;
}

bool Is32BitRegister(int capstone) {
  for (int r : {X86_REG_EAX, X86_REG_EBX, X86_REG_ECX, X86_REG_EDX, X86_REG_ESI, X86_REG_EDI, X86_REG_EBP,
                X86_REG_ESP, X86_REG_R8D, X86_REG_R9D, X86_REG_R10D, X86_REG_R11D, X86_REG_R12D, X86_REG_R13D,
                X86_REG_R14D, X86_REG_R15D})
    if (r == capstone) return true;
  return false;
}

}  // namespace

bool Cpu::ReadOperand(uint64_t piece, unsigned size, uint64_t &first, unsigned &width) {
  uint64_t pc = engine_.Pc();
  const GuestImage *image = ImageAt(pc);
  if (!image) return false;
  const BlockDecoder::MemoryUse &use = decoder_.MemoryOperands(*image, pc);
  for (auto &op : use.operands) {
    uint64_t ea = (uint64_t)op.disp;
    bool narrow = !engine_.x64();
    for (int r : {op.base, op.index}) {
      if (r == 0) continue;
      uint64_t value = 0;
      if (r == X86_REG_RIP || r == X86_REG_EIP) {
        value = use.next;
      } else {
        int u = UnicornRegister(r);
        if (u < 0) return false;
        value = engine_.Reg(u);
        narrow = narrow || Is32BitRegister(r);
      }
      ea += r == op.index ? value * (uint64_t)op.scale : value;
    }
    if (narrow) ea &= 0xFFFFFFFFu;
    if (ea < piece + size && piece < ea + op.size) {
      first = ea;
      width = op.size;
      return true;
    }
  }
  return false;
}

bool Cpu::Reaches(uint64_t address, uint64_t size, bool write) const {
  return memory_.Reaches(address, size, write);
}

void Cpu::OnHostCall(uint64_t address) {
  hostCalls++;
  memory_.RestoreFlash();
  CallingConvention::Frame caller = convention_->Caller();
  // What the service does is traced at its call site.
  machine_.traceOrigin = caller.ret;
  uint64_t result = 0;
  bool outerServing = servingGuest_;
  servingGuest_ = true;
  try {
    if (address >= stubPage_ && address < stubPage_ + kPage) {
      auto &stub = stubs_[address - stubPage_];
      try {
        result = stub.second();
      } catch (const GuestError &e) {
        throw GuestError(FaultMessage(stub.first + ": " + e.what(), address));
      }
    } else if (uint64_t fn = memory_.HostFunction(address)) {
      try {
        result = convention_->CallHost(fn);
      } catch (const GuestError &) {
        throw;  // from a nested call into the guest, which named its place
      } catch (const sim::ModuleCodeError &e) {
        // A pointer the guest handed the service that it may not use.
        throw GuestError(FaultMessage(e.what(), caller.ret));
      }
    } else {
      throw GuestError(FaultMessage("call of an unassigned service stub", address));
    }
  } catch (...) {
    servingGuest_ = outerServing;
    engine_.Stop(std::current_exception());
    return;
  }
  servingGuest_ = outerServing;
  // A handler that stopped the engine itself: the guest does not go on.
  if (engine_.Stopping()) return;
  convention_->Return(caller, result);
  sites_.SyncInterruptFlag();
}

uint64_t Cpu::Call(uint64_t address, const std::vector<uint64_t> &args) {
  if (!memory_.HasStack()) throw GuestError("emulator: no guest stack");
  uc_context *saved = nullptr;
  if (depth_ > 0) {
    engine_.Check(uc_context_alloc(engine_.uc(), &saved), "saving the guest context");
    uc_context_save(engine_.uc(), saved);
  }
  uint64_t sp = depth_ == 0 ? memory_.stackTop() - 256 : engine_.Sp() - 256;
  sp &= ~0xFull;
  depth_++;
  std::string error;
  uint64_t result = 0;
  uint64_t outerExecuted = callExecuted_, outerOrigin = machine_.traceOrigin;
  bool outerServing = servingGuest_;
  servingGuest_ = false;
  if (depth_ == 1) repeatExecuted_ = 0;
  callExecuted_ = 0;
  ChargeBlock();
  block_ = nullptr;
  try {
    convention_->Enter(sp, args, returnTrap_);
    sites_.SyncInterruptFlag();
    int err = engine_.Run(address, returnTrap_);  // throws what a hook kept
    uint64_t pc = engine_.Pc();
    if (err != UC_ERR_OK) {
      error = FaultMessage(engine_.refused().empty() ? std::string(uc_strerror((uc_err)err)) : engine_.refused(), pc);
    } else if (pc != returnTrap_) {
      error = FaultMessage("the guest stopped without returning", pc);
    } else if (debug_) {
      debug_->AtReturn();
    }
    result = convention_->Result();
  } catch (const std::exception &e) {
    error = e.what();
  } catch (...) {
    error = "emulator: a host handler threw something that is not an exception";
  }
  // A debugger sees the guest where it could not go on, before the call ends.
  if (!error.empty() && debug_) debug_->AtFault(error);
  callExecuted_ = outerExecuted;
  machine_.traceOrigin = outerOrigin;
  servingGuest_ = outerServing;
  if (saved) {
    uc_context_restore(engine_.uc(), saved);
    uc_context_free(saved);
  }
  depth_--;
  if (depth_ == 0) memory_.EndOfCalls();
  if (!error.empty()) throw GuestError(error);
  return result;
}

}  // namespace emu
