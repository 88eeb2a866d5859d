// The images' coverage laid over the module sources through their debug
// twins' line tables, and each image's executed blocks in the drcov format
// that binary-coverage viewers load.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "host/pe_image.h"
#include "host/source_lines.h"
#include "report.h"

namespace cov {

// Folders of the module sources: what the source tracefile covers by default.
extern const std::vector<std::string> kModuleFolders;

struct SourcePages {
  // lcov: one record per image (TN: the image's name) and source file, its
  // SF the annotated copy's path under `copyRoot`.
  std::string tracefile;
  // Each source file as the pages show it, by its path relative to the
  // checkout: the file with, at the end of a line whose code a reason leaves
  // out (or one of whose branch directions), "// coverage: IMAGE excluded: why".
  std::map<std::string, std::string> copies;
};

// `lines[i]` is images[i]'s twin read (nullptr: no twin, no source records).
// A line counts when code of it ran or was missed; a line all of whose code
// lies in blocks left out by a reason is left out, as are directions and
// functions left out by one. Only files under `folders` (paths as the twins
// name them) are covered; their text is read under `sourceRoot`. Throws
// InputError when a file cannot be read or is shorter than a line the twin
// names (a build of other sources).
SourcePages SourceCoverage(const std::vector<ImageCoverage> &images,
                           const std::vector<const host::SourceLines *> &lines, std::vector<Reason> &reasons,
                           const std::vector<std::string> &folders, const std::string &sourceRoot,
                           const std::string &copyRoot);

// drcov, version 2, flavour "drcov": a text header (module table of version
// 2 with the image as module 0: its base, end and entry at the image's own
// base, PE checksum and timestamp, `path`), then "BB Table: N bbs" and N
// entries of 8 bytes: start (offset from the module's base, 32 bits), size
// (16 bits), module id (16 bits), little-endian. The blocks are the
// translated blocks the records name, each once, by start.
std::string Drcov(const ImageCoverage &image, const host::PeImage &pe, const std::string &path);

}  // namespace cov
