// A board file read from disk: a regular file of bounded size, read with the
// host library's reader, as JSON over a base board.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "host/file_io.h"
#include "sim/board/board.h"

namespace boot {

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
    throw;
  }
  nlohmann::json j = ParseBoardText(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), shown);
  if (text) *text = j;
  try {
    return BoardFromJson(j, base);
  } catch (const BoardError &e) {
    std::string message = shown + ": " + e.what();
    for (auto &field : e.also)
      if (JsonGives(j, field)) message += " (with board." + field + ")";
    throw BoardError(message);
  }
}

std::vector<BoardFile> LoadBoardFolder(const std::string &folder) {
  namespace fs = std::filesystem;
  const std::string shown = Quote(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw BoardError(shown + (fs::exists(folder, ec) ? ": is not a folder of board files" : ": no such folder"));
  std::vector<std::string> paths;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (paths.size() == kMaxBoardFiles)
      throw BoardError(fmt::format("{}: holds more than {} board files", shown, kMaxBoardFiles));
    paths.push_back(it->path().string());
  }
  if (ec) throw BoardError(shown + ": cannot be listed: " + ec.message());
  if (paths.empty()) throw BoardError(shown + ": holds no board file (*.json)");
  std::sort(paths.begin(), paths.end());
  std::vector<BoardFile> out;
  for (const std::string &path : paths) {
    Board b = LoadBoardFile(path, DefaultBoard());
    try {
      ValidateBoard(b);
    } catch (const BoardError &e) {
      throw BoardError(Quote(path) + ": " + e.what());
    }
    out.push_back({path, std::move(b)});
  }
  return out;
}

std::vector<BoardFile> LoadSweepBoards(const std::string &boardsDir) {
  std::vector<BoardFile> out;
  for (const char *folder : kSweepBoardFolders)
    for (BoardFile &f : LoadBoardFolder(boardsDir + "/" + folder)) out.push_back(std::move(f));
  return out;
}

}  // namespace boot
