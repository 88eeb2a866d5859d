// One emulated processor (Unicorn) attached to a simulated machine. Its
// pieces, one job each: the engine and the rule for its hooks (engine.h),
// what the guest sees at each address (guest_memory.h), the calling
// convention of its mode (calling_convention.h), the processor-state
// instructions (sites.h) and the blocks it runs (block_decoder.h). The Cpu
// puts them together: it loads images, runs calls into the guest (nested
// when needed) under budgets, serves calls out of the guest in host handlers
// and turns every way a guest can go wrong into a GuestError.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/emu/block_decoder.h"
#include "sim/emu/calling_convention.h"
#include "sim/emu/debugger.h"
#include "sim/emu/engine.h"
#include "sim/emu/guest_image.h"
#include "sim/emu/guest_memory.h"
#include "sim/emu/sites.h"
#include "sim/core_memory.h"
#include "sim/machine.h"

struct uc_context;

namespace emu {

// The machine's clock is charged with the guest's instructions
// (sim/clock.h): those of a block before each access in it, the rest when the
// next block starts.
class Cpu : private sim::InstructionSource {
 public:
  using Mode = emu::Mode;
  // mmioEnd: end of the device window (4 GiB, or the start of the flash window).
  Cpu(sim::Machine &machine, Mode mode, uint64_t mmioEnd = 0x100000000ull);
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  Mode mode() const { return engine_.mode(); }
  sim::Machine &machine() { return machine_; }
  const sim::Machine &machine() const { return machine_; }
  GuestMemory &memory() { return memory_; }

  // Guest memory (guest_memory.h), as the fronts use it.
  void MapHost(uint64_t guest, void *host, uint64_t size, uint32_t perms) { memory_.MapHost(guest, host, size, perms); }
  void Unmap(uint64_t guest, uint64_t size) { memory_.Unmap(guest, size); }
  void SetStack(uint8_t *hostBase, uint64_t size) { memory_.SetStack(hostBase, size); }
  void Read(uint64_t address, void *out, size_t size) { memory_.Read(address, out, size); }
  void Write(uint64_t address, const void *data, size_t size) { memory_.Write(address, data, size); }
  uint32_t Read32(uint64_t address) { return memory_.Read32(address); }
  void Write32(uint64_t address, uint32_t value) { memory_.Write32(address, value); }
  // Writes into a flash image dropped since the start (or the last rewind).
  unsigned flashWritesDropped() const { return memory_.flashWritesDropped(); }

  // Lays an image out in host memory at a base of its own (X64: the next
  // free base in the images' core memory region, the same address for host
  // and guest; IA32: `guestBase`, a translated copy) and maps it. Header and
  // sections get their own permissions unless `flash`, where the whole image
  // is read-only and executable.
  GuestImage &LoadImage(const std::string &path, uint64_t guestBase = 0, bool flash = false);
  const std::vector<std::unique_ptr<GuestImage>> &images() const { return images_; }
  const GuestImage *ImageAt(uint64_t address) const;

  // A guest-callable address whose call runs `handler`; its result goes to
  // RAX/EAX. Handlers read the call's arguments with Arg().
  uint64_t AddStub(const std::string &name, std::function<uint64_t()> handler);
  uint64_t Arg(unsigned index) { return convention_->Arg(index); }  // in the guest's calling convention

  // Runs guest code at `address` with `args`; nested when called from a handler.
  uint64_t Call(uint64_t address, const std::vector<uint64_t> &args);
  bool Running() const { return depth_ > 0; }
  // True while a handler serves a call the guest made (and not a call of its
  // own into the guest).
  bool ServingGuest() const { return servingGuest_; }
  // Whether the guest may hand a service `size` bytes at address to read
  // (write: and write): its stack, the cores' blocks that allow it, an image's
  // sections (written only where writable).
  bool Reaches(uint64_t address, uint64_t size, bool write) const;

  // Instructions a single call into the guest may execute: just above the
  // longest call the modules make, BoardInitPei's strap read on a bridge that
  // never finishes (eleven sideband waits at their bound of 268,435,455 polls,
  // 7 instructions a poll: 2.07e10). The DXE front and the tests lower it.
  uint64_t instructionBudget = 1ull << 35;
  // Instructions the guest may execute without touching a device or calling
  // a service: a loop that does neither never ends.
  uint64_t quietBudget = 200'000'000;
  // Instructions the guest may spend while it repeats one access (the same
  // kind, address, width and value from the same place: one trace entry that
  // only counts up): just above one whole sideband wait (1.88e9), so that a
  // poll made endless ends after about one wait, not eleven.
  uint64_t repeatBudget = 1ull << 31;
  // Entries the machine's trace may hold while the guest runs: a poll of a
  // value that changes on every read never folds into one entry, and would
  // grow the trace without bound (some 200 bytes an entry). The tests' boots
  // trace 450 at most.
  size_t traceBudget = 100'000;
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
  // Code hooks placed on the processor-state instructions of the images loaded.
  size_t siteHooks() const { return sites_.hooks(); }
  // The guest address the current block started at.
  uint64_t currentBlock() const { return blockStart_; }
  // The debugging side, when a debugger of this mode was present at its making.
  CpuDebug *debug() { return debug_.get(); }
  // Where the guest returns to when a call from the host into it ends.
  uint64_t returnTrap() const { return returnTrap_; }

