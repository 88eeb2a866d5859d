#include "depex.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "host/file_io.h"
#include "guid.h"
#include "host/pe_image.h"

namespace fw {

namespace {

// Used only to compare keywords, which may be in either case; the token itself keeps its spelling
// for messages. The unsigned char parameter matters, since toupper is undefined for negative
// values.
std::string Upper(std::string_view s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
  return u;
}

// Parentheses are tokens of their own even without spaces: "NOT(a OR b)" gives NOT, (, a, OR, b,
// ).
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
      // SOR is a prefix to a full expression, so it goes on to Expression below. BEFORE and AFTER
      // take a single GUID and finish here.
      if (first == "SOR") {
        out_.push_back(DEPEX_SOR);
      } else {
        out_.push_back(first == "BEFORE" ? DEPEX_BEFORE : DEPEX_AFTER);
        // The GUID follows without a PUSH opcode, so the stream is 1 + 16 + 1 = 18 bytes, with END
        // at offset 17, where Validate looks for it.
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
    if (pos_ < tokens_.size()) throw std::invalid_argument("unexpected " + host::Quote(tokens_[pos_]));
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

  // Operator precedence parsing with explicit stacks: no recursion, so the
  // nesting of the text cannot exhaust the program's stack.
  void Expression() {
    enum Op : uint8_t { OPEN, NOT_OP, AND_OP, OR_OP };
    auto precedence = [](Op o) { return o == NOT_OP ? 3 : o == AND_OP ? 2 : o == OR_OP ? 1 : 0; };
    std::vector<Op> ops;
    auto reduce = [&](int least) {
      while (!ops.empty() && ops.back() != OPEN && precedence(ops.back()) >= least) {
        Op o = ops.back();
        ops.pop_back();
        out_.push_back(o == NOT_OP ? DEPEX_NOT : o == AND_OP ? DEPEX_AND : DEPEX_OR);
      }
    };
    size_t depth = 0;
    bool wantOperand = true;
    while (true) {
      if (wantOperand) {
        std::string token = Next("an operand");
        std::string word = Upper(token);
        if (word == "NOT") {
          ops.push_back(NOT_OP);
        } else if (word == "(") {
          if (++depth > MAX_DEPEX_NESTING)
            throw DepexTooDeep("more than " + std::to_string(MAX_DEPEX_NESTING) + " nested parentheses");
          ops.push_back(OPEN);
        } else if (word == "TRUE" || word == "FALSE") {
          out_.push_back(word == "TRUE" ? DEPEX_TRUE : DEPEX_FALSE);
          wantOperand = false;
        } else if (word == "AND" || word == "OR" || word == ")" || word == "END" || word == "BEFORE" ||
                   word == "AFTER" || word == "SOR") {
          throw std::invalid_argument(host::Quote(token) + " where an operand was expected");
        } else {
          Push(token);
          wantOperand = false;
        }
        continue;
      }
      if (pos_ >= tokens_.size()) break;
      std::string word = Upper(tokens_[pos_]);
      if (word == "AND" || word == "OR") {
        pos_++;
        reduce(word == "AND" ? 2 : 1);
        ops.push_back(word == "AND" ? AND_OP : OR_OP);
        wantOperand = true;
      } else if (word == ")" && depth > 0) {
        pos_++;
        reduce(1);
        ops.pop_back();  // its '('
        depth--;
      } else {
        break;  // END, or something Finish reports
      }
    }
    if (depth > 0) throw std::invalid_argument("missing ')'");
    reduce(1);
  }

  std::vector<std::string> tokens_;
  DepexKind kind_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
};

// Operator strength, to parenthesise only where the structure needs it.
enum Strength { OR_STRENGTH = 1, AND_STRENGTH = 2, ATOM_STRENGTH = 3 };

// Longest stream turned into text; a longer one would only be cut.
constexpr size_t MAX_DEPEX_TREE = 4 * MAX_DEPEX_TEXT;

// Tells DecodeDepex how to print a checked stream: from offset 0, from offset 1 after SOR, or as
// one GUID.
enum class Form { Expression, Sor, BeforeOrAfter };

std::string Offset(size_t at) { return std::to_string(at); }

// Checks the stream as a dispatcher evaluates it, counting its stack only.
Form Validate(const std::vector<uint8_t> &code, DepexKind kind) {
  using host::FormatError;
  auto endsAt = [&](size_t at) {
    if (at >= code.size() || code[at] != DEPEX_END)
      throw FormatError("dependency expression: END expected at offset " + Offset(at), "END", at);
    if (at + 1 != code.size())
      throw FormatError("dependency expression: " + std::to_string(code.size() - at - 1) + " bytes after END",
                        "END", at);
  };
  auto guidAt = [&](size_t at) {
    if (code.size() - at < 16)
      throw FormatError("dependency expression: GUID at offset " + Offset(at) + " is cut off", "GUID", at);
  };
  if (code.empty()) throw FormatError("dependency expression is empty");

  size_t pos = 0;
  Form form = Form::Expression;
  if (code[0] == DEPEX_BEFORE || code[0] == DEPEX_AFTER || code[0] == DEPEX_SOR) {
    const char *name = code[0] == DEPEX_BEFORE ? "BEFORE" : code[0] == DEPEX_AFTER ? "AFTER" : "SOR";
    if (kind == DepexKind::Pei)
      throw FormatError(std::string("dependency expression: ") + name + " in a PEI expression");
    if (code[0] != DEPEX_SOR) {
      guidAt(1);
      endsAt(17);
      return Form::BeforeOrAfter;
    }
    form = Form::Sor;
    pos = 1;
  }
  size_t depth = 0;
  while (pos < code.size()) {
    size_t at = pos++;
    switch (code[at]) {
      case DEPEX_PUSH:
        guidAt(pos);
        pos += 16;
        depth++;
        break;
      case DEPEX_TRUE:
      case DEPEX_FALSE:
        depth++;
        break;
      case DEPEX_NOT:
      case DEPEX_AND:
      case DEPEX_OR: {
        size_t needs = code[at] == DEPEX_NOT ? 1 : 2;
        if (depth < needs)
          throw FormatError("dependency expression: operator at offset " + Offset(at) + " has too few operands",
                            "opcode", at);
        depth -= needs - 1;
        break;
      }
      case DEPEX_END:
        if (depth != 1)
          throw FormatError("dependency expression: END at offset " + Offset(at) + " leaves " +
                                std::to_string(depth) + " values instead of one",
                            "END", at);
        endsAt(at);
        return form;
      case DEPEX_BEFORE:
      case DEPEX_AFTER:
      case DEPEX_SOR:
        throw FormatError("dependency expression: opcode " + host::Hex(code[at]) + " at offset " + Offset(at) +
                              " may only open an expression",
                          "opcode", at);
      default:
        throw FormatError("dependency expression: unknown opcode " + host::Hex(code[at]) + " at offset " + Offset(at),
                          "opcode", at);
    }
  }
  throw FormatError("dependency expression has no END");
}

std::string GuidTextAt(const std::vector<uint8_t> &code, size_t at) {
  Guid g;
  std::copy_n(code.begin() + at, 16, g.bytes.begin());
  return GuidText(g);
}

// The infix text of a stream Validate accepted: the operator tree is built
// once, then printed by an explicit work list, so that time and memory stay
// linear however deep the tree is.
std::string Infix(const std::vector<uint8_t> &code, size_t pos) {
  // left and right are indices into nodes and mean something only for operators; for a GUID, TRUE
  // or FALSE they stay 0.
  struct Node {
    uint8_t op;
    uint32_t at;  // of the opcode
    uint32_t left, right;
  };
  std::vector<Node> nodes;
  std::vector<uint32_t> stack;
  // The step looks at the opcode just handled: 17 passes a PUSH with its GUID, so GUID bytes are
  // not read as opcodes.
  for (; code[pos] != DEPEX_END; pos += code[pos] == DEPEX_PUSH ? 17 : 1) {
    Node n{code[pos], uint32_t(pos), 0, 0};
    if (n.op == DEPEX_NOT) {
      n.left = stack.back();
      stack.pop_back();
    } else if (n.op == DEPEX_AND || n.op == DEPEX_OR) {
      // The right operand was pushed last, so it comes off first. Swapping the two would reverse
      // the printed order.
      n.right = stack.back();
      stack.pop_back();
      n.left = stack.back();
      stack.pop_back();
    }
    stack.push_back(uint32_t(nodes.size()));
    nodes.push_back(n);
  }
  // NOT ranks with the atoms, so it needs no parentheses as an operand of AND, OR or another NOT.
  auto strength = [&](uint32_t i) {
    uint8_t op = nodes[i].op;
    return op == DEPEX_AND ? AND_STRENGTH : op == DEPEX_OR ? OR_STRENGTH : ATOM_STRENGTH;
  };

  // A work item is a node to print or a fixed piece of text.
  static const char *const pieces[] = {"(", ")", " AND ", " OR "};
  // Indices into pieces, so the two must keep the same order.
  enum Piece : uint32_t { OPEN, CLOSE, AND_TEXT, OR_TEXT };
  struct Item {
    bool isNode;
    uint32_t value;
  };
  // Validate made sure that one value remains, so the top of the stack is the root.
  std::vector<Item> work{{true, stack.back()}};
  auto wrapped = [&](uint32_t node, bool wrap) {
    // Pushed in reverse: popped as "(", node, ")".
    if (wrap) work.push_back({false, CLOSE});
    work.push_back({true, node});
    if (wrap) work.push_back({false, OPEN});
  };
  std::string text;
  // Stops soon after the limit is passed, so a long expression is not printed in full only to be
  // cut.
  while (!work.empty() && text.size() <= MAX_DEPEX_TEXT) {
    Item item = work.back();
    work.pop_back();
    if (!item.isNode) {
      text += pieces[item.value];
      continue;
    }
    const Node &n = nodes[item.value];
    switch (n.op) {
      case DEPEX_PUSH: text += GuidTextAt(code, n.at + 1); break;
      case DEPEX_TRUE: text += "TRUE"; break;
      case DEPEX_FALSE: text += "FALSE"; break;
      case DEPEX_NOT:
        text += "NOT ";
        wrapped(n.left, strength(n.left) < ATOM_STRENGTH);
        break;
      default: {
        int s = n.op == DEPEX_AND ? AND_STRENGTH : OR_STRENGTH;
        // Items are pushed right to left, as the last one is popped first. The right side is
        // wrapped at equal strength too: A B C AND AND prints as "A AND (B AND C)", while A B AND
        // C AND prints as "A AND B AND C". Compiled again, each gives back its own order.
        wrapped(n.right, strength(n.right) <= s);
        work.push_back({false, n.op == DEPEX_AND ? AND_TEXT : OR_TEXT});
        wrapped(n.left, strength(n.left) < s);
        break;
      }
    }
  }
  if (text.size() > MAX_DEPEX_TEXT) {
    text.resize(MAX_DEPEX_TEXT);
    text += " ... (cut at " + std::to_string(MAX_DEPEX_TEXT) + " characters)";
  }
  return text;
}

}  // namespace

std::vector<uint8_t> CompileDepex(std::string_view text, DepexKind kind) {
  std::vector<uint8_t> code = Compiler(text, kind).Run();
  // What is written passes the checks every reader of a stream makes.
  try {
    Validate(code, kind);
  } catch (const host::FormatError &e) {
    throw std::invalid_argument("compiles to a stream a dispatcher would refuse: " + e.message);
  }
  return code;
}

// The form is not needed here; a stream that fails the check throws.
void CheckDepex(const std::vector<uint8_t> &code, DepexKind kind) { Validate(code, kind); }

std::string DecodeDepex(const std::vector<uint8_t> &code, DepexKind kind) {
  Form form = Validate(code, kind);
  if (form == Form::BeforeOrAfter)
    return std::string(code[0] == DEPEX_BEFORE ? "BEFORE " : "AFTER ") + GuidTextAt(code, 1);
  std::string prefix = form == Form::Sor ? "SOR " : "";
  // Checked before Infix builds its tree, which bounds the memory and keeps offsets and node
  // indices within 32 bits.
  if (code.size() > MAX_DEPEX_TREE)
    return prefix + "(an expression of " + std::to_string(code.size()) + " bytes, too long to show)";
  return prefix + Infix(code, form == Form::Sor ? 1 : 0);
}

}  // namespace fw
