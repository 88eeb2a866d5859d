// BoardInitPei as a test reaches it: through its entry point and the PPI it
// installs. The 32-bit test programs link its host build; the 64-bit image
// programs (PEI_TESTS_ON_IMAGE, ctest names with `image`) run
// BoardInitPei.efi from build/images on the emulator back-end instead, against
// the same machine and PEI core, loaded afresh for each module object. A test
// body written against this runs unchanged with both.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/guids.h"
#include "sim/machine.h"
#include "sim/pei_core.h"

#ifndef PEI_TESTS_ON_IMAGE
#define PEI_TESTS_ON_IMAGE 0
#endif
// Instructions one call into the image may execute, and spend repeating one
// access (emu::Cpu's budgets): these cases' longest call runs some 1.5e4; a
// program whose cases wait out the sideband bound sets more
// (add_pei_image_test ... CALL_BUDGET).
#ifndef PEI_IMAGE_CALL_BUDGET
#define PEI_IMAGE_CALL_BUDGET (1ull << 24)
#endif

#if PEI_TESTS_ON_IMAGE
#include "host/build_paths.h"
#include "sim/emu/pei_image.h"
#else
#include "pei/board_info_ppi.h"
#endif

class PeiModule {
 public:
  static constexpr bool kOnImage = PEI_TESTS_ON_IMAGE;
  // The PCH-series cache keeps what the module stores in it on the host build,
  // in RAM; the image runs from flash, which drops the write, so every call
  // detects the series anew.
  static constexpr bool kSeriesCacheKept = !kOnImage;

  PeiModule(sim::Machine &machine, sim::PeiCore &core) : machine_(machine), core_(core) {}

  // BoardInitPeiEntry(NULL, PeiServices).
  EFI_STATUS Entry() {
#if PEI_TESTS_ON_IMAGE
    return Status(Image().RunEntry());
#else
    return BoardInitPeiEntry(nullptr, core_.Services());
#endif
  }

  // The installed BOARD_INFO_PPI as another PEI module finds it: `count`
  // 32-bit words from the start of its record; empty when none is installed.
  std::vector<uint32_t> BoardInfoWords(size_t count) {
#if PEI_TESTS_ON_IMAGE
    return Image().BoardInfoWords(count);
#else
    std::vector<uint32_t> words;
    if (const void *ppi = core_.FindPpi(gBoardInfoPpiGuid)) {
      words.resize(count);
      std::memcpy(words.data(), ppi, 4 * count);
    }
    return words;
#endif
  }

  // GetBoardValue through the installed record.
  EFI_STATUS GetBoardValue(UINT32 a, UINT32 b, UINT32 *value, UINT8 *flag) {
#if PEI_TESTS_ON_IMAGE
    return Status(Image().GetBoardValue(a, b, value, flag));
#else
    auto *ppi = static_cast<BOARD_INFO_PPI *>(core_.FindPpi(gBoardInfoPpiGuid));
    if (!ppi) {
      ADD_FAILURE() << "BOARD_INFO_PPI is not installed";
      return EFI_NOT_FOUND;
    }
    return ppi->GetBoardValue(a, b, value, flag);
#endif
  }

  // The variant strap as other PEI modules read it. The host build's record
  // is a constant of the program; the image's is found once its entry has
  // installed it (Publish).
  UINT8 GetVariantStrap() {
#if PEI_TESTS_ON_IMAGE
    return Image().GetVariantStrap();
#else
    return gBoardInfoPpi.Ppi.GetVariantStrap();
#endif
  }

  // Makes the PPI reachable where only the image needs its entry for that:
  // runs the entry on the image, nothing on the host build.
  void Publish() {
    if (kOnImage) ASSERT_EQ(Entry(), EFI_SUCCESS);
  }

#if PEI_TESTS_ON_IMAGE
  // Fills the guest stack, where the next call's locals will lie, with `byte`.
  void FillStack(uint8_t byte) { Image().FillStack(byte); }
#endif

 private:
#if PEI_TESTS_ON_IMAGE
  emu::PeiImage &Image() {
    if (!image_) {
      image_ = std::make_unique<emu::PeiImage>(machine_, core_,
                                               std::string(host::kImageDir) + "/BoardInitPei.efi");
      // A real stack holds what earlier code left: a local read before it is
      // written must not find zeros (0xA5: odd, and no pointer).
      image_->FillStack(0xA5);
      image_->cpu().instructionBudget = image_->cpu().repeatBudget = PEI_IMAGE_CALL_BUDGET;
    }
    return *image_;
  }
  // A 32-bit status in this 64-bit program's form: the error bit moves to the top.
  static EFI_STATUS Status(uint32_t status) {
    return (status & 0x7FFFFFFFu) | (status & 0x80000000u ? EFI_STATUS(1) << 63 : 0);
  }
  std::unique_ptr<emu::PeiImage> image_;
#endif
  [[maybe_unused]] sim::Machine &machine_;
  sim::PeiCore &core_;
};
