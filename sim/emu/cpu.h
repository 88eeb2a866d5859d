// One emulated processor (Unicorn) attached to a simulated machine: port I/O
// and the memory-mapped device window go to the machine with their widths,
// CLI/STI/PUSHF/SIDT/PAUSE keep the machine's processor state and trace as
// the host seam does, calls out of the guest land in host handlers through
// guest-only pages of HLT, and calls into the guest run nested when needed.
// Every way a guest can go wrong ends the call with a GuestError.
#pragma once
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/emu/guest_image.h"
#include "sim/machine.h"

struct uc_struct;
struct uc_context;

namespace emu {

constexpr uint64_t kPage = 4096;
// Device registers answer below 4 GiB from here up (to the flash window, if any).
constexpr uint64_t kMmioWindowBase = 0xC0000000;

class Cpu {
 public:
  enum class Mode { Ia32, X64 };
  // mmioEnd: end of the device window (4 GiB, or the start of the flash window).
  Cpu(sim::Machine &machine, Mode mode, uint64_t mmioEnd = 0x100000000ull);
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  Mode mode() const { return mode_; }
  sim::Machine &machine() { return machine_; }

  // Guest memory. perms are UC_PROT_* bits; addresses and sizes in pages.
  void MapHost(uint64_t guest, void *host, uint64_t size, uint32_t perms);
  void MapGuestOnly(uint64_t guest, uint64_t size, uint32_t perms, uint8_t fill);
  void Protect(uint64_t guest, uint64_t size, uint32_t perms);
  void Unmap(uint64_t guest, uint64_t size);

  // Lays an image out in host memory at a base of its own (X64: the host
  // address itself; IA32: `guestBase`, a translated copy) and maps it.
  // Header and sections get their own permissions unless `flash`, where the
  // whole image is read-only and executable.
  GuestImage &LoadImage(const std::string &path, uint64_t guestBase = 0, bool flash = false);
  const std::vector<std::unique_ptr<GuestImage>> &images() const { return images_; }
  const GuestImage *ImageAt(uint64_t address) const;

  // The guest stack: `size` bytes with an unmapped guard page below. IA32
  // stacks live in host memory below 2 GiB, passed in.
  void SetStack(uint8_t *hostBase, uint64_t size);

  // A guest-callable address whose call runs `handler`; its result goes to
  // RAX/EAX. Handlers read the call's arguments with Arg().
  uint64_t AddStub(const std::string &name, std::function<uint64_t()> handler);
  uint64_t Arg(unsigned index);  // in the guest's calling convention

  // Runs guest code at `address` with `args`; nested when called from a handler.
  uint64_t Call(uint64_t address, const std::vector<uint64_t> &args);
  bool Running() const { return depth_ > 0; }

  // Guest memory through the emulator (any mapping, including translated ones).
  void Read(uint64_t address, void *out, size_t size);
  void Write(uint64_t address, const void *data, size_t size);
  uint32_t Read32(uint64_t address);
  void Write32(uint64_t address, uint32_t value);

  // Writes into a flash image are dropped, as flash drops them; each one is
  // noted in the machine's trace and counted here.
  unsigned flashWritesDropped = 0;
  // Instructions a single call into the guest may execute. Every wait the
  // modules make is bounded, the longest (a stuck sideband bridge) at some
  // 2^28 polls a message, so the default only ends a guest that polls forever.
  uint64_t instructionBudget = 1ull << 40;
  // Instructions the guest may execute without touching a device or calling
  // a service: a loop that does neither never ends.
  uint64_t quietBudget = 200'000'000;
  uint64_t instructionsExecuted = 0;  // in all, for reports and benchmarks
  unsigned hostCalls = 0;
  // Called now and then while any guest runs (every 2^20 blocks), e.g. to
  // show the progress of a long boot; empty by default.
  static inline std::function<void(const Cpu &)> progress;
  // Sees every block of image code the guest runs, in order (coverage
  // records, fuzzing feedback): process-wide, none by default.
  struct BlockObserver {
    virtual ~BlockObserver() = default;
    virtual void Block(const Cpu &cpu, uint64_t address, uint32_t size) = 0;
    // An image was loaded: it may sit where an unloaded one was.
    virtual void Loaded(const Cpu &, const GuestImage &) {}
  };
  static inline BlockObserver *blockObserver = nullptr;
  // Sees the operands of each compare the guest runs (a CMP as the emulator
  // translates it: 32 or 64 bits wide), for fuzzing feedback. Only a Cpu made
  // while one is set instruments its compares; none by default.
  struct CompareObserver {
    virtual ~CompareObserver() = default;
    virtual void Compare(uint64_t address, uint64_t a, uint64_t b, unsigned bits) = 0;
  };
  static inline CompareObserver *compareObserver = nullptr;
  // The guest address the current block started at.
  uint64_t currentBlock() const { return blockStart_; }
  const sim::Machine &machine() const { return machine_; }

