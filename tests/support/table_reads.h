// What a DXE driver's start-up read of the core's tables (the trace's table
// reads, which both back-ends record), against how the start-up reads them:
// the configuration table scanned from its first entry to the HOB list's and
// no further, no byte of it read twice (the list is looked up once and
// cached), and no HOB list read but the one that entry names, no further
// than its end-of-list HOB. The back-ends' compilers read the same bytes in
// different widths and orders, so what is judged is which bytes, not how.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/hex.h"
#include "sim/core_memory.h"
#include "sim/dxe_core.h"
#include "sim/machine.h"

namespace boottest {

// One line per thing wrong, none when the start-up read as it should.
inline std::vector<std::string> StartupTableReadFindings(const sim::Trace &trace, sim::DxeCore &core) {
  std::vector<std::string> out;
  const EFI_SYSTEM_TABLE *st = core.SystemTable();
  const uint64_t config = (uint64_t)(uintptr_t)st->ConfigurationTable;
  const uint64_t configEnd = config + sim::DxeCore::kConfigurationTableCapacity * sizeof(EFI_CONFIGURATION_TABLE);
  size_t match = st->NumberOfTableEntries;
  for (size_t i = 0; i < st->NumberOfTableEntries; i++)
    if (st->ConfigurationTable[i].VendorGuid == gEfiHobListGuid) {
      match = i;
      break;
    }
  const uint64_t head = (uint64_t)(uintptr_t)core.Hobs().Head();
  const uint64_t endHob = (uint64_t)(uintptr_t)core.Hobs().End();
  const bool handedOver = match < st->NumberOfTableEntries && st->ConfigurationTable[match].VendorTable == core.Hobs().Head();
  std::map<uint64_t, uint64_t> timesRead;  // configuration-table byte -> reads
  auto once = [&](const std::string &line) {
    for (auto &l : out)
      if (l == line) return;
    out.push_back(line);
  };
  for (auto &e : trace) {
    if (!e.IsTableRead()) continue;
    const uint64_t a = e.address, end = e.address + e.width;
    sim::Region region;
    if (a >= config && a < configEnd) {
      size_t entry = (a - config) / sizeof(EFI_CONFIGURATION_TABLE);
      if (entry > match || entry >= st->NumberOfTableEntries)
        once("configuration table entry " + std::to_string(entry) + " read (" + sim::RegionName(a) +
             "), past " + (match < st->NumberOfTableEntries ? "the HOB list's entry " + std::to_string(match)
                                                             : "its last entry"));
      for (uint64_t b = a; b < end; b++) timesRead[b] += e.count;
    } else if (sim::RegionOf(a, region) && region == sim::Region::Hob) {
      if (!handedOver || a < head || a >= head + core.Hobs().Capacity())
        once("a HOB list read (" + sim::RegionName(a) + ") that the configuration table does not hand over");
      else if (end > endHob + sizeof(EFI_HOB_GENERIC_HEADER))
        once("the HOB list read at " + sim::RegionName(a) + ", behind its end-of-list HOB at " +
             sim::RegionName(endHob));
    }
  }
  bool anyRead = false;
  for (auto &e : trace) anyRead = anyRead || e.IsTableRead();
  // The start-up reads the system table at least: a trace without table reads recorded none.
  if (!anyRead) out.push_back("no read of the core's tables recorded");
  for (auto &[byte, n] : timesRead)
    if (n > 1) {
      out.push_back("the configuration table read " + std::to_string(n) + " times at " + sim::RegionName(byte) +
                    " (the HOB list is looked up once and kept)");
      break;
    }
  return out;
}

}  // namespace boottest
