// The images' debug twins (cmake/Firmware.cmake): the shipped image's own
// headers and sections, followed by the DWARF of a debug link of the same
// sources. The debug link is what lld-link makes of the sources compiled with
// debug information; its code must be the image's, but a longer section
// table moves the sections of an image that runs in place (32-byte
// alignment), and a debug directory lengthens the section it lands in. So
// the twin takes the image's bytes and the debug link's DWARF, its addresses
// moved to the image's.
#pragma once
#include "host/pe_image.h"

namespace twin {

// Throws host::FormatError when the debug link's code or data is not the
// image's (compared with the base relocations of each moved to the other's
// addresses), or its DWARF cannot be moved; the message names the section
// and the RVA in the image.
host::Bytes MakeTwin(const host::PeImage &image, const host::PeImage &debugLink);

}  // namespace twin
