// What one simulated boot showed, phase by phase, and its text and JSON forms.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"

namespace boot {

struct RegisterChange {
  sim::TraceKind kind;  // IoWrite or MmioWrite
  uint64_t address = 0;
  unsigned width = 0;
  uint64_t before = 0, after = 0;
  unsigned writes = 0;
  std::string name;
  std::string meaning;  // "" where unknown
};

struct SmbiosSummary {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::string label;  // first string of the record, if any
};

struct NotificationState {
  std::string function;
  std::string module;
  unsigned runs = 0;
  bool closed = false;
};

struct BootReport {
  unsigned index = 1;

  // PEI
  PeiResult pei;
  std::map<uint8_t, uint8_t> superIoBefore;
  std::vector<RegisterChange> peiRegisters;
  // Group 0x080F lock registers (configuration, output), which change only by sideband message.
  uint32_t locksBefore[2] = {0, 0}, locksAfter[2] = {0, 0};
  unsigned sidebandMessages = 0;

  // Straps and variant
  unsigned peiPadLevel = 0, dxePadLevel = 0;  // as the board drives them
  std::optional<unsigned> dxeStrapRead;        // level BoardInitDxe read, if it read the pad
  std::string variantDetected;                 // model the DXE driver acted on, or "-"

  // DXE
  uint64_t boardInitDxeStatus = 0, setupItemDxeStatus = 0;
  unsigned startupWaitTimerReads[2] = {0, 0};
  std::vector<RegisterChange> dxeRegisters;
  std::vector<NotificationState> notifications;

  std::optional<std::string> product1Before, product1After, product2Before, product2After;
  std::vector<SmbiosSummary> smbiosDeleted;
  std::vector<SmbiosSummary> smbiosAfter;

  bool lanProtocolFound = false;
  uint64_t lanStatus = 0;
  std::vector<uint8_t> lanBuffer1, lanList2;  // as the consumer's memory ended up

  std::optional<std::vector<uint8_t>> setupBefore, setupAfter;
  uint32_t setupAttributesBefore = 0, setupAttributesAfter = 0;
  unsigned setupWrites = 0;

  std::optional<std::vector<uint8_t>> flagsBefore, flagsAfter;
  std::vector<std::pair<std::string, uint64_t>> setupItems;  // (variable name, item number)

  std::vector<std::string> failures;
  std::vector<sim::TraceEntry> dxeTrace;
};

struct RunReport {
  Board board;
  std::vector<BootReport> boots;
};

// Readable status name ("EFI_SUCCESS", "EFI_NOT_FOUND", ...); 32- or 64-bit.
std::string StatusName(uint64_t status, unsigned bits);

std::string ReportText(const RunReport &run, bool withTrace);
nlohmann::json ReportJson(const RunReport &run, bool withTrace);

}  // namespace boot
