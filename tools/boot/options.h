// The boot program's command line: options that describe the board (a patch
// over the board file, if one is given) and options for the output.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace boot {

struct Options {
  Board board;
  std::optional<std::string> boardPath;  // the board file, if one was given
  bool trace = false;
  std::optional<std::string> jsonPath;      // "-" = standard output
  std::optional<std::string> timelinePath;  // "-" = standard output
  bool printBoard = false;
  std::optional<std::string> imagesDir;  // the images to boot; default: the build's
  bool hostBuild = false;                // the host builds instead of the images
  bool progress = false;                 // show a long boot's progress even when stderr is no terminal
  bool strict = false;                   // a board finding makes the exit status 1
  bool strictLocks = false;              // a lock finding makes the exit status 1
  std::optional<std::string> junitPath;  // the lock audit as JUnit XML
  std::optional<std::string> gdb;        // "pei" or "dxe": the phase served to a debugger
  std::optional<std::string> gdbListen;  // [HOST:]PORT to serve it on instead of stdin and stdout
};

// Exit codes of the boot program.
constexpr int kExitFailuresReported = 1;  // booted; the report lists failures (or findings, with --strict or --strict-locks)
constexpr int kExitBadInput = 2;          // unknown option, bad value, bad board file, bad --json or --images path
constexpr int kExitRunError = 3;          // the boot could not be carried out, its report, timeline or --junit file not written

// Parses the command line. Returns an exit code when the program should stop
// at once (help shown, or an error already printed to stderr).
std::optional<int> ParseOptions(int argc, char **argv, Options &out);

// `simboot diff A B [OPTIONS]`: the two sides, each an image directory or
// --host-build, and the boards both boot.
struct DiffOptions {
  std::string sides[2];            // a directory as given, or kDiffHostBuild
  std::vector<BoardFile> boards;   // one board (path: its file, or "" for the options), or a folder's
  std::optional<std::string> jsonPath;  // "-" = standard output
  unsigned context = 3;            // entries of context around each difference
  bool progress = false;
};
inline constexpr const char *kDiffHostBuild = "--host-build";

// Parses what follows "simboot diff" (argv[0] is "diff"); returns an exit
// code when the program should stop at once.
std::optional<int> ParseDiffOptions(int argc, char **argv, DiffOptions &out);

}  // namespace boot
