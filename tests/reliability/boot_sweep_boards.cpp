// The boards of the whole-boot fault sweep, kept as board files
// (docs/board-format.md) under tests/boards: those in fault-sweep/ take the
// drivers down a path of their own and get every call failing in turn; those
// in clean-boot/ differ from another board only in a value the drivers pass
// on, or in the PEI phase, and boot clean on both back-ends.
#include <algorithm>
#include <filesystem>

#include "host/build_paths.h"
#include "tests/reliability/boot_sweep.h"

namespace sweep {

std::vector<SweepBoard> SweepBoards() {
  std::vector<SweepBoard> boards;
  for (const char *folder : boot::kSweepBoardFolders) {
    const std::filesystem::path dir = std::filesystem::path(host::kBoardsDir) / folder;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // A folder that is gone must fail the sweep, not shrink it.
    if (files.empty()) boards.push_back({dir.string(), {}, false, "no board files in " + dir.string()});
    for (auto &file : files) {
      SweepBoard b{file.stem().string(), boot::DefaultBoard(), std::string(folder) == "fault-sweep", ""};
      try {
        b.board = boot::LoadBoardFile(file.string(), boot::DefaultBoard());
        boot::ValidateBoard(b.board);
        b.name = b.board.name;
      } catch (const boot::BoardError &e) {
        b.problem = e.what();
      }
      boards.push_back(std::move(b));
    }
  }
  return boards;
}

}  // namespace sweep
