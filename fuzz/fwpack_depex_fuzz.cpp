// Dependency expressions both ways. Bytes as an opcode stream: a stream that
// checks must decode, and its text must compile back to the same bytes
// (unless it nests deeper than the text form allows). Bytes as text: what
// compiles must check and decode back to text that compiles the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "depex.h"
#include "host/pe_image.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  __builtin_printf("%s\n", what);
  std::abort();
}

// The text compiled again, or nothing when the text is cut or nests deeper
// than text may.
bool Recompiles(const std::string &text, fw::DepexKind kind, std::vector<uint8_t> &code) {
  if (text.find("(cut at") != std::string::npos || text.find("too long to show") != std::string::npos) return false;
  try {
    code = fw::CompileDepex(text, kind);
    return true;
  } catch (const fw::DepexTooDeep &) {
    return false;
  } catch (const std::invalid_argument &e) {
    Fail(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  for (fw::DepexKind kind : {fw::DepexKind::Pei, fw::DepexKind::Dxe}) {
    bool valid = true;
    try {
      fw::CheckDepex(bytes, kind);
    } catch (const host::FormatError &) {
      valid = false;
    }
    if (valid) {
      std::vector<uint8_t> again;
      if (Recompiles(fw::DecodeDepex(bytes, kind), kind, again) && again != bytes)
        Fail("decoded text compiles to other bytes");
    }

    std::vector<uint8_t> code;
    try {
      code = fw::CompileDepex(std::string(bytes.begin(), bytes.end()), kind);
    } catch (const std::invalid_argument &) {
      continue;
    }
    fw::CheckDepex(code, kind);  // what compiles is a stream a dispatcher evaluates
    std::vector<uint8_t> again;
    if (Recompiles(fw::DecodeDepex(code, kind), kind, again) && again != code)
      Fail("text, compiled, decoded and compiled again, changed");
  }
  return 0;
}
