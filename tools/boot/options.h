// The boot program's command line: options that describe the board (applied
// on top of a board file, if one is given) and options for the output.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace boot {

struct Options {
  Board board;
  bool trace = false;
  std::optional<std::string> jsonPath;  // "-" = standard output
  bool printBoard = false;
};

// Exit codes of the boot program.
constexpr int kExitFailuresReported = 1;  // booted; the report lists failures
constexpr int kExitBadInput = 2;          // unknown option, bad value, bad board file
constexpr int kExitRunError = 3;          // the boot could not be carried out

// Parses the command line. Returns an exit code when the program should stop
// at once (help shown, or an error already printed to stderr).
std::optional<int> ParseOptions(int argc, char **argv, Options &out);

}  // namespace boot
