#include "sim/table_watch.h"

#include "sim/machine.h"

#if defined(__x86_64__) && defined(__linux__)
#include <capstone/capstone.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/core_memory.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;
constexpr greg_t kTrapFlag = 0x100;

struct Operand {
  uint64_t address;
  unsigned size;
  bool read, write;
};

struct Watch {
  int depth = 0;          // ModuleScopes open
  bool inModule = false;  // the innermost scope is a ModuleScope
  Machine *machine = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> pages;  // protected, [first, end)
  bool installed = false;
  struct sigaction previousSegv {}, previousTrap {};
  csh capstone = 0;
  cs_insn *insn = nullptr;
  // The instruction let through one step: its memory operands, found before it ran.
  bool stepping = false;
  bool recordIt = false;
  Operand operands[4];
  unsigned count = 0;
  uint64_t faultAddress = 0;
} gWatch;

void Protect(int prot) {
  for (auto &[first, end] : gWatch.pages) mprotect(reinterpret_cast<void *>(first), end - first, prot);
}

bool Watched(uint64_t address) {
  for (auto &[first, end] : gWatch.pages)
    if (address >= first && address < end) return true;
  return false;
}

// The register Capstone names, from the interrupted context.
bool Register(const mcontext_t &m, int reg, uint64_t next, uint64_t &value) {
  static const std::pair<int, int> kRegisters[] = {
      {X86_REG_RAX, REG_RAX}, {X86_REG_RBX, REG_RBX}, {X86_REG_RCX, REG_RCX}, {X86_REG_RDX, REG_RDX},
      {X86_REG_RSI, REG_RSI}, {X86_REG_RDI, REG_RDI}, {X86_REG_RBP, REG_RBP}, {X86_REG_RSP, REG_RSP},
      {X86_REG_R8, REG_R8},   {X86_REG_R9, REG_R9},   {X86_REG_R10, REG_R10}, {X86_REG_R11, REG_R11},
      {X86_REG_R12, REG_R12}, {X86_REG_R13, REG_R13}, {X86_REG_R14, REG_R14}, {X86_REG_R15, REG_R15}};
  if (reg == X86_REG_RIP) {
    value = next;
    return true;
  }
  for (auto &[c, g] : kRegisters)
    if (c == reg) {
      value = (uint64_t)m.gregs[g];
      return true;
    }
  return false;
}

// The memory operands of the instruction at pc, with their addresses.
void Decode(const mcontext_t &m, uint64_t pc) {
  gWatch.count = 0;
  const uint8_t *code = reinterpret_cast<const uint8_t *>(pc);
  size_t avail = 16;
  uint64_t at = pc;
  if (!cs_disasm_iter(gWatch.capstone, &code, &avail, &at, gWatch.insn) || !gWatch.insn->detail) return;
  const cs_x86 &x = gWatch.insn->detail->x86;
  for (unsigned i = 0; i < x.op_count && gWatch.count < 4; i++) {
    const cs_x86_op &op = x.operands[i];
    if (op.type != X86_OP_MEM || op.mem.segment != X86_REG_INVALID) continue;
    uint64_t ea = (uint64_t)op.mem.disp, v = 0;
    if (op.mem.base != X86_REG_INVALID) {
      if (!Register(m, op.mem.base, at, v)) continue;
      ea += v;
    }
    if (op.mem.index != X86_REG_INVALID) {
      if (!Register(m, op.mem.index, at, v)) continue;
      ea += v * (uint64_t)op.mem.scale;
    }
    // A string instruction's operand with no access flags both reads and writes nothing
    // Capstone can tell: taken as read, which is what an accessor of a table does.
    bool read = (op.access & CS_AC_READ) || !(op.access & CS_AC_WRITE);
    gWatch.operands[gWatch.count++] = {ea, op.size, read, (op.access & CS_AC_WRITE) != 0};
  }
}

void Chain(const struct sigaction &previous, int sig, siginfo_t *info, void *context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: taken when the instruction faults again.
  signal(sig, SIG_DFL);
}

