// The whole-boot fault sweep's shared parts: the boards it boots, the call
// sites a clean boot finds, and its own model of what the drivers promise when
// one call fails, written from the drivers' contracts and not from their code.
#pragma once
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "tests/reliability/sweep.h"
#include "uefi/base.h"

namespace sweep {

// One call the drivers made in a clean boot.
struct Site {
  std::string service;
  unsigned nth = 0;
  std::string context;  // the driver function that made it
  std::string what;     // what it was about: event function, protocol, record, token...
};

// A board of the sweep and how it is booted.
struct SweepBoard {
  std::string name;
  boot::Board board;
  bool sweep = true;    // every call failing in turn, else the clean boot only
  std::string problem;  // why its board file could not be read
};

std::vector<SweepBoard> SweepBoards();
// A test parameter shows as its board's name.
inline void PrintTo(const SweepBoard &board, std::ostream *os) { *os << board.name; }

// "strap pads locked, sideband healthy" -> StrapPadsLockedSidebandHealthy: the
// board's test name, which the mutation tool's sweep-traces looks cases up by.
inline std::string TestName(const std::string &board) {
  std::string name;
  bool upper = true;
  for (char c : board) {
    if (std::isalnum((unsigned char)c)) {
      name += upper ? (char)std::toupper((unsigned char)c) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// What a boot of board with fault armed (failed: the site it hit, or null for
// a clean boot) must end with.
struct Expected {
  EFI_STATUS boardInitDxeStatus = EFI_SUCCESS, setupItemDxeStatus = EFI_SUCCESS;
  std::vector<uint8_t> setup;  // the Setup variable's bytes
  unsigned setupWrites = 0;
  std::vector<boot::SmbiosRecord> smbios;  // in handle order
  size_t setupItems = 0;
  bool lanProtocolFound = false;
  EFI_STATUS lanStatus = EFI_SUCCESS;
  std::vector<uint8_t> lanBuffer1, lanList2;
  std::vector<uint8_t> flags;  // the platform flags record
  size_t openEvents = 0;
  size_t poolLeft = 0;
};

Expected Expect(const SweepBoard &board, const SweepFault &fault, const Site *failed,
                const std::vector<uint8_t> &flagsBefore);

}  // namespace sweep
