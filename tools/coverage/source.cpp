/*
 * Carries per-block and per-branch counts of decoded images back to the source lines their code
 * came from, and writes them out in two formats. SourceCoverage first gathers lines, branches and
 * functions per image and per file, then reads the sources once to make annotated copies, and last
 * prints the gathered state as lcov text. That order matters: the copies need the exclusion notes
 * of all images, and the check of line numbers against the sources comes before those notes are
 * placed. Drcov stands apart and needs no line tables, just the executed blocks and a few PE
 * header fields.
 */
#include "source.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "host/file_io.h"
#include "host/hex.h"

namespace cov {

// Prefixes in the form Covered compares. The trailing slash keeps a sibling such as "gpio2/" from
// matching "gpio/".
const std::vector<std::string> kModuleFolders = {"pei/", "gpio/", "dxe/", "hal/x86/"};

namespace {

// What one image's code says about one line.
struct LineState {
  bool counted = false;  // code of it ran or was missed
  // The highest count among the line's blocks, not their sum.
  uint64_t hits = 0;
  std::set<std::string> excluded;  // why its code that never ran was left out
};

struct BranchRecord {
  uint32_t line;
  std::string counts[2];  // taken, falls through; "" left out
};

struct FunctionRecord {
  uint32_t line;
  std::string name;
  uint64_t entries;
};

// One image's findings for one source file. The ordered map gives DA lines in ascending order and
// makes the last key the highest line.
struct FileState {
  std::map<uint32_t, LineState> lines;
  std::vector<BranchRecord> branches;
  std::vector<FunctionRecord> functions;
};

// A file is covered when its path starts with one of the folders; with an empty folder list
// nothing is.
bool Covered(const std::string &file, const std::vector<std::string> &folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string &f) { return file.rfind(f, 0) == 0; });
}

// A newline at the end of the text adds no empty last line, so the size is the line count the
// range check needs.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

