// Where the bytes of the images and their packages go.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fw {

struct MapChunk {
  std::string section;
  uint32_t size;
  std::string symbol;  // first symbol in the chunk, or the input section's name
};

// Input chunks of a linker map (lld-link /lldmap), in map order.
std::vector<MapChunk> ParseLinkerMap(const std::string &text);

struct SizeReportInput {
  std::vector<std::string> files;          // .efi, .te and .ffs
  std::map<std::string, uint64_t> goals;   // by file name, without directory
  std::map<std::string, std::string> maps; // linker map path by image file name
};

std::string SizeReport(const SizeReportInput &input);

}  // namespace fw
