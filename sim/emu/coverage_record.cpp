/*
 * Counts, per image file and test case, how often translated blocks start and which block follows
 * which, and turns the counts into text and back. Once a recorder sits on Cpu::blockObserver,
 * Loaded ties an image to its record and Block bumps counters through pointers cached in recent_,
 * going to the maps only on a miss. Those pointers rely on std::map nodes and the separately
 * allocated records staying where they are. WriteAtExit formats what was gathered, and
 * ParseRecords reads that text back strictly, refusing a malformed line.
 */
#include "sim/emu/coverage_record.h"

#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace emu {

namespace {

// Version 2 adds the "case" lines; version 1 files still read.
constexpr const char *kHeader = "board-coverage-record 2";
constexpr const char *kHeaderV1 = "board-coverage-record 1";

// A case name as one word of the record: gtest's names have no blanks.
std::string CaseWord(const char *text) {
  // getenv gives null for an unset variable, which becomes the empty name used outside any case.
  std::string s = text ? text : "";
  // ParseRecords splits lines at blanks and would refuse "case A b" as having too many fields, so
  // the name is stored as A_b.
  for (char &c : s)
    if (std::isspace((unsigned char)c)) c = '_';
  return s;
}

std::string HexText(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  return buf;
}

CoverageRecorder *gRecorder = nullptr;
std::string gRecordDir;

// Whole or not at all: written to a hidden file, then renamed.
void WriteAtExit() {
  if (!gRecorder) return;
  std::vector<ImageRecord> records = gRecorder->Records();
  if (records.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(gRecordDir, ec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Process ids are reused, so the time keeps runs that share a directory from overwriting each
  // other's records.
  std::string name = "record-" + std::to_string(getpid()) + "-" +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + ".cov";
  fs::path path = fs::path(gRecordDir) / name, temp = fs::path(gRecordDir) / ("." + name + ".part");
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << FormatRecords(records);
    f.flush();
    // Checked after the flush, so that a failed write shows before the rename. The temporary file
    // lies in the same directory, which lets the rename put the finished file in place in one
    // step.
    if (f) {
      f.close();
      fs::rename(temp, path, ec);
      if (!ec) return;
    }
  }
  // The error_code form does not throw; an exception leaving an exit handler would terminate the
  // process.
  fs::remove(temp, ec);
  std::fprintf(stderr, "coverage: cannot write the record %s\n", path.c_str());
}

}  // namespace

void CoverageRecorder::Loaded(const Cpu &, const GuestImage &img) {
  // The case must be set first: SetCase empties byImage_, and RecordFor files the image under
  // case_. The other way round, the image would land in the previous case's record.
  SetCase(CaseWord(std::getenv("BOARD_COVERAGE_CASE")));
  byImage_[&img] = &RecordFor(img);
  Forget();
}

void CoverageRecorder::SetCase(const std::string &testCase) {
  if (testCase == case_) return;
  case_ = testCase;
  // Images loaded before now count for the new case from here on.
  byImage_.clear();
  Forget();
}

// Runs for every block: the lookups live in functions of their own, so that
// this one keeps a small frame (a sanitized build poisons a large one on every call).
void CoverageRecorder::Block(const Cpu &cpu, uint64_t address, uint32_t size) {
  uint64_t key = address ^ (uint64_t)size << 48;
  // Folds the key's upper bits into the slot number; the mask needs kRecent to be a power of two.
  // Two blocks that share a slot evict each other, and comparing the full key below turns that
  // into a miss, not a wrong count.
  Recent &r = recent_[(key ^ key >> 9 ^ key >> 17) & (kRecent - 1)];
  if ((r.cpu != &cpu || r.key != key) && !LookUp(cpu, address, size, key, r)) return;
  ++*r.count;
  // An edge joins two successive blocks of one Cpu within one image, since both of its ends are
  // RVAs in the same record.
  if (last_.cpu == &cpu && last_.image == r.image) {
    // A slot remembers one predecessor. A loop head entered from its own tail keeps its edge
    // pointer, while a block reached from alternating places looks the edge up each time.
    if (r.fromImage != last_.image || r.fromEnd != last_.end || !r.edgeCount) LookUpEdge(r);
    ++*r.edgeCount;
  }
  last_.cpu = &cpu;
  last_.image = r.image;
  last_.end = r.end;
}

// Refills a slot for a block the cache did not hold. An address outside the images clears last_,
// so the next block gets no edge from whatever ran before the gap.
bool CoverageRecorder::LookUp(const Cpu &cpu, uint64_t address, uint32_t size, uint64_t key, Recent &r) {
  const GuestImage *img = cpu.ImageAt(address);
  if (!img) {
    last_ = {};
    return false;
  }
  auto known = byImage_.find(img);
  ImageRecord *rec = known != byImage_.end() ? known->second : (byImage_[img] = &RecordFor(*img));
  uint32_t rva = (uint32_t)(address - img->base);
  // Indexing the map creates the counter at 0 and Block increments it. The null edgeCount makes
  // the first edge into the block go through LookUpEdge.
  r = {&cpu, key, rec, &rec->blocks[{rva, size}], rva, rva + size, nullptr, 0, nullptr};
  return true;
}

void CoverageRecorder::LookUpEdge(Recent &r) {
  r.fromImage = last_.image;
  r.fromEnd = last_.end;
  r.edgeCount = &r.image->edges[{last_.end, r.rva}];
}

std::vector<ImageRecord> CoverageRecorder::Records() const {
  std::vector<ImageRecord> out;
  // An image that was loaded but ran no block leaves no record.
  for (auto &img : images_)
    if (!img->blocks.empty()) out.push_back(*img);
  return out;
}

ImageRecord &CoverageRecorder::RecordFor(const GuestImage &img) {
  // Loading the same file again within a case finds the existing record, so the counts add up
  // across loads.
  uint64_t hash = ImageHash(img.pe.file);
  for (auto &known : images_)
    if (known->testCase == case_ && known->name == img.name && known->fileSize == img.pe.file.size() &&
        known->fileHash == hash)
      return *known;
  images_.push_back(std::make_unique<ImageRecord>());
  ImageRecord &rec = *images_.back();
  rec.testCase = case_;
  rec.name = img.name;
  rec.fileSize = img.pe.file.size();
  rec.fileHash = hash;
  return rec;
}

// A new image may sit where another one was: nothing cached survives a load.
void CoverageRecorder::Forget() {
  for (auto &r : recent_) r = {};
  last_ = {};
}

uint64_t ImageHash(const std::vector<uint8_t> &file) {
  // The hash of an empty file is this starting value.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : file) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

std::string FormatRecords(const std::vector<ImageRecord> &records) {
  std::string out = std::string(kHeader) + "\n";
  // Records of one case follow its "case" line; those outside any case come first.
  std::vector<const ImageRecord *> ordered;
  for (auto &r : records) ordered.push_back(&r);
  // The format has no line that ends a case, so records without one must precede the first "case"
  // line. The stable sort keeps the recorded order within a case.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const ImageRecord *a, const ImageRecord *b) { return a->testCase < b->testCase; });
  const std::string *current = nullptr;
  for (const ImageRecord *p : ordered) {
    const ImageRecord &r = *p;
    if (!r.testCase.empty() && (!current || *current != r.testCase)) out += "case " + r.testCase + "\n";
    current = &r.testCase;
    out += "image " + r.name + " " + std::to_string(r.fileSize) + " " + HexText(r.fileHash) + "\n";
    for (auto &[b, n] : r.blocks)
      out += "b " + HexText(b.first) + " " + HexText(b.second) + " " + std::to_string(n) + "\n";
    for (auto &[e, n] : r.edges)
      out += "e " + HexText(e.first) + " " + HexText(e.second) + " " + std::to_string(n) + "\n";
  }
  return out;
}

std::vector<ImageRecord> ParseRecords(const std::string &text, const std::string &label) {
  std::vector<ImageRecord> out;
  std::istringstream in(text);
  std::string line, testCase;
  size_t number = 0;
  bool cases = true;  // version 2
  auto fail = [&](const std::string &what) {
    throw std::runtime_error(label + ": line " + std::to_string(number) + ": " + what);
  };
  // A whole field, hexadecimal (decimal for sizes and counts), in range.
  auto field = [&](const std::string &s, int base, uint64_t max, const char *what) {
    char *end = nullptr;
    errno = 0;
    // strtoull would skip blanks and accept a sign, reading "-1" as the largest value, so the
    // first character must be a digit. A hexadecimal letter in a decimal field passes here but
    // leaves *end nonzero, which fails below; errno catches overflow.
    bool digits = !s.empty() && std::isxdigit((unsigned char)s[0]);
    unsigned long long v = digits ? std::strtoull(s.c_str(), &end, base) : 0;
    if (!digits || !end || *end || errno || v > max) fail(std::string("bad ") + what + " \"" + s.substr(0, 40) + "\"");
    return (uint64_t)v;
  };
  while (std::getline(in, line)) {
    number++;
    if (number == 1) {
      // The first line settles the version. In a version 1 file a "case" line is no special entry
      // and fails the checks below.
      cases = line == kHeader;
      if (!cases && line != kHeaderV1)
        fail("not a coverage record (the first line is not \"" + std::string(kHeader) + "\")");
      continue;
    }
    std::istringstream words(line);
    std::string kind, a, b, c, extra;
    words >> kind >> a;
    if (cases && kind == "case") {
      if (a.empty() || (words >> extra)) fail("expected 2 fields");
      testCase = a;
      continue;
    }
    words >> b >> c;
    // c is filled only if the fields before it were, so this one test covers them all.
    if (c.empty() || (words >> extra)) fail("expected 4 fields");
    if (kind == "image") {
      out.push_back({});
      out.back().testCase = testCase;
      out.back().name = a;
      out.back().fileSize = field(b, 10, UINT64_MAX, "image size");
      out.back().fileHash = field(c, 16, UINT64_MAX, "image hash");
      continue;
    }
    if (kind != "b" && kind != "e") fail("unknown entry \"" + kind.substr(0, 40) + "\"");
    if (out.empty()) fail("an entry before the first image line");
    auto key = std::make_pair((uint32_t)field(a, 16, UINT32_MAX, "address"),
                              (uint32_t)field(b, 16, UINT32_MAX, kind == "b" ? "block size" : "address"));
    uint64_t n = field(c, 10, UINT64_MAX, "count");
    auto &table = kind == "b" ? out.back().blocks : out.back().edges;
    // A repeated key is refused rather than summed or overwritten.
    if (!table.emplace(key, n).second) fail(std::string("the same ") + (kind == "b" ? "block" : "edge") + " twice");
  }
  // Text without a single line never enters the loop, so the missing header is caught here.
  if (number == 0) fail("empty file");
  return out;
}

void StartCoverageRecordingFromEnvironment() {
  static bool started = [] {
    const char *dir = std::getenv("BOARD_COVERAGE_DIR");
    if (!dir || !*dir || Cpu::blockObserver) return false;
    gRecordDir = dir;
    // Not deleted, so that it still exists when WriteAtExit runs.
    gRecorder = new CoverageRecorder;
    Cpu::blockObserver = gRecorder;
    std::atexit(WriteAtExit);
    return true;
  }();
  (void)started;
}

}  // namespace emu