// Expects lines to run parallel to images; a null entry means the image has no line table and adds
// nothing to the result. Throws InputError when a source cannot be read or is shorter than a line
// number its code names.
SourcePages SourceCoverage(const std::vector<ImageCoverage> &images,
                           const std::vector<const host::SourceLines *> &lines, std::vector<Reason> &reasons,
                           const std::vector<std::string> &folders, const std::string &sourceRoot,
                           const std::string &copyRoot) {
  // Per image, per file (by path): what its code says.
  std::vector<std::map<std::string, FileState>> perImage(images.size());
  // Shared by all images, since a file has one annotated copy; the set drops a note that several
  // blocks of one line would repeat.
  std::map<std::string, std::map<uint32_t, std::set<std::string>>> notes;  // file -> line -> notes
  for (size_t i = 0; i < images.size(); i++) {
    const host::SourceLines *src = lines[i];
    if (!src) continue;
    const ImageCoverage &image = images[i];
    auto &files = perImage[i];
    // The module line an address is code of, if any.
    auto where = [&](uint32_t rva, std::string &file, uint32_t &line) {
      const host::SourceLines::LineRange *r = src->LineAt(rva);
      if (!r || r->line == 0 || !Covered(src->Files()[r->file], folders)) return false;
      file = src->Files()[r->file], line = r->line;
      return true;
    };
    std::string file;
    uint32_t line;
    for (size_t f = 0; f < image.code.functions.size(); f++) {
      auto &fn = image.code.functions[f];
      auto &fc = image.functions[f];
      if (where(fn.rva, file, line) && ExcludedFunction(image, f, reasons).empty()) {
        // At its definition's line where the twin says it, else its first instruction's.
        const host::SourceLines::Scope *scope = src->FunctionAt(fn.rva);
        // The declaration's line is taken only from the same file, as the record is stored under
        // that file and its line would be wrong in another.
        if (scope && scope->declared && src->Files()[scope->declFile] == file && scope->declLine)
          line = scope->declLine;
        files[file].functions.push_back({line, fn.name, fc.blockCounts.empty() ? 0 : fc.blockCounts[0]});
      }
      for (size_t b = 0; b < fn.blocks.size(); b++) {
        auto &bl = fn.blocks[b];
        std::string why = ExcludedBlock(image, f, b, reasons);
        for (size_t k = 0; k < bl.instructionCount; k++) {
          if (!where(fn.instructions[bl.firstInstruction + k].rva, file, line)) continue;
          LineState &st = files[file].lines[line];
          if (why.empty()) {
            st.counted = true;
            // With blocks run 5 and 3 times on one line this gives 5. A sum would also count a
            // block again for each of its instructions on the line.
            st.hits = std::max(st.hits, fc.blockCounts[b]);
          } else {
            st.excluded.insert(why);
          }
        }
        // An excluded block takes its branch with it, so neither direction is counted as missed.
        if (bl.branch < 0 || !why.empty()) continue;
        // The branch is the block's last instruction, which may lie on another line than the rest
        // or outside the folders.
        if (!where(fn.instructions[bl.firstInstruction + bl.instructionCount - 1].rva, file, line)) continue;
        auto [taken, notTaken] = fc.branches[size_t(bl.branch)];
        bool ran = fc.blockCounts[b] != 0;
        BranchRecord br{line, {}};
        for (int d = 0; d < 2; d++) {
          std::string direction = ExcludedDirection(image, f, size_t(bl.branch), d == 0, reasons);
          if (!direction.empty()) {
            notes[file][line].insert(image.code.name + (d == 0 ? " taken" : " falls through") +
                                     " excluded: " + direction);
            continue;
          }
          // In lcov "-" says the branch was never reached, while "0" says it was reached but never
          // went this way.
          br.counts[d] = ran ? std::to_string(d == 0 ? taken : notTaken) : "-";
        }
        files[file].branches.push_back(br);
      }
    }
    // Has to wait until all functions of the image are done: a later block may still count the
    // line, and then it is no longer shown as excluded.
    for (auto &[path, state] : files)
      for (auto &[number, st] : state.lines)
        if (!st.counted)
          for (auto &why : st.excluded) notes[path][number].insert(image.code.name + " excluded: " + why);
  }

  SourcePages pages;
  std::set<std::string> paths;
  for (auto &files : perImage)
    for (auto &[path, state] : files) paths.insert(path);
  for (const std::string &path : paths) {
    std::string where = sourceRoot.empty() ? path : sourceRoot + "/" + path;
    host::Bytes bytes;
    try {
      bytes = host::ReadInput(where);
    } catch (const host::InputError &e) {
      throw InputError(std::string(e.what()) + " (a source file of the twins' line tables)");
    }
    std::vector<std::string> text = SplitLines(std::string(bytes.begin(), bytes.end()));
    uint32_t highest = 0;
    for (auto &files : perImage) {
      auto it = files.find(path);
      if (it == files.end()) continue;
      if (!it->second.lines.empty()) highest = std::max(highest, it->second.lines.rbegin()->first);
      for (auto &br : it->second.branches) highest = std::max(highest, br.line);
      for (auto &fn : it->second.functions) highest = std::max(highest, fn.line);
    }
    // Notes sit on lines recorded in the same state, so passing this check also keeps the indexing
    // below in range.
    if (highest > text.size())
      throw InputError(where + ": " + std::to_string(text.size()) + " lines, but a debug twin names line " +
                       std::to_string(highest) + " (the images were built from other sources)");
    for (auto &[number, list] : notes[path]) {
      std::string joined;
      for (auto &n : list) joined += (joined.empty() ? "" : "; ") + n;
      // Appended to the end of the line, so the copy keeps the line numbers the tracefile refers
      // to.
      text[number - 1] += "  // coverage: " + joined;
    }
    std::string copy;
    for (auto &l : text) copy += l + "\n";
    pages.copies[path] = copy;
  }

  std::ostringstream out;
  // Block numbers tell branches apart: each image's its own, so that a line
  // shows every image's directions side by side.
  std::map<std::string, size_t> nextBlock;
  for (size_t i = 0; i < images.size(); i++) {
    for (auto &[path, state] : perImage[i]) {
      // "Foo.efi" becomes "Foo"; a name without a dot stays whole, as rfind then gives npos.
      out << "TN:" << images[i].code.name.substr(0, images[i].code.name.rfind('.')) << "\n";
      out << "SF:" << copyRoot << "/" << path << "\n";
      size_t hit = 0;
      for (auto &fn : state.functions) {
        out << "FN:" << fn.line << "," << fn.name << "\nFNDA:" << fn.entries << "," << fn.name << "\n";
        hit += fn.entries != 0;
      }
      out << "FNF:" << state.functions.size() << "\nFNH:" << hit << "\n";
      size_t brf = 0, brh = 0;
      // A reference, so numbering goes on across images: if the first has 3 branches in this file
      // (0 to 2), the second starts at 3.
      size_t &block = nextBlock[path];
      for (auto &br : state.branches) {
        for (int d = 0; d < 2; d++) {
          if (br.counts[d].empty()) continue;
          out << "BRDA:" << br.line << "," << block << "," << d << "," << br.counts[d] << "\n";
          brf++;
          brh += br.counts[d] != "-" && br.counts[d] != "0";
        }
        // Advances even when both directions were left out.
        block++;
      }
      out << "BRF:" << brf << "\nBRH:" << brh << "\n";
      size_t lf = 0, lh = 0;
      for (auto &[number, st] : state.lines) {
        // A line with nothing but excluded code gets no DA entry and stays out of LF and LH.
        if (!st.counted) continue;
        out << "DA:" << number << "," << st.hits << "\n";
        lf++;
        lh += st.hits != 0;
      }
      out << "LF:" << lf << "\nLH:" << lh << "\nend_of_record\n";
    }
  }
  pages.tracefile = out.str();
  return pages;
}

