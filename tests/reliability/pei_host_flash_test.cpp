// BoardInitPei executes in place from flash: its image must come through a
// boot unchanged, and nothing it does may depend on a write to its own bytes
// taking effect. Here its host build stands in for the image (the image itself
// runs from emulated flash in emu_image_test): the module is loaded as an
// object of its own and its whole loaded image made read-only, as flash is: a write into it faults, is recorded, and
// is dropped (the page is opened for that one instruction, single-stepped,
// and its bytes put back). Each board's PEI boot path then runs once with the
// image in flash and once with it in RAM; both must leave the board alike.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "host/build_paths.h"
#include "board/guids.h"
#include "pei/board_info_ppi.h"
#include "sim/pei_core.h"
#include "sim/board/board.h"
#include "sim/board/sim_board.h"

namespace {

constexpr uintptr_t kPage = 4096;
constexpr unsigned long kTrapFlag = 0x100;

struct Segment {
  uintptr_t first, end;  // page-aligned
  int prot;
};

// What the fault handlers share with the test.
struct Flash {
  std::vector<Segment> segments;
  std::vector<uintptr_t> writes;  // addresses written while in flash
  // The page opened for the instruction being stepped, and its bytes.
  uintptr_t openPage = 0;
  int openProt = 0;
  uint8_t saved[kPage];
} gFlash;

const Segment *SegmentOf(uintptr_t address) {
  for (auto &s : gFlash.segments)
    if (address >= s.first && address < s.end) return &s;
  return nullptr;
}

void OnWrite(int, siginfo_t *info, void *context) {
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  const Segment *s = SegmentOf(address);
  if (s == nullptr || gFlash.openPage != 0) {
    // Not a write into the image: let the fault take its ordinary course.
    signal(SIGSEGV, SIG_DFL);
    return;
  }
  gFlash.writes.push_back(address);
  gFlash.openPage = address & ~(kPage - 1);
  gFlash.openProt = s->prot;
  std::memcpy(gFlash.saved, reinterpret_cast<void *>(gFlash.openPage), kPage);
  mprotect(reinterpret_cast<void *>(gFlash.openPage), kPage, PROT_READ | PROT_WRITE | PROT_EXEC);
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void AfterWrite(int, siginfo_t *, void *context) {
  if (gFlash.openPage == 0) return;
  std::memcpy(reinterpret_cast<void *>(gFlash.openPage), gFlash.saved, kPage);
  mprotect(reinterpret_cast<void *>(gFlash.openPage), kPage, gFlash.openProt);
  gFlash.openPage = 0;
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}

// The module's loaded image, page by page, with the protection flash gives it.
std::vector<Segment> ImageOf(const std::string &path) {
  struct Search {
    std::string path;
    std::vector<Segment> out;
  } search{path, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        if (!info->dlpi_name || s->path != info->dlpi_name) return 0;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const auto &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t first = (info->dlpi_addr + ph.p_vaddr) & ~(kPage - 1);
          uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + kPage - 1) & ~(kPage - 1);
          s->out.push_back({first, end, PROT_READ | ((ph.p_flags & PF_X) ? PROT_EXEC : 0)});
        }
        return 1;
      },
      &search);
  return search.out;
}

class LoadedPei {
 public:
  LoadedPei() {
    handle_ = dlopen(host::kPeiModule, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    entry = reinterpret_cast<decltype(entry)>(dlsym(handle_, "BoardInitPeiEntry"));
    seriesCache = static_cast<volatile uint8_t *>(dlsym(handle_, "gPchSeriesCache"));
    segments = ImageOf(host::kPeiModule);
  }
  ~LoadedPei() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return handle_ && entry && seriesCache && !segments.empty(); }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    for (auto &s : segments)
      out.insert(out.end(), reinterpret_cast<uint8_t *>(s.first), reinterpret_cast<uint8_t *>(s.end));
    return out;
  }
  void ToFlash() {
    gFlash.segments = segments;
    gFlash.writes.clear();
    for (auto &s : segments) mprotect(reinterpret_cast<void *>(s.first), s.end - s.first, s.prot);
  }
  void ToRam() {
    for (auto &s : segments)
      mprotect(reinterpret_cast<void *>(s.first), s.end - s.first, s.prot | PROT_WRITE);
    gFlash.segments.clear();
  }

  EFI_STATUS(EFIAPI *entry)(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) = nullptr;
  volatile uint8_t *seriesCache = nullptr;
  std::vector<Segment> segments;

 private:
  void *handle_ = nullptr;
};

// What a PEI boot leaves on the board, as far as anyone after it can see.
struct PeiOutcome {
  EFI_STATUS entry = 0;
  bool ppi = false;
  UINT32 value = 0;
  UINT8 flag = 0;
  UINT8 strap[2] = {0, 0};
  std::vector<std::string> writes;  // every device write, in order
  std::map<uint32_t, uint32_t> pch;
  std::map<uint8_t, uint8_t> superIo;
  size_t guidHobs = 0;
  bool operator==(const PeiOutcome &) const = default;
};

