// board-mutant-check DIR: checks mutants as the emulator's loader checks
// BOARD_MUTANT, without running anything. Reads "ID<TAB>PATCHES" lines on
// standard input (PATCHES as BOARD_MUTANT holds them) and answers each with
// "ID<TAB>ok" or "ID<TAB>refused<TAB>the loader's one-line reason".
// Exit status: 0 every line answered; 2 bad input (usage, a line without a
// tab or longer than 4 KiB, read no further than that: one line naming it); 3
// the answers could not be written (one line).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "host/file_io.h"
#include "host/pe_image.h"
#include "sim/emu/guest_image.h"
#include "sim/emu/mutant.h"

namespace {

constexpr size_t kMaxLine = 4096;

int Bad(const std::string &what) {
  std::fprintf(stderr, "board-mutant-check: %s\n", what.c_str());
  return 2;
}

// The next line of standard input without its newline, read no further than
// one byte past kMaxLine; false at the end of the input.
bool ReadLine(std::string &line) {
  line.clear();
  int c;
  while ((c = std::getchar()) != EOF && c != '\n')
    if (line.size() <= kMaxLine) line.push_back(char(c));
    else break;
  return c != EOF || !line.empty();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || argv[1][0] == '-')
    return Bad("usage: board-mutant-check IMAGE_DIR < lines of ID<TAB>PATCHES");
  // The images as they are in the folder: a mutant of the caller's must not apply here.
  unsetenv("BOARD_MUTANT");
  const std::string dir = argv[1];
  std::map<std::string, host::PeImage> images;  // by file name, read once
  std::string line;
  size_t number = 0;
  while (ReadLine(line)) {
    number++;
    if (line.size() > kMaxLine) return Bad("standard input line " + std::to_string(number) + ": longer than 4 KiB");
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0)
      return Bad("standard input line " + std::to_string(number) + ": no ID<TAB>PATCHES");
    const std::string id = line.substr(0, tab);
    std::string answer = "ok";
    try {
      std::vector<emu::Patch> patches = emu::ParsePatches(line.substr(tab + 1));
      for (const emu::Patch &p : patches) {
        const std::string path = dir + "/" + p.image;
        auto it = images.find(p.image);
        if (it == images.end()) {
          if (!std::filesystem::is_regular_file(path))
            throw std::runtime_error(std::string("BOARD_MUTANT ") + p.text + ": there is no image " + p.image +
                                     " in " + dir);
          uint16_t machine = host::ParsePe(host::ReadInput(path)).machine;
          it = images.emplace(p.image, emu::ReadImage(path, machine)).first;
        }
        host::PeImage copy = it->second;
        emu::ApplyPatches(patches, path, copy, true);
      }
    } catch (const std::exception &e) {
      answer = std::string("refused\t") + e.what();
    }
    try {
      host::WriteStdout(id + '\t' + answer + '\n');
    } catch (const host::OutputError &e) {
      std::fprintf(stderr, "board-mutant-check: %s\n", e.what());
      return 3;
    }
  }
  return 0;
}
