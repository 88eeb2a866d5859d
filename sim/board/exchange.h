// What the 32-bit PEI process hands to the 64-bit DXE process: its results,
// the GUID HOBs in the HOB list at the end of PEI, and every access and call
// it made, in order.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"
#include "uefi/base.h"

namespace sim {
class HobList;
}

namespace boot {

std::string FormatGuid(const EFI_GUID &g);
EFI_GUID ParseGuid(const std::string &text);  // throws BoardError

struct GuidHob {
  EFI_GUID name{};
  std::vector<uint8_t> data;
};

// The GUID extension HOBs of a simulated HOB list, in list order.
std::vector<GuidHob> GuidHobs(sim::HobList &hobs);

struct PeiResult {
  uint32_t entryStatus = 0;
  bool ppiLocated = false;
  uint32_t boardValueStatus = 0;
  uint32_t boardValue = 0;
  uint8_t boardFlag = 0;
  uint8_t variantStrap = 0;
  std::map<uint8_t, uint8_t> superIoAfter;
  std::vector<GuidHob> guidHobs;
  sim::Trace trace;
  unsigned unexpectedCalls = 0;
  uint64_t unmappedAccesses = 0;
  uint64_t poolBytes = 0;
  // Not exchanged: what kept the phase from running to its end, and what the
  // emulator back-end alone tells (Modules::FlashFacts): writes into the
  // image that flash dropped, whether the image came through as loaded, the
  // instructions its code executed. The trace keeps the origins of its entries.
  std::vector<std::string> errors;
  unsigned flashWritesDropped = 0;
  bool imageUnchanged = true;
  uint64_t instructions = 0;
};


nlohmann::json TraceToJson(const std::vector<sim::TraceEntry> &trace);
std::vector<sim::TraceEntry> TraceFromJson(const nlohmann::json &j);
nlohmann::json PeiResultToJson(const PeiResult &r);
PeiResult PeiResultFromJson(const nlohmann::json &j);

}  // namespace boot
