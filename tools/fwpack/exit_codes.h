// The exit status of every fwpack command, as `fwpack --help` documents it.
#pragma once

namespace fw {

enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_BAD_INPUT = 1,  // an input file is missing, unreadable, malformed or refused
  EXIT_USAGE = 2,      // the command line is wrong: subcommand, option or value
  EXIT_OUTPUT = 3,     // an output could not be written; nothing was left behind
  EXIT_CANNOT_APPLY = 4,  // the image cannot take the change: a GUID it does not hold, no room, a
                          // section around the change that fwpack cannot rebuild
};

}  // namespace fw
