// The board-file loader on arbitrary bytes: it refuses with BoardError or
// gives a board, never crashes, and a board it accepts prints to a
// description that loads back to the same board (the form the PEI process
// receives).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/board/board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > boot::kMaxBoardFileBytes) return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  boot::Board board;
  try {
    board = boot::BoardFromJson(boot::ParseBoardText(text, "input"), boot::DefaultBoard());
    boot::ValidateBoard(board);
  } catch (const boot::BoardError &) {
    return 0;
  }
  nlohmann::json printed = board;
  boot::Board back = printed.get<boot::Board>();
  if (nlohmann::json(back) != printed) std::abort();
  return 0;
}
