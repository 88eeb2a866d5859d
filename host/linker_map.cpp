#include "host/linker_map.h"

#include <cctype>
#include <optional>
#include <sstream>

#include "host/format_error.h"
#include "host/hex.h"

namespace host {

namespace {

// A field of hexadecimal digits at `at`, moving `at` past it.
bool HexField(std::string_view line, size_t &at, uint64_t &value) {
  size_t start = at;
  value = 0;
  while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at])) && at - start < 16) {
    char c = line[at++];
    value = value << 4 | uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return at > start && (at == line.size() || line[at] == ' ');
}

bool DecimalField(std::string_view line, size_t &at, uint64_t &value) {
  size_t start = at;
  value = 0;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) && at - start < 10)
    value = value * 10 + uint64_t(line[at++] - '0');
  return at > start && at < line.size() && line[at] == ' ';
}

void SkipSpaces(std::string_view line, size_t &at) {
  while (at < line.size() && line[at] == ' ') at++;
}

bool IsHeader(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string word, all;
  while (words >> word) all += (all.empty() ? "" : " ") + word;
  return all == "Address Size Align Out In Symbol";
}

// Input sections are indented less than this, symbols this much or more.
constexpr size_t SYMBOL_INDENT = 16;

}  // namespace

std::vector<MapLine> ParseLinkerMap(std::string_view text, MapMode mode) {
  const bool strict = mode == MapMode::Strict;
  std::vector<MapLine> lines;
  std::string section;
  bool header = false;
  size_t number = 0, offset = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    text.remove_prefix(next);
    size_t lineOffset = offset;
    offset += next;
    number++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fault = [&](const std::string &what, const char *field) {
      FormatError e("line " + std::to_string(number) + ": " + what, field, lineOffset);
      e.line = number;
      return e;
    };
    if (!header && IsHeader(line)) {
      header = true;
      continue;
    }
    if (!header && strict)
      throw fault("no linker map: the first line is not 'Address Size Align Out In Symbol'", "header");
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    // address, size, alignment, one space, then the name indented by its level
    size_t at = 0;
    uint64_t address = 0, size = 0, align = 0;
    SkipSpaces(line, at);
    bool ok = HexField(line, at, address);
    SkipSpaces(line, at);
    ok = ok && HexField(line, at, size);
    SkipSpaces(line, at);
    ok = ok && DecimalField(line, at, align);
    std::optional<FormatError> bad;
    std::string_view rest;
    size_t indent = std::string_view::npos;
    if (!ok) {
      bad = fault("not a map line (address, size, alignment and a name expected)", "map line");
    } else if (size > UINT32_MAX) {
      bad = fault("size " + host::Hex(size) + " is larger than any image", "size");
    } else {
      rest = line.substr(at + 1);
      indent = rest.find_first_not_of(' ');
      if (indent == std::string_view::npos) bad = fault("no name after the alignment", "name");
      // Every line after it carries the section's name.
      else if (indent == 0 && rest.size() > MAX_SECTION_NAME)
        bad = fault("an output section name of " + std::to_string(rest.size()) + " characters, more than the " +
                        std::to_string(MAX_SECTION_NAME) + " a section's can have",
                    "name");
    }
    if (bad) {
      if (strict) throw *bad;
      continue;
    }
    MapLine m;
    m.kind = indent == 0 ? MapLine::Kind::OutputSection
             : indent < SYMBOL_INDENT ? MapLine::Kind::InputSection
                                      : MapLine::Kind::Symbol;
    m.address = address;
    m.size = uint32_t(size);
    m.align = align;
    m.name = std::string(rest.substr(indent));
    if (m.kind == MapLine::Kind::OutputSection) section = m.name;
    m.section = section;
    m.line = number;
    lines.push_back(std::move(m));
  }
  if (!header && strict) {
    FormatError e("line 1: the file is empty, not a linker map", "header", 0);
    e.line = 1;
    throw e;
  }
  return lines;
}

}  // namespace host
