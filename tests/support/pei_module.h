// BoardInitPei as a test reaches it: through its entry point and the PPI it
// installs, on the modules of the back-end the test program is linked with
// (sim/board/modules.h): the 32-bit test programs link its host build
// (pei_host_build.cpp), the 64-bit image programs (ctest names with `image`)
// BoardInitPei.efi from build/images on the emulator back-end
// (pei_image.cpp), against the same machine and PEI core, loaded afresh for
// each module object. A test body written against this runs unchanged with
// both.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/guids.h"
#include "sim/board/modules.h"
#include "sim/machine.h"
#include "sim/pei_core.h"

// BoardInitPei on machine and core, as this program has it: the one place a
// test program's back-end is chosen, by which of the two sources it links.
std::unique_ptr<boot::Modules> PeiTestModules(sim::Machine &machine, sim::PeiCore &core);

class PeiModule {
 public:
  PeiModule(sim::Machine &machine, sim::PeiCore &core) : modules_(PeiTestModules(machine, core)) {
    // A real stack holds what earlier code left: a local read before it is
    // written must not find zeros (0xA5: odd, and no pointer).
    modules_->FillStack(0xA5);
  }

  bool OnImage() const { return modules_->OnImage(); }
  // The PCH-series cache keeps what the module stores in it on the host build,
  // in RAM; the image runs from flash, which drops the write, so every call
  // detects the series anew.
  bool SeriesCacheKept() const { return !OnImage(); }

  // BoardInitPeiEntry(NULL, PeiServices).
  EFI_STATUS Entry() { return boot::Status32ToNative(modules_->RunPeiEntry()); }

  // The installed BOARD_INFO_PPI as another PEI module finds it: `count`
  // 32-bit words from the start of its record; empty when none is installed.
  std::vector<uint32_t> BoardInfoWords(size_t count) { return modules_->BoardInfoWords(count); }

  // GetBoardValue through the installed record.
  EFI_STATUS GetBoardValue(UINT32 a, UINT32 b, UINT32 *value, UINT8 *flag) {
    return boot::Status32ToNative(modules_->GetBoardValue(a, b, value, flag));
  }

  // The variant strap as other PEI modules read it. The host build's record
  // is a constant of the program; the image's is found once its entry has
  // installed it (Publish).
  UINT8 GetVariantStrap() { return modules_->GetVariantStrap(); }

  // Makes the PPI reachable where only the image needs its entry for that:
  // runs the entry on the image, nothing on the host build.
  void Publish() {
    if (OnImage()) ASSERT_EQ(Entry(), EFI_SUCCESS);
  }

  // A function of the module this program can call directly, by name: the
  // host build's (the linker kept what the test names); null on the image,
  // whose functions run in the 32-bit guest.
  template <class F>
  F Function(const char *name) {
    return OnImage() ? nullptr : reinterpret_cast<F>((uintptr_t)modules_->Symbol(boot::Module::BoardInitPei, name));
  }

  // Fills the stack, where the next call's locals will lie, with `byte`.
  void FillStack(uint8_t byte) { modules_->FillStack(byte); }

 private:
  std::unique_ptr<boot::Modules> modules_;
};
