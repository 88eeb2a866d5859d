#include "size_report.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "ffs.h"
#include "file_io.h"
#include "pe_image.h"

namespace fw {

std::string BaseName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

std::string Line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string(text) + "\n";
}

std::string Flags(const pe::Section &s) {
  std::string f = "R";
  if (s.Writable()) f += "W";
  if (s.Executable()) f += "X";
  return f;
}

void ReportSections(std::ostringstream &out, const std::vector<pe::Section> &sections, size_t headers,
                    size_t fileSize) {
  size_t used = headers;
  for (const pe::Section &s : sections) {
    out << Line("    %-8s %6u  (%u in memory, %s)", s.name.c_str(), s.rawSize, s.virtualSize, Flags(s).c_str());
    used += s.rawSize;
  }
  if (fileSize > used) out << Line("    %-8s %6zu", "(tail)", fileSize - used);
}

void ReportMap(std::ostringstream &out, std::vector<MapChunk> chunks) {
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const MapChunk &a, const MapChunk &b) { return a.size > b.size; });
  out << "    by symbol:\n";
  for (const MapChunk &c : chunks)
    if (c.size) out << Line("      %-8s %6u  %s", c.section.c_str(), c.size, c.symbol.c_str());
}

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

// Names from a map as the report may print them: printable ASCII only.
std::string Printable(std::string_view name) {
  std::string out(name);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

}  // namespace

std::vector<MapChunk> ParseLinkerMap(std::string_view text) {
  std::vector<MapChunk> chunks;
  std::string section;
  bool chunkNamed = true, header = false;
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    number++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fault = [&](const std::string &what) {
      return pe::FormatError("line " + std::to_string(number) + ": " + what);
    };
    if (!header) {
      std::istringstream words{std::string(line)};
      std::string word, all;
      while (words >> word) all += (all.empty() ? "" : " ") + word;
      if (all != "Address Size Align Out In Symbol")
        throw fault("no linker map: the first line is not 'Address Size Align Out In Symbol'");
      header = true;
      continue;
    }
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    // address, size, alignment, one space, then the name indented by its level
    size_t at = 0;
    uint64_t address, size, align;
    SkipSpaces(line, at);
    bool ok = HexField(line, at, address);
    SkipSpaces(line, at);
    ok = ok && HexField(line, at, size);
    SkipSpaces(line, at);
    ok = ok && DecimalField(line, at, align);
    if (!ok) throw fault("not a map line (address, size, alignment and a name expected)");
    if (size > UINT32_MAX) throw fault("size " + pe::Hex(size) + " is larger than any image");
    std::string_view rest = line.substr(at + 1);
    size_t indent = rest.find_first_not_of(' ');
    if (indent == std::string_view::npos) throw fault("no name after the alignment");
    std::string name = Printable(rest.substr(indent));
    if (indent == 0) {
      section = name;
    } else if (indent < 16) {
      chunks.push_back({section, uint32_t(size), BaseName(name)});
      chunkNamed = false;
    } else if (!chunkNamed && !chunks.empty()) {
      chunks.back().symbol = name;
      chunkNamed = true;
    }
  }
  if (!header) throw pe::FormatError("line 1: the file is empty, not a linker map");
  return chunks;
}

std::string SizeReport(const SizeReportInput &input) {
  std::ostringstream out;
  for (const SizeReportFile &file : input.files) {
    std::string name = Printable(BaseName(file.path));
    const pe::Bytes &bytes = file.bytes;
    std::string goal;
    if (auto g = input.goals.find(BaseName(file.path)); g != input.goals.end()) {
      unsigned long long want = g->second, have = bytes.size();
      goal = want >= have ? Line("  goal %llu, %llu to spare", want, want - have)
                          : Line("  goal %llu, OVER by %llu", want, have - want);
      goal.pop_back();
    }
    out << Line("%-22s %6zu bytes%s", name.c_str(), bytes.size(), goal.c_str());
    try {
      if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
        pe::Image img = pe::ParsePe(bytes);
        out << Line("    %-8s %6u  (DOS and PE headers %u, section table %zu)", "headers",
                    img.sizeOfHeaders, img.sectionTableOffset, 40 * img.sections.size());
        ReportSections(out, img.sections, img.sizeOfHeaders, bytes.size());
        if (file.map) ReportMap(out, *file.map);
      } else if (bytes.size() >= 2 && bytes[0] == 'V' && bytes[1] == 'Z') {
        pe::TeImage te = pe::ParseTe(bytes);
        size_t headers = te.sections.empty() ? bytes.size() : te.sections.front().rawOffset - te.Shift();
        out << Line("    %-8s %6zu  (TE header 40, section table %zu)", "headers", headers,
                    40 * te.sections.size());
        ReportSections(out, te.sections, headers, bytes.size());
      } else {
        FfsFile f = ParseFfs(bytes);
        out << Line("    %-22s %6zu", "file header", f.headerSize);
        size_t end = f.headerSize;
        for (const FfsSection &s : f.sections) {
          if (s.offset > end) out << Line("    %-22s %6zu", "(alignment)", s.offset - end);
          bool pad = s.type == SECTION_RAW &&
                     std::all_of(s.content.begin(), s.content.end(), [](uint8_t v) { return v == 0; });
          out << Line("    %-22s %6zu", pad ? "RAW (alignment pad)" : SectionTypeName(s.type),
                      s.headerSize + s.content.size());
          end = s.offset + s.headerSize + s.content.size();
        }
      }
    } catch (const pe::FormatError &e) {
      throw pe::FormatError(ShowPath(file.path) + ": " + e.what());
    }
  }
  return out.str();
}

}  // namespace fw
