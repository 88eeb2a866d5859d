// `fwpack inspect --json`: what the listing shows, for programs. Every
// offset, size, type and attribute is a JSON number; packaging/README.md
// gives the schema.
#pragma once
#include <string>
#include <vector>

#include "fd.h"

namespace fw {

// A JSON string: quotes, backslashes and control characters escaped, bytes
// above 0x7E as \u00XX.
std::string JsonString(const std::string &text);

// The members of one input's object for a whole image ("kind": "image"):
// its volumes, files and sections with their offsets in the image, or in the
// decompressed stream that holds them ("stream": its index in "streams").
std::string ImageJsonMembers(const FdImage &image);

// The same for a lone firmware file ("kind": "file"): `notes` are the
// module checks' notes, `fault` the first fault ("" for none).
std::string LoneFileJsonMembers(const FdFile &file, size_t size, const std::vector<std::string> &notes,
                                const std::string &fault);

}  // namespace fw
