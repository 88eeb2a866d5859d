// Mutants put into an image as it is loaded, for mutation testing: no file in
// the build tree changes, so mutants run side by side and an interrupted run
// leaves nothing behind. BOARD_MUTANT holds one or more patches separated by
// commas, each the new bytes of whole instructions at an RVA of the image's
// code: "IMAGE+0xRVA:HEXBYTES" (IMAGE with or without ".efi"), or
// "IMAGE+0xRVA:OLDHEX>HEXBYTES", which also says what it replaces and so
// applies only to an image that holds those bytes there.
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
  std::vector<uint8_t> was;  // the bytes it replaces, when it says
};

// Throws LoadError "BOARD_MUTANT: ..." naming the part that is not a patch.
std::vector<Patch> ParsePatches(const std::string &text);

// Puts the patches meant for the image at `path` into its file bytes, after
// checking each against the image and its linker map: the bytes lie in one
// function of the map and in the section's file data, start and end on the
// function's instruction boundaries, and the function decodes with the same
// boundaries afterwards; a patch for another image names one beside this one.
// A patch that says what it replaces leaves an image that holds other bytes
// there alone (a copy a test changed, another build), is checked only for
// decoding alike with the bytes it replaces, and names any image, unless
// `strict`, which checks it whole against this image (board-mutant-check).
// Throws LoadError "BOARD_MUTANT PATCH: what is wrong".
void ApplyPatches(const std::vector<Patch> &patches, const std::string &path, host::PeImage &image, bool strict);

// ApplyPatches with BOARD_MUTANT, when it is set; called by Cpu::LoadImage
// once the image, its map and its debug twin are read.
void ApplyPatchesFromEnvironment(const std::string &path, host::PeImage &image);

}  // namespace emu