std::string Drcov(const ImageCoverage &image, const host::PeImage &pe, const std::string &path) {
  // TimeDateStamp: past the 4-byte signature, the machine and the section count.
  uint32_t timestamp = host::Rd32(&pe.file[pe.peOffset + 8]);
  uint32_t checksum = host::Rd32(&pe.file[pe.optionalHeaderOffset + 64]);
  char module[256];
  // The path is added outside this buffer, so its length cannot cut the row short.
  std::snprintf(module, sizeof module, "  0, 0x%016llx, 0x%016llx, 0x%016llx, 0x%08x, 0x%08x, ",
                (unsigned long long)pe.imageBase, (unsigned long long)(pe.imageBase + pe.sizeOfImage),
                (unsigned long long)(pe.imageBase + pe.entryPoint), checksum, timestamp);
  std::ostringstream out;
  out << "DRCOV VERSION: 2\nDRCOV FLAVOR: drcov\nModule Table: version 2, count 1\n"
      << "Columns: id, base, end, entry, checksum, timestamp, path\n"
      << module << path << "\n";
  // An entry's size has 16 bits: a longer block (none the emulator makes) goes in pieces.
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  // A block of 0x12000 bytes becomes 0xffff bytes at rva and 0x2001 at rva + 0xffff. An empty
  // block still gets one entry of size 0; stepping done to 1 then ends the loop.
  for (auto [rva, size] : image.executed)
    for (uint32_t done = 0; done < size || (size == 0 && done == 0);) {
      uint32_t piece = std::min<uint32_t>(size - done, 0xffff);
      blocks.push_back({rva + done, piece});
      done += piece ? piece : 1;
    }
  // Counts the pieces after splitting, since a reader takes this many entries from the binary part
  // that follows.
  out << "BB Table: " << blocks.size() << " bbs\n";
  std::string text = out.str();
  for (auto [rva, size] : blocks) {
    uint8_t entry[8];
    host::Wr32(entry, rva);
    host::Wr16(entry + 4, uint16_t(size));
    // The module id, matching the single row 0 of the module table.
    host::Wr16(entry + 6, 0);
    // The explicit length is needed because entries contain zero bytes.
    text.append(reinterpret_cast<const char *>(entry), 8);
  }
  return text;
}

}  // namespace cov