PeiOutcome Boot(const boot::Board &board, LoadedPei &module) {
  boot::SimBoard hw(board);
  sim::VariableStore variables = boot::BoardVariables(board);
  sim::PeiCore core(hw.machine, &variables);
  PeiOutcome out;
  out.entry = module.entry(nullptr, core.Services());
  if (auto *ppi = static_cast<BOARD_INFO_PPI *>(core.FindPpi(gBoardInfoPpiGuid))) {
    out.ppi = true;
    out.value = 0;
    ppi->GetBoardValue(0, 0, &out.value, &out.flag);
    // A second consumer asks again: the answer must not rest on the first.
    out.strap[0] = ppi->GetVariantStrap();
    out.strap[1] = ppi->GetVariantStrap();
  }
  for (auto &e : hw.machine.trace)
    if (e.kind == sim::TraceKind::MmioWrite || e.kind == sim::TraceKind::IoWrite)
      out.writes.push_back(e.ToString());
  out.pch = hw.pch->Snapshot();
  for (uint8_t reg : {0x30, 0xF0, 0xF1, 0xF4}) out.superIo[reg] = hw.superIo.Reg(8, reg);
  out.guidHobs = core.Hobs().FindGuidHobs(gGpioUnlockHobGuid).size();
  return out;
}

class PeiHostFlashTest : public ::testing::Test {
 protected:
  PeiHostFlashTest() {
    struct sigaction sa {};
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = OnWrite;
    sigaction(SIGSEGV, &sa, &oldSegv_);
    sa.sa_sigaction = AfterWrite;
    sigaction(SIGTRAP, &sa, &oldTrap_);
  }
  ~PeiHostFlashTest() override {
    sigaction(SIGSEGV, &oldSegv_, nullptr);
    sigaction(SIGTRAP, &oldTrap_, nullptr);
  }

 private:
  struct sigaction oldSegv_ {}, oldTrap_ {};
};

// The emulation itself: a write into the image is seen and does not stick.
TEST_F(PeiHostFlashTest, FlashDropsAndRecordsWritesIntoTheImage) {
  LoadedPei module;
  ASSERT_TRUE(module.ok()) << dlerror();
  const uint8_t before = *module.seriesCache;
  module.ToFlash();
  *module.seriesCache = (uint8_t)(before ^ 0x5A);
  const uint8_t after = *module.seriesCache;
  module.ToRam();
  EXPECT_EQ(after, before);
  ASSERT_EQ(gFlash.writes.size(), 1u);
  EXPECT_EQ(gFlash.writes[0], reinterpret_cast<uintptr_t>(module.seriesCache));
}

TEST_F(PeiHostFlashTest, BootFromFlashLeavesTheImageAsItWasAndTheBoardAsFromRam) {
  struct Case {
    const char *name;
    std::function<void(boot::Board &)> change;
  } cases[] = {
      {"healthy", [](boot::Board &) {}},
      {"second variant, strap pads locked",
       [](boot::Board &b) {
         for (unsigned pad : {0u, 1u}) b.pads[pad].input = 1;
         b.pads[0].cfgLock = b.pads[0].outputLock = b.pads[5].cfgLock = true;
       }},
      {"sideband errors, pads locked",
       [](boot::Board &b) {
         b.pads[0].cfgLock = true;
         b.faults.sideband = boot::SidebandFault::ErrorCompletion;
       }},
      {"LP series", [](boot::Board &b) { b.lpcDeviceId = boot::kLpcDeviceIdLp; }},
      {"LPC controller absent", [](boot::Board &b) { b.lpcDeviceId = 0xFFFF; }},
      {"strap pad owned elsewhere", [](boot::Board &b) { b.pads[0].owner = 1; }},
      {"no Setup variable", [](boot::Board &b) { b.setup.reset(); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot::Board board = boot::DefaultBoard();
    c.change(board);

    PeiOutcome fromRam;
    {
      LoadedPei module;
      ASSERT_TRUE(module.ok()) << dlerror();
      fromRam = Boot(board, module);
    }
    LoadedPei module;
    ASSERT_TRUE(module.ok()) << dlerror();
    const std::vector<uint8_t> image = module.Bytes();
    const uint8_t cacheBefore = *module.seriesCache;
    module.ToFlash();
    PeiOutcome fromFlash = Boot(board, module);
    std::vector<uintptr_t> writes = gFlash.writes;
    module.ToRam();

    EXPECT_EQ(module.Bytes(), image) << "the image changed";
    EXPECT_EQ(*module.seriesCache, cacheBefore);
    EXPECT_TRUE(fromFlash == fromRam) << "the board ends differently when the image is in flash";
    EXPECT_EQ(fromFlash.entry, EFI_SUCCESS);
    // Series detection stores its result, as a cache that nothing reads back;
    // no other byte of the image is ever written.
    for (uintptr_t w : writes)
      EXPECT_EQ(w, reinterpret_cast<uintptr_t>(module.seriesCache))
          << "write into the image at offset 0x" << std::hex << (w - module.segments[0].first);
  }
}

}  // namespace
