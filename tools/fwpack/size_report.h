// Where the bytes of the images and their packages go.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/pe_image.h"

namespace fw {

struct MapChunk {
  std::string section;
  uint32_t size;
  std::string symbol;  // first symbol in the chunk, or the input section's name
};

// Input chunks of a linker map (lld-link /lldmap), in map order, each named by
// its first symbol. Throws host::FormatError "line N: ..." (its `line` set) for
// text that is not such a map.
std::vector<MapChunk> MapChunks(std::string_view text);

// Throws host::FormatError when the map's output sections are not the
// image's (every section of either at the same RVA with the same size) or no
// symbol of it starts at the entry point: the map of another image, or of
// another build of it.
// `imageName` names the image in the message.
void CheckMapMatches(std::string_view text, const host::PeImage &image, const std::string &imageName);

struct SizeReportFile {
  std::string path;                          // as given; the report shows its file name
  std::vector<uint8_t> bytes;                // .efi, .te or .ffs
  std::optional<std::vector<MapChunk>> map;  // for a PE image: its linker map
};

struct SizeReportInput {
  std::vector<SizeReportFile> files;
  std::map<std::string, uint64_t> goals;  // by file name, without directory
};

std::string BaseName(const std::string &path);

// Throws host::FormatError "NAME: ..." for a file it cannot break down.
std::string SizeReport(const SizeReportInput &input);

}  // namespace fw
