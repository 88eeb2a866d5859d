// Source positions of an image's code from its debug twin's DWARF 4: the
// line tables (.debug_line), and the functions and inlined calls that hold
// each address (.debug_info, .debug_ranges). What the report's origins and
// the coverage report's source pages are made of.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/le.h"
#include "host/pe_image.h"

namespace host {

struct SourceFrame {
  std::string function;  // as the DWARF names it, without scope: "GpioReadPadDw0"; "" where none does
  std::string file;      // as the twin names it: for the build's twins relative to the checkout
  uint32_t line = 0;     // 0: none (code the compiler made of several lines)
  bool operator==(const SourceFrame &) const = default;
};

class SourceLines {
 public:
  // The DWARF of a debug twin; nothing (no lines, no frames) for an image
  // without .debug_info. Throws FormatError naming the section and offset.
  static SourceLines Read(const PeImage &twin);
  // The same from the sections by name (".debug_info", ...), for an image at
  // `imageBase` of `imageSize` bytes: addresses outside it are not the image's.
  static SourceLines Parse(const std::map<std::string, Bytes> &sections, uint64_t imageBase, uint32_t imageSize);

  // The code at `rva`, innermost first: the function whose code it is (an
  // inlined one, the seam's accessors included) with the line of the
  // instruction, then for each inlined call the function it was inlined
  // into with the line of the call, the last the function the linker placed.
  // Empty where no line table covers `rva`.
  std::vector<SourceFrame> FramesAt(uint32_t rva) const;

  // The line tables as address ranges: [rva, end) is line `line` of Files()[file].
  struct LineRange {
    uint32_t rva = 0, end = 0;
    uint32_t file = 0;
    uint32_t line = 0;
  };
  const std::vector<LineRange> &Lines() const { return lines_; }  // by rva
  const std::vector<std::string> &Files() const { return files_; }
  // The range holding `rva`, or nullptr.
  const LineRange *LineAt(uint32_t rva) const;

  // A function or an inlined call: where its code lies and what holds it.
  struct Scope {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [rva, end)
    int parent = -1;                                    // the scope it was inlined into; -1: out of line
    size_t depth = 0;                                   // scopes around it
    std::string function;
    bool inlined = false;
    uint32_t callFile = 0, callLine = 0;  // inlined: the call's position in the parent
    bool declared = false;                // where the function is defined, when the DWARF says
    uint32_t declFile = 0, declLine = 0;
  };
  const std::vector<Scope> &Scopes() const { return scopes_; }
  // The function placed out of line that holds `rva`, or nullptr.
  const Scope *FunctionAt(uint32_t rva) const;

 private:
  std::vector<LineRange> lines_;
  std::vector<std::string> files_;
  std::vector<Scope> scopes_;
};

// "a/./b/../c" -> "a/c"; a leading "./" dropped.
std::string NormalPath(const std::string &path);

}  // namespace host
