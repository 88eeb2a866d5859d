// Mutants put into an image as it is loaded, for mutation testing: no file in
// the build tree changes, so mutants run side by side and an interrupted run
// leaves nothing behind. BOARD_MUTANT holds one or more patches,
// "IMAGE+0xRVA:HEXBYTES" separated by commas (IMAGE with or without ".efi"),
// each the new bytes of whole instructions at an RVA of the image's code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/pe_image.h"
#include "sim/emu/guest_image.h"

namespace emu {

struct Patch {
  std::string text;   // as written, for messages
  std::string image;  // file name, e.g. BoardInitDxe.efi
  uint32_t rva = 0;
  std::vector<uint8_t> bytes;
};

// Throws LoadError "BOARD_MUTANT: ..." naming the part that is not a patch.
std::vector<Patch> ParsePatches(const std::string &text);

// Puts the patches meant for the image at `path` into its file bytes, after
// checking each against the image and its linker map: the bytes lie in one
// function of the map and in the section's file data, start and end on the
// function's instruction boundaries, and the function decodes with the same
// boundaries afterwards. Patches for other images must name an image beside
// this one. Throws LoadError "BOARD_MUTANT PATCH: what is wrong".
void ApplyPatches(const std::vector<Patch> &patches, const std::string &path, host::PeImage &image);

// ApplyPatches with BOARD_MUTANT, when it is set; called by ReadImage.
void ApplyPatchesFromEnvironment(const std::string &path, host::PeImage &image);

}  // namespace emu