  // Where a guest address lies in the loaded images; nothing outside them.
  std::optional<sim::Origin> OriginOf(uint64_t address) const;
  // Where the function at a guest address is defined (GuestImage::DefinitionOf).
  std::optional<sim::Origin::Source> DefinitionOf(uint64_t address) const;
  // The same as a message prints it (with `call`, as a call's origin); an
  // address in no image as itself.
  std::string Where(uint64_t address, bool call = false) const;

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
  friend class CpuDebug;
  void Fail(const std::string &what);
  void FailAt(const std::string &what, uint64_t pc);
  std::string LastServiceCall() const;
  std::string FaultMessage(const std::string &what, uint64_t pc);
  void OnBlock(uint64_t address, uint32_t size);
  // Charges the current block's instructions up to the one at the machine's
  // trace origin (the instruction making an access), or all of them.
  void CatchUp() override;
  void ChargeBlock() {
    if (block_ && charged_ < blockRuns_) machine_.clock.now += (blockRuns_ - charged_) * sim::cost::kInstructionNs;
    charged_ = blockRuns_;
  }
  struct RecentBlock;
  [[gnu::noinline]] bool LookUpBlock(uint64_t address, uint32_t size, RecentBlock &recent);
  [[gnu::noinline, gnu::cold]] void Runaway(uint64_t address);
  // Takes back what the current block's start counted from `address` on,
  // which the guest is to run again.
  void Uncount(uint64_t address);
  void OnStub(uint64_t address);
  uint64_t IoOrigin();
  void OnHostCall(uint64_t address);
  // The bytes the running instruction reads where the emulator hands over a piece of them.
  bool ReadOperand(uint64_t piece, unsigned size, uint64_t &first, unsigned &width);

  sim::Machine &machine_;
  // The images' host copies (mmap'ed, or core memory), released after the
  // engine has closed.
  struct HostCopies {
    struct Block {
      void *host;
      size_t size;
      Debugger *placedBy;  // given back to it, not unmapped
    };
    std::vector<Block> blocks;
    std::vector<sim::CoreBlock> core;
    HostCopies() = default;
    HostCopies(const HostCopies &) = delete;
    HostCopies &operator=(const HostCopies &) = delete;
    ~HostCopies();
  } hostCopies_;
  Engine engine_;
  GuestMemory memory_;
  std::unique_ptr<CallingConvention> convention_;
  Sites sites_;
  BlockDecoder decoder_;
  std::vector<std::unique_ptr<GuestImage>> images_;
  uint64_t stubPage_ = 0x1000, returnTrap_ = 0;
  std::vector<std::pair<std::string, std::function<uint64_t()>>> stubs_;
  unsigned depth_ = 0;
  bool servingGuest_ = false;
  uint64_t callExecuted_ = 0;
  // Quiet instructions: since the last device access or service call;
  // repeating ones: since the trace last took a new entry.
  uint64_t quietExecuted_ = 0, lastActivity_ = 0, repeatExecuted_ = 0;
  size_t lastEntries_ = 0;
  uint64_t blocksRun_ = 0;
  // The image blocks run last, by a hash of their key: a wait's loop is a
  // block or two, looked up millions of times.
  struct RecentBlock {
    uint64_t key = ~0ull;
    const BlockInfo *info = nullptr;
  };
  RecentBlock recent_[64];
  const BlockInfo *block_ = nullptr;
  uint64_t blockStart_ = 0;
  uint32_t blockSize_ = 0;
  uint64_t blockSerial_ = 0;  // blocks begun, every one counted
  size_t ioIndex_ = 0;
  uint32_t charged_ = 0;    // instructions of block_ charged to the clock
  uint32_t blockRuns_ = 0;  // instructions of block_ that run: all, unless a debugger's stop cut it short
  sim::InstructionSource *previousSource_ = nullptr;
  uint64_t mmioEnd_;
  uc_context *checkpoint_ = nullptr;
  std::vector<std::pair<uint8_t *, std::vector<uint8_t>>> checkpointBytes_;
  std::unique_ptr<CpuDebug> debug_;
};

}  // namespace emu
