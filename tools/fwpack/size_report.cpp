#include "size_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "ffs.h"
#include "pe_image.h"

namespace fw {

namespace {

std::string BaseName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

void ReportMap(std::ostringstream &out, const std::string &mapPath) {
  std::string text;
  try {
    pe::Bytes b = pe::ReadFile(mapPath);
    text.assign(b.begin(), b.end());
  } catch (const std::exception &) {
    return;
  }
  std::vector<MapChunk> chunks = ParseLinkerMap(text);
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const MapChunk &a, const MapChunk &b) { return a.size > b.size; });
  out << "    by symbol:\n";
  for (const MapChunk &c : chunks)
    if (c.size) out << Line("      %-8s %6u  %s", c.section.c_str(), c.size, c.symbol.c_str());
}

}  // namespace

std::vector<MapChunk> ParseLinkerMap(const std::string &text) {
  std::vector<MapChunk> chunks;
  std::istringstream in(text);
  std::string line, section;
  bool chunkNamed = true;
  while (std::getline(in, line)) {
    unsigned long address, size, align;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%lx %lx %lu%n", &address, &size, &align, &consumed) != 3) continue;
    std::string rest = line.substr(size_t(consumed));
    if (rest.empty()) continue;
    rest.erase(0, 1);
    size_t indent = rest.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string name = rest.substr(indent);
    if (indent == 0) {
      section = name;
    } else if (indent < 16) {
      std::string input = BaseName(name);
      chunks.push_back({section, uint32_t(size), input});
      chunkNamed = false;
    } else if (!chunkNamed && !chunks.empty()) {
      chunks.back().symbol = name;
      chunkNamed = true;
    }
  }
  return chunks;
}

std::string SizeReport(const SizeReportInput &input) {
  std::ostringstream out;
  for (const std::string &path : input.files) {
    std::string name = BaseName(path);
    pe::Bytes bytes;
    try {
      bytes = pe::ReadFile(path);
    } catch (const std::exception &e) {
      out << name << ": " << e.what() << "\n";
      continue;
    }
    std::string goal;
    if (auto g = input.goals.find(name); g != input.goals.end()) {
      long long spare = (long long)g->second - (long long)bytes.size();
      goal = spare >= 0 ? Line("  goal %llu, %lld to spare", (unsigned long long)g->second, spare)
                        : Line("  goal %llu, OVER by %lld", (unsigned long long)g->second, -spare);
      goal.pop_back();
    }
    out << Line("%-22s %6zu bytes%s", name.c_str(), bytes.size(), goal.c_str());
    try {
      if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
        pe::Image img = pe::ParsePe(bytes);
        out << Line("    %-8s %6u  (DOS stub and PE headers %u, section table %zu)", "headers",
                    img.sizeOfHeaders, img.sectionTableOffset, 40 * img.sections.size());
        ReportSections(out, img.sections, img.sizeOfHeaders, bytes.size());
        if (auto m = input.maps.find(name); m != input.maps.end()) ReportMap(out, m->second);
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
    } catch (const std::exception &e) {
      out << "    cannot break down: " << e.what() << "\n";
    }
  }
  return out.str();
}

}  // namespace fw
