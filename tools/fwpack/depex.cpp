#include "depex.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "guid.h"
#include "pe_image.h"

namespace fw {

namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
  return u;
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word), word.clear();
  };
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else if (c == '(' || c == ')') {
      flush();
      out.emplace_back(1, c);
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

class Compiler {
 public:
  Compiler(std::string_view text, DepexKind kind) : tokens_(Tokens(text)), kind_(kind) {}

  std::vector<uint8_t> Run() {
    if (tokens_.empty()) throw std::invalid_argument("empty dependency expression");
    std::string first = Upper(tokens_[0]);
    if (first == "BEFORE" || first == "AFTER" || first == "SOR") {
      if (kind_ == DepexKind::Pei)
        throw std::invalid_argument(first + " is not allowed in a PEI dependency expression");
      pos_++;
      if (first == "SOR") {
        out_.push_back(DEPEX_SOR);
      } else {
        out_.push_back(first == "BEFORE" ? DEPEX_BEFORE : DEPEX_AFTER);
        Push(Next("a file GUID after " + first), false);
        Finish();
        return out_;
      }
    }
    Expression();
    Finish();
    return out_;
  }

 private:
  void Finish() {
    if (pos_ < tokens_.size() && Upper(tokens_[pos_]) == "END") pos_++;
    if (pos_ < tokens_.size()) throw std::invalid_argument("unexpected '" + tokens_[pos_] + "'");
    out_.push_back(DEPEX_END);
  }

  std::string Next(const std::string &wanted) {
    if (pos_ >= tokens_.size()) throw std::invalid_argument("expression ends where " + wanted + " was expected");
    return tokens_[pos_++];
  }

  bool Accept(const char *keyword) {
    if (pos_ < tokens_.size() && Upper(tokens_[pos_]) == keyword) return pos_++, true;
    return false;
  }

  void Push(const std::string &token, bool withOpcode = true) {
    Guid g = GuidFromToken(token);
    if (withOpcode) out_.push_back(DEPEX_PUSH);
    out_.insert(out_.end(), g.bytes.begin(), g.bytes.end());
  }

  void Expression() {
    Term();
    while (Accept("OR")) Term(), out_.push_back(DEPEX_OR);
  }

  void Term() {
    Factor();
    while (Accept("AND")) Factor(), out_.push_back(DEPEX_AND);
  }

  void Factor() {
    std::string token = Next("an operand");
    std::string word = Upper(token);
    if (word == "NOT") {
      Factor();
      out_.push_back(DEPEX_NOT);
    } else if (word == "(") {
      Expression();
      if (Next("')'") != ")") throw std::invalid_argument("missing ')'");
    } else if (word == "TRUE") {
      out_.push_back(DEPEX_TRUE);
    } else if (word == "FALSE") {
      out_.push_back(DEPEX_FALSE);
    } else if (word == "AND" || word == "OR" || word == ")" || word == "END" || word == "BEFORE" ||
               word == "AFTER" || word == "SOR") {
      throw std::invalid_argument("'" + token + "' where an operand was expected");
    } else {
      Push(token);
    }
  }

  std::vector<std::string> tokens_;
  DepexKind kind_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
};

// Operator strength, to parenthesise only where the structure needs it.
enum Strength { OR_STRENGTH = 1, AND_STRENGTH = 2, ATOM_STRENGTH = 3 };

struct Operand {
  std::string text;
  int strength;
};

std::string Wrap(const Operand &o, bool wrap) { return wrap ? "(" + o.text + ")" : o.text; }

}  // namespace

std::vector<uint8_t> CompileDepex(std::string_view text, DepexKind kind) {
  return Compiler(text, kind).Run();
}

std::string DecodeDepex(const std::vector<uint8_t> &code, DepexKind kind) {
  using pe::FormatError;
  auto guidAt = [&](size_t at) {
    if (code.size() - at < 16)
      throw FormatError("dependency expression: GUID at offset " + std::to_string(at) + " is cut off");
    Guid g;
    std::copy_n(code.begin() + at, 16, g.bytes.begin());
    return GuidText(g);
  };
  auto endsAt = [&](size_t at) {
    if (at >= code.size() || code[at] != DEPEX_END)
      throw FormatError("dependency expression: END expected at offset " + std::to_string(at));
    if (at + 1 != code.size())
      throw FormatError("dependency expression: " + std::to_string(code.size() - at - 1) +
                        " bytes after END");
  };
  if (code.empty()) throw FormatError("dependency expression is empty");

  size_t pos = 0;
  std::string prefix;
  if (code[0] == DEPEX_BEFORE || code[0] == DEPEX_AFTER || code[0] == DEPEX_SOR) {
    const char *name = code[0] == DEPEX_BEFORE ? "BEFORE" : code[0] == DEPEX_AFTER ? "AFTER" : "SOR";
    if (kind == DepexKind::Pei)
      throw FormatError(std::string("dependency expression: ") + name + " in a PEI expression");
    if (code[0] != DEPEX_SOR) {
      std::string text = std::string(name) + " " + guidAt(1);
      endsAt(17);
      return text;
    }
    prefix = "SOR ";
    pos = 1;
  }

  std::vector<Operand> stack;
  auto pop = [&](size_t at) {
    if (stack.empty())
      throw FormatError("dependency expression: operator at offset " + std::to_string(at) +
                        " has too few operands");
    Operand o = stack.back();
    stack.pop_back();
    return o;
  };
  while (pos < code.size()) {
    size_t at = pos++;
    switch (code[at]) {
      case DEPEX_PUSH:
        stack.push_back({guidAt(pos), ATOM_STRENGTH});
        pos += 16;
        break;
      case DEPEX_TRUE:
        stack.push_back({"TRUE", ATOM_STRENGTH});
        break;
      case DEPEX_FALSE:
        stack.push_back({"FALSE", ATOM_STRENGTH});
        break;
      case DEPEX_NOT: {
        Operand o = pop(at);
        stack.push_back({"NOT " + Wrap(o, o.strength < ATOM_STRENGTH), ATOM_STRENGTH});
        break;
      }
      case DEPEX_AND:
      case DEPEX_OR: {
        int strength = code[at] == DEPEX_AND ? AND_STRENGTH : OR_STRENGTH;
        Operand right = pop(at), left = pop(at);
        stack.push_back({Wrap(left, left.strength < strength) +
                             (strength == AND_STRENGTH ? " AND " : " OR ") +
                             Wrap(right, right.strength <= strength),
                         strength});
        break;
      }
      case DEPEX_END:
        if (stack.size() != 1)
          throw FormatError("dependency expression: END at offset " + std::to_string(at) + " leaves " +
                            std::to_string(stack.size()) + " values instead of one");
        endsAt(at);
        return prefix + stack.back().text;
      case DEPEX_BEFORE:
      case DEPEX_AFTER:
      case DEPEX_SOR:
        throw FormatError("dependency expression: opcode " + pe::Hex(code[at]) + " at offset " +
                          std::to_string(at) + " may only open an expression");
      default:
        throw FormatError("dependency expression: unknown opcode " + pe::Hex(code[at]) +
                          " at offset " + std::to_string(at));
    }
  }
  throw FormatError("dependency expression has no END");
}

}  // namespace fw