  // Describes a guest address: image, offset and function where known.
  std::string Where(uint64_t address) const;

  // Fast reset for a harness that runs many inputs on one engine (fuzzing):
  // Checkpoint keeps the processor's registers and the bytes of the host
  // regions given (an image's writable data, tables built once); Rewind puts
  // them back and forgets the counters of the runs since. Translated code and
  // decoded blocks stay, so the next run starts at full speed.
  struct HostRegion {
    uint8_t *host;
    size_t size;
  };
  void Checkpoint(const std::vector<HostRegion> &regions);
  void Rewind();

 private:
  friend struct CpuHooks;
  void Fail(const std::string &what);
  void CheckUc(int err, const char *what);
  uint64_t Reg(int id);
  uint64_t Pc();
  bool OnStack(uint64_t address, size_t size) const;
  void SetReg(int id, uint64_t value);
  void SyncInterruptFlag();
  std::string LastServiceCall() const;
  std::string FaultMessage(const std::string &what, uint64_t pc);
  bool HostMemoryAt(uint64_t address, bool &writable, bool &executable);
  void DropLazyPages();
  // What the guest runs, block by block: decoded once per block.
  struct BlockInfo {
    uint32_t instructions = 0;
    uint32_t pauses = 0;
    std::vector<uint64_t> ioSites;  // IN/OUT instructions, in order
  };
  const BlockInfo &Decode(uint64_t address, uint32_t size);
  void OnBlock(uint64_t address, uint32_t size);
  struct RecentBlock;
  [[gnu::noinline]] bool LookUpBlock(uint64_t address, uint32_t size, RecentBlock &recent);
  [[gnu::noinline, gnu::cold]] void Runaway(uint64_t address);
  void OnStub(uint64_t address);
  void OnSite(uint64_t address);
  uint64_t IoOrigin();
  void HookSites(const GuestImage &img);
  void FailAt(const std::string &what, uint64_t pc);
  void OnHostCall(uint64_t address);
  void RestoreFlash();
  bool MapMmio(uint64_t base, uint64_t size);

  // Device registers: accesses go to the machine at base + offset.
  struct MmioRegion {
    Cpu *cpu;
    uint64_t base;
  };
  std::deque<MmioRegion> mmio_;

  sim::Machine &machine_;
  Mode mode_;
  uc_struct *uc_ = nullptr;
  std::vector<std::unique_ptr<GuestImage>> images_;
  std::vector<void *> hostBlocks_;  // mmap'ed image copies: {pointer, size} pairs
  std::vector<size_t> hostBlockSizes_;
  uint64_t stackLow_ = 0, stackTop_ = 0, guardLow_ = 0;
  uint64_t stubPage_ = 0x1000, returnTrap_ = 0;
  std::vector<std::pair<std::string, std::function<uint64_t()>>> stubs_;
  std::set<uint64_t> hltPages_;  // guest-only pages standing for host code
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
  unsigned depth_ = 0;
  uint64_t callExecuted_ = 0;
  // Quiet instructions: since the last device access or service call.
  uint64_t quietExecuted_ = 0, lastActivity_ = 0;
  uint64_t blocksRun_ = 0;
  size_t capstone_ = 0;  // csh
  std::unordered_map<uint64_t, BlockInfo> blocks_;  // by address | size << 48
  // The image blocks run last, by a hash of their key: a wait's loop is a
  // block or two, looked up millions of times.
  struct RecentBlock {
    uint64_t key = ~0ull;
    const BlockInfo *info = nullptr;
  };
  RecentBlock recent_[64];
  const BlockInfo *block_ = nullptr;
  uint64_t blockStart_ = 0;
  size_t ioIndex_ = 0;
  std::string pendingError_;
  uc_context *checkpoint_ = nullptr;
  std::vector<std::pair<uint8_t *, std::vector<uint8_t>>> checkpointBytes_;
  uint64_t faultAddress_ = 0;
  std::string faultKind_;
};

}  // namespace emu
