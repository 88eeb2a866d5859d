// The PEI phase of the simulated boot, in a 32-bit process: the PEI core
// dispatches BoardInitPei, then another PEI module locates BOARD_INFO_PPI and
// calls both of its functions. Reads a board description (JSON) and writes
// the results with every access and call made, for the DXE process to take over.
//
//   simboot-pei [BOARD.json|- [RESULT.json]]   (no board: the default board;
//                                                - : read from standard input;
//                                                no result file: standard output)
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/file_io.h"
#include "pei/board_info_ppi.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"
#include "sim/board/host_modules.h"
#include "sim/board/pei_phase.h"

namespace {

using boot::Board;
using boot::PeiResult;

// BoardInitPei's host build, linked into this program.
PeiResult RunPei(const Board &board) {
  boot::HostBuilds builds;
  builds.linked.push_back({boot::Module::BoardInitPei,
                           {{"BoardInitPeiEntry", reinterpret_cast<const void *>(&BoardInitPeiEntry)},
                            {"gBoardInfoPpi", &gBoardInfoPpi}},
                           {}});
  return boot::RunPeiPhase(board, [&](sim::Machine &machine, sim::PeiCore *core) {
    return std::make_shared<boot::HostModules>(machine, core, builds);
  });
}

// Reads standard input to its end, at most limit bytes; false if longer.
bool ReadAll(std::istream &in, std::string &text, size_t limit) {
  text.assign(limit + 1, '\0');
  in.read(text.data(), (std::streamsize)text.size());
  text.resize((size_t)in.gcount());
  return text.size() <= limit;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 3 || (argc > 1 && argv[1][0] == '-' && argv[1][1] != 0)) {
    std::fprintf(stderr, "usage: simboot-pei [BOARD.json|- [RESULT.json]]\n");
    return 2;
  }
  try {
    Board board = boot::DefaultBoard();
    if (argc > 1 && std::strcmp(argv[1], "-") == 0) {
      std::string text;
      if (!ReadAll(std::cin, text, boot::kMaxBoardFileBytes))
        throw boot::BoardError("standard input: the board description is too long");
      board = boot::BoardFromJson(boot::ParseBoardText(text, "standard input"));
    } else if (argc > 1) {
      board = boot::LoadBoardFile(argv[1], board);
    }
    boot::ValidateBoard(board);
    boot::CheckHostBuildLimit(board);
    // Not over the board file, and a bad path found before the phase runs.
    if (argc > 2) host::CheckOutput(argv[2]);
    nlohmann::json out = boot::PeiResultToJson(RunPei(board));
    if (argc > 2)
      host::WriteOutput(argv[2], out.dump());
    else
      host::WriteStdout(out.dump() + "\n");
    host::CloseStdout();
  } catch (const boot::BoardError &e) {
    std::fprintf(stderr, "simboot-pei: %s\n", boot::Printable(e.what()).c_str());
    return 1;
  } catch (const std::exception &e) {  // the result not written
    std::fprintf(stderr, "simboot-pei: %s\n", boot::Printable(e.what()).c_str());
    return 1;
  }
  return 0;
}