void OnSegv(int sig, siginfo_t *info, void *context) {
  uint64_t address = (uint64_t)(uintptr_t)info->si_addr;
  if (gWatch.stepping || !Watched(address)) return Chain(gWatch.previousSegv, sig, info, context);
  auto *uc = static_cast<ucontext_t *>(context);
  Decode(uc->uc_mcontext, (uint64_t)uc->uc_mcontext.gregs[REG_RIP]);
  gWatch.faultAddress = address;
  gWatch.recordIt = gWatch.inModule && gWatch.machine;
  gWatch.stepping = true;
  Protect(PROT_READ | PROT_WRITE);
  uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void Record() {
  CoreMemory &memory = CoreMemory::Get();
  Machine &m = *gWatch.machine;
  bool any = false;
  for (unsigned i = 0; i < gWatch.count; i++) {
    const Operand &op = gWatch.operands[i];
    const Block *b = memory.Find(op.address);
    if (!b || !b->traced) continue;
    any = true;
    if (op.write) m.tableWrites++;
    if (!op.read) continue;
    for (unsigned at = 0; at < op.size; at += 8) {
      uint64_t value = 0;
      unsigned n = op.size - at < 8 ? op.size - at : 8;
      std::memcpy(&value, reinterpret_cast<const void *>(op.address + at), n);
      m.TraceTableRead(op.address + at, n, value);
    }
  }
  // An instruction the decoder cannot tell apart: one byte where it faulted.
  if (!any) {
    const Block *b = memory.Find(gWatch.faultAddress);
    if (b && b->traced)
      m.TraceTableRead(gWatch.faultAddress, 1, *reinterpret_cast<const uint8_t *>(gWatch.faultAddress));
  }
}

void OnTrap(int sig, siginfo_t *info, void *context) {
  if (!gWatch.stepping) return Chain(gWatch.previousTrap, sig, info, context);
  auto *uc = static_cast<ucontext_t *>(context);
  uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  gWatch.stepping = false;
  if (gWatch.recordIt) Record();
  if (gWatch.depth > 0) Protect(PROT_NONE);
}

void Install() {
  if (gWatch.installed) return;
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) return;
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  gWatch.capstone = handle;
  gWatch.insn = cs_malloc(handle);
  struct sigaction a {};
  a.sa_sigaction = &OnSegv;
  a.sa_flags = SA_SIGINFO;
  sigemptyset(&a.sa_mask);
  sigaction(SIGSEGV, &a, &gWatch.previousSegv);
  a.sa_sigaction = &OnTrap;
  sigaction(SIGTRAP, &a, &gWatch.previousTrap);
  gWatch.installed = true;
}

}  // namespace

ModuleScope::ModuleScope(Machine &machine) : previousMachine_(gWatch.machine), previousInModule_(gWatch.inModule) {
  gWatch.machine = &machine;
  gWatch.inModule = true;
  if (gWatch.depth++ > 0) return;
  Install();
  if (!gWatch.installed) return;
  gWatch.pages.clear();
  for (const Block &b : CoreMemory::Get().Traced()) {
    uint64_t first = b.address & ~(kPage - 1), end = (b.address + b.size + kPage - 1) & ~(kPage - 1);
    if (!gWatch.pages.empty() && first <= gWatch.pages.back().second)
      gWatch.pages.back().second = std::max(gWatch.pages.back().second, end);
    else
      gWatch.pages.emplace_back(first, end);
  }
  Protect(PROT_NONE);
}

ModuleScope::~ModuleScope() {
  if (--gWatch.depth == 0) {
    Protect(PROT_READ | PROT_WRITE);
    gWatch.pages.clear();
  }
  gWatch.machine = previousMachine_;
  gWatch.inModule = previousInModule_;
}

SimulatorScope::SimulatorScope() : previousInModule_(gWatch.inModule) { gWatch.inModule = false; }

SimulatorScope::~SimulatorScope() { gWatch.inModule = previousInModule_; }

}  // namespace sim

#else

namespace sim {
ModuleScope::ModuleScope(Machine &) : previousMachine_(nullptr), previousInModule_(false) {}
ModuleScope::~ModuleScope() = default;
SimulatorScope::SimulatorScope() : previousInModule_(false) {}
SimulatorScope::~SimulatorScope() = default;
}  // namespace sim

#endif
