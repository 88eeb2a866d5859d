// Dependency expressions: the text integrators write, the opcodes a
// dispatcher evaluates, and streams a dispatcher could not evaluate.
#include <gtest/gtest.h>

#include "depex.h"
#include "guid.h"
#include "host/pe_image.h"

namespace {

using fw::DepexKind;
using Code = std::vector<uint8_t>;

const char *const A = "11111111-2222-3333-4455-66778899AABB";
const char *const B = "A0E5A45F-5374-46B3-B51E-D310B2C48AAE";
const char *const C = "03583FF6-CB36-4940-947E-B9B39F4AFAF7";

Code Push(const char *guid) {
  Code c{fw::DEPEX_PUSH};
  auto g = host::ParseGuid(guid);
  c.insert(c.end(), g->bytes.begin(), g->bytes.end());
  return c;
}

Code Cat(std::initializer_list<Code> parts) {
  Code out;
  for (const Code &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string S(const char *format, const char *a = "", const char *b = "", const char *c = "",
              const char *d = "") {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

TEST(Guid, RegistryFormStoresTheFirstThreeFieldsLittleEndian) {
  auto g = host::ParseGuid("A0E5A45F-5374-46B3-B51E-D310B2C48AAE");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes, (std::array<uint8_t, 16>{0x5F, 0xA4, 0xE5, 0xA0, 0x74, 0x53, 0xB3, 0x46, 0xB5, 0x1E,
                                               0xD3, 0x10, 0xB2, 0xC4, 0x8A, 0xAE}));
  EXPECT_EQ(host::ToString(*g), "A0E5A45F-5374-46B3-B51E-D310B2C48AAE");
  for (const char *bad : {"A0E5A45F-5374-46B3-B51E-D310B2C48AA", "A0E5A45F 5374-46B3-B51E-D310B2C48AAE",
                          "A0E5A45F-5374-46B3-B51E-D310B2C48AAG"})
    EXPECT_FALSE(host::ParseGuid(bad)) << bad;
}

struct CompileCase {
  std::string text;
  DepexKind kind;
  Code code;
};

TEST(Depex, CompilesToPostfixOpcodes) {
  const Code END{fw::DEPEX_END}, AND{fw::DEPEX_AND}, OR{fw::DEPEX_OR}, NOT{fw::DEPEX_NOT};
  const Code TRUE_{fw::DEPEX_TRUE}, FALSE_{fw::DEPEX_FALSE};
  auto guid = [](const char *g) {
    auto v = host::ParseGuid(g);
    return Code(v->bytes.begin(), v->bytes.end());
  };
  const CompileCase cases[] = {
      {"TRUE", DepexKind::Pei, Cat({TRUE_, END})},
      {"gEfiPeiReadOnlyVariable2PpiGuid", DepexKind::Pei,
       Cat({Push("2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"), END})},
      {S("%s AND NOT (%s OR %s)", A, B, C), DepexKind::Dxe,
       Cat({Push(A), Push(B), Push(C), OR, NOT, AND, END})},
      {S("%s OR %s AND %s", A, B, C), DepexKind::Dxe, Cat({Push(A), Push(B), Push(C), AND, OR, END})},
      {"not true and false END", DepexKind::Pei, Cat({TRUE_, NOT, FALSE_, AND, END})},
      {S("BEFORE %s", A), DepexKind::Dxe, Cat({{fw::DEPEX_BEFORE}, guid(A), END})},
      {S("AFTER %s", B), DepexKind::Dxe, Cat({{fw::DEPEX_AFTER}, guid(B), END})},
      {S("SOR %s", C), DepexKind::Dxe, Cat({{fw::DEPEX_SOR}, Push(C), END})},
  };
  for (const CompileCase &c : cases) EXPECT_EQ(fw::CompileDepex(c.text, c.kind), c.code) << c.text;
}

TEST(Depex, DecodedTextCompilesBackToTheSameOpcodes) {
  for (std::string text :
       {S("(%s OR %s) AND (%s OR NOT %s)", A, B, C, A), S("%s AND (%s AND %s)", A, B, C),
        S("NOT NOT %s", A), S("SOR %s OR %s", A, B), S("AFTER %s", C),
        std::string("gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid")}) {
    Code code = fw::CompileDepex(text, DepexKind::Dxe);
    std::string decoded = fw::DecodeDepex(code, DepexKind::Dxe);
    EXPECT_EQ(fw::CompileDepex(decoded, DepexKind::Dxe), code) << text << " -> " << decoded;
  }
  EXPECT_EQ(fw::DecodeDepex(fw::CompileDepex(B, DepexKind::Pei), DepexKind::Pei), "gBoardInfoPpiGuid");
}

TEST(Depex, RejectsTextThatIsNoExpression) {
  const std::pair<std::string, DepexKind> cases[] = {
      {"", DepexKind::Dxe},           {"AND", DepexKind::Dxe},
      {S("%s AND", A), DepexKind::Dxe}, {S("(%s", A), DepexKind::Dxe},
      {S("%s)", A), DepexKind::Dxe},    {S("%s %s", A, B), DepexKind::Dxe},
      {"BEFORE", DepexKind::Dxe},     {S("BEFORE %s AND %s", A, B), DepexKind::Dxe},
      {"gNoSuchGuid", DepexKind::Dxe}, {S("%s AND SOR %s", A, B), DepexKind::Dxe},
      {S("BEFORE %s", A), DepexKind::Pei}, {S("SOR %s", A), DepexKind::Pei},
  };
  for (const auto &[text, kind] : cases)
    EXPECT_THROW(fw::CompileDepex(text, kind), std::invalid_argument) << "'" << text << "'";
}

TEST(Depex, TextNestsAtMostAHundredParenthesesDeep) {
  auto nested = [](size_t depth) { return std::string(depth, '(') + "TRUE" + std::string(depth, ')'); };
  EXPECT_EQ(fw::CompileDepex(nested(fw::MAX_DEPEX_NESTING), DepexKind::Pei), (Code{fw::DEPEX_TRUE, fw::DEPEX_END}));
  try {
    fw::CompileDepex(nested(fw::MAX_DEPEX_NESTING + 1), DepexKind::Pei);
    ADD_FAILURE() << "accepted";
  } catch (const fw::DepexTooDeep &e) {
    EXPECT_NE(std::string(e.what()).find("more than 100 nested parentheses"), std::string::npos) << e.what();
  }
  // Depth that is not nesting of the text is no limit: a chain of NOTs.
  std::string chain;
  for (int i = 0; i < 3000; i++) chain += "NOT ";  // 12,000 characters: shown whole
  Code code = fw::CompileDepex(chain + "FALSE", DepexKind::Dxe);
  EXPECT_EQ(code.size(), 3002u);
  EXPECT_EQ(fw::CompileDepex(fw::DecodeDepex(code, DepexKind::Dxe), DepexKind::Dxe), code);
}

TEST(Depex, RejectsStreamsADispatcherCouldNotEvaluate) {
  const host::Guid a = *host::ParseGuid(A);
  const Code guidA(a.bytes.begin(), a.bytes.end());
  const std::tuple<Code, DepexKind, const char *> cases[] = {
      {{}, DepexKind::Dxe, "empty"},
      {{fw::DEPEX_AND, fw::DEPEX_END}, DepexKind::Dxe, "too few operands"},
      {{fw::DEPEX_TRUE, fw::DEPEX_TRUE, fw::DEPEX_END}, DepexKind::Dxe, "leaves 2 values"},
      {{fw::DEPEX_TRUE}, DepexKind::Dxe, "has no END"},
      {{fw::DEPEX_TRUE, fw::DEPEX_END, 0}, DepexKind::Dxe, "1 bytes after END"},
      {{fw::DEPEX_PUSH, 1, 2, 3}, DepexKind::Dxe, "cut off"},
      {{fw::DEPEX_TRUE, fw::DEPEX_SOR, fw::DEPEX_END}, DepexKind::Dxe, "may only open"},
      {{0x0A, fw::DEPEX_END}, DepexKind::Dxe, "unknown opcode 0xA"},
      {{fw::DEPEX_SOR, fw::DEPEX_TRUE, fw::DEPEX_END}, DepexKind::Pei, "SOR in a PEI"},
      {Cat({{fw::DEPEX_BEFORE}, guidA, {fw::DEPEX_TRUE, fw::DEPEX_END}}), DepexKind::Dxe,
       "END expected at offset 17"},
  };
  for (const auto &[code, kind, message] : cases) {
    try {
      fw::DecodeDepex(code, kind);
      ADD_FAILURE() << "accepted; expected: " << message;
    } catch (const host::FormatError &e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
