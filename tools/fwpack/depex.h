// Dependency expressions: the text form integrators write and the opcode
// stream a PEI or DXE dispatcher evaluates.
//
// Text form:  BEFORE g | AFTER g | [SOR] expr
//             expr := term {OR term};  term := factor {AND factor}
//             factor := NOT factor | ( expr ) | TRUE | FALSE | g
// where g is a GUID in registry form or a known name. BEFORE, AFTER and SOR
// exist for DXE drivers only.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

enum class DepexKind { Pei, Dxe };

enum DepexOpcode : uint8_t {
  DEPEX_BEFORE = 0x00,
  DEPEX_AFTER = 0x01,
  DEPEX_PUSH = 0x02,
  DEPEX_AND = 0x03,
  DEPEX_OR = 0x04,
  DEPEX_NOT = 0x05,
  DEPEX_TRUE = 0x06,
  DEPEX_FALSE = 0x07,
  DEPEX_END = 0x08,
  DEPEX_SOR = 0x09,
};

// Deepest nesting of parentheses the text form may use.
constexpr size_t MAX_DEPEX_NESTING = 100;
// Longest text DecodeDepex gives; a longer expression is cut there and says so.
constexpr size_t MAX_DEPEX_TEXT = 16384;

// Text that nests parentheses deeper than MAX_DEPEX_NESTING: well formed,
// but refused (the decoder's text of a deep stream is one).
struct DepexTooDeep : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Throws std::invalid_argument naming the offending token, DepexTooDeep for
// nesting past the limit. Time and memory are linear in the length of the text.
std::vector<uint8_t> CompileDepex(std::string_view text, DepexKind kind);
// Throws host::FormatError for a stream a dispatcher could not evaluate
// (unknown opcode, stack misuse, no END, ...), naming the offset.
void CheckDepex(const std::vector<uint8_t> &code, DepexKind kind);
// The text form of a stream CheckDepex accepts; throws as CheckDepex does.
// Time and memory are linear in the length of the stream.
std::string DecodeDepex(const std::vector<uint8_t> &code, DepexKind kind);

}  // namespace fw
