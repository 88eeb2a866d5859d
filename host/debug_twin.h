// An image's debug twin (NAME.debug.efi beside NAME.efi): the same image with
// DWARF sections after its own. Debuggers and the source-line reader take
// the twin's DWARF for the image's code, which holds only while the twin's
// loaded sections are the image's, byte for byte, at the same addresses.
#pragma once
#include <string>

#include "host/pe_image.h"

namespace host {

constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;

// The twin's path for an image's: X.efi -> X.debug.efi.
std::string DebugTwinPath(const std::string &imagePath);

// Throws FormatError (field: the section or header field) unless `twin`
// has the machine, image base and entry point of `image`, each of the
// image's sections in the same place of its table with the same name,
// address, size, flags and loaded bytes, and after them only discardable
// ".debug_" sections, .debug_info among them.
void CheckDebugTwin(const PeImage &image, const PeImage &twin);

}  // namespace host
