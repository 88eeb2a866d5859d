// A board file read from disk: a regular file of bounded size, read with the
// host library's reader, as JSON over a base board.
#include <fmt/format.h>

#include <cstring>

#include "host/file_io.h"
#include "sim/board/board.h"

namespace boot {

// Throws BoardError for a failed read, for bad JSON and for a rejected field, with the quoted path
// in front. `text` may be null; otherwise it is set before the merge, so it is filled even when
// BoardFromJson then throws.
Board LoadBoardFile(const std::string &path, const Board &base, nlohmann::json *text) {
  const std::string shown = Quote(path);
  std::vector<uint8_t> bytes;
  try {
    bytes = host::ReadInput(path, kMaxBoardFileBytes);
  } catch (const host::InputError &e) {
    using Reason = host::InputError::Reason;
    switch (e.reason) {
      case Reason::CannotOpen:
        throw BoardError(fmt::format("{}: cannot open the board file: {}", shown, std::strerror(e.error)));
      case Reason::NotRegular:
        if (e.kind == "a folder") throw BoardError(shown + ": is a directory, not a board file");
        throw BoardError(shown + ": not a regular file (" + e.kind + ")");
      case Reason::TooLarge:
      case Reason::Grew:
        throw BoardError(
            fmt::format("{}: is larger than {} bytes; no board needs that much", shown, kMaxBoardFileBytes));
      case Reason::CannotRead:
        throw BoardError(fmt::format("{}: cannot read the board file: {}", shown, std::strerror(e.error)));
    }
    // Reached only for a reason without a case above, which goes on unchanged.
    throw;
  }
  nlohmann::json j = ParseBoardText(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), shown);
  if (text) *text = j;
  try {
    return BoardFromJson(j, base);
  } catch (const BoardError &e) {
    std::string message = shown + ": " + e.what();
    // A clash may be with the base instead of the file, so only fields this file gives are named:
    // an offset beyond a "size" given here adds "(with board.setup.size)".
    for (auto &field : e.also)
      if (JsonGives(j, field)) message += " (with board." + field + ")";
    throw BoardError(message);
  }
}

}  // namespace boot
