#include "size_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "ffs.h"
#include "host/file_io.h"
#include "host/linker_map.h"
#include "host/pe_image.h"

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

std::string Flags(const host::PeSection &s) {
  std::string f = "R";
  if (s.Writable()) f += "W";
  if (s.Executable()) f += "X";
  return f;
}

void ReportSections(std::ostringstream &out, const std::vector<host::PeSection> &sections, size_t headers,
                    size_t fileSize) {
  size_t used = headers;
  for (const host::PeSection &s : sections) {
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

// Names from a map as the report may print them: printable ASCII only.
std::string Printable(std::string_view name) {
  std::string out(name);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

}  // namespace

std::vector<MapChunk> MapChunks(std::string_view text) {
  std::vector<MapChunk> chunks;
  bool chunkNamed = true;
  for (const host::MapLine &line : host::ParseLinkerMap(text, host::MapMode::Strict)) {
    std::string name = Printable(line.name);
    if (line.kind == host::MapLine::Kind::InputSection) {
      chunks.push_back({Printable(line.section), line.size, BaseName(name)});
      chunkNamed = false;
    } else if (line.kind == host::MapLine::Kind::Symbol && !chunkNamed && !chunks.empty()) {
      // The first symbol of an input section names it.
      chunks.back().symbol = name;
      chunkNamed = true;
    }
  }
  return chunks;
}

void CheckMapMatches(std::string_view text, const host::PeImage &image, const std::string &imageName) {
  std::vector<host::MapLine> sections;
  bool entryNamed = false;  // a symbol of the map starts at the entry point
  for (host::MapLine &line : host::ParseLinkerMap(text, host::MapMode::Strict)) {
    if (line.kind == host::MapLine::Kind::Symbol && line.address == image.entryPoint) entryNamed = true;
    if (line.kind == host::MapLine::Kind::OutputSection) sections.push_back(std::move(line));
  }
  auto shown = [](const std::string &name) { return Printable(name); };
  for (const host::PeSection &s : image.sections) {
    auto m = std::find_if(sections.begin(), sections.end(), [&](const host::MapLine &l) { return l.name == s.name; });
    if (m == sections.end())
      throw host::FormatError("not the map of " + imageName + ": section " + shown(s.name) + " of the image is not in it",
                              "section", {});
    if (m->address != s.virtualAddress || m->size != s.virtualSize)
      throw host::FormatError("not the map of " + imageName + ": line " + std::to_string(m->line) + " puts section " +
                                  shown(s.name) + " at " + host::Hex(m->address) + ", " + host::Hex(m->size) +
                                  " bytes; the image has it at " + host::Hex(s.virtualAddress) + ", " +
                                  host::Hex(s.virtualSize) + " bytes",
                              "section", {});
  }
  for (const host::MapLine &m : sections)
    if (m.size && std::none_of(image.sections.begin(), image.sections.end(),
                               [&](const host::PeSection &s) { return s.name == m.name; }))
      throw host::FormatError("not the map of " + imageName + ": line " + std::to_string(m.line) + " has a section " +
                                  shown(m.name) + " that the image does not",
                              "section", {});
  if (!entryNamed)
    throw host::FormatError("not the map of " + imageName + ": no symbol starts at its entry point " +
                                host::Hex(image.entryPoint),
                            "entry point", {});
}

std::string SizeReport(const SizeReportInput &input) {
  std::ostringstream out;
  for (const SizeReportFile &file : input.files) {
    std::string name = Printable(BaseName(file.path));
    const host::Bytes &bytes = file.bytes;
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
        host::PeImage img = host::ParsePe(bytes);
        out << Line("    %-8s %6u  (DOS and PE headers %u, section table %zu)", "headers",
                    img.sizeOfHeaders, img.sectionTableOffset, 40 * img.sections.size());
        ReportSections(out, img.sections, img.sizeOfHeaders, bytes.size());
        if (file.map) ReportMap(out, *file.map);
      } else if (bytes.size() >= 2 && bytes[0] == 'V' && bytes[1] == 'Z') {
        host::TeImage te = host::ParseTe(bytes);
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
    } catch (const host::FormatError &e) {
      throw e.In(host::ShowPath(file.path));
    }
  }
  return out.str();
}

}  // namespace fw
