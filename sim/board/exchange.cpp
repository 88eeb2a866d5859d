/*
 * Turns the PEI phase's result into JSON and back, and collects the GUID extension records of a
 * HOB list. Writer and reader form pairs that must change together: trace entries and code calls
 * travel as arrays without keys, so a value's position is its sole name, while the other results
 * travel under keys. The readers fetch with at(), so a missing key or a short array throws instead
 * of leaving a default. GUIDs cross as text through FormatGuid and ParseGuid.
 */
#include "sim/board/exchange.h"

#include "sim/hob_list.h"
#include "uefi/hob.h"

#include <cstdio>

#include "sim/board/board.h"

namespace boot {

using nlohmann::json;

std::string FormatGuid(const EFI_GUID &g) {
  // The text is 36 characters, 37 bytes with its terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

EFI_GUID ParseGuid(const std::string &text) {
  EFI_GUID g{};
  unsigned d[11];
  // Must stay unread: a character left over after the last byte would land here and raise sscanf's
  // count from 11 to 12, which is refused.
  char tail;
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d[0], &d[1], &d[2],
                  &d[3], &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10], &tail) != 11)
    throw BoardError("'" + text + "' is not a GUID");
  g.Data1 = d[0];
  g.Data2 = (uint16_t)d[1];
  g.Data3 = (uint16_t)d[2];
  for (int i = 0; i < 8; i++) g.Data4[i] = (uint8_t)d[3 + i];
  return g;
}

json TraceToJson(const std::vector<sim::TraceEntry> &trace) {
  json out = json::array();
  // TraceFromJson reads these by index, 0 for the kind to 10 for addressArgs; a new field belongs
  // at the end of both. A null result keeps "no result" apart from a result of 0.
  for (auto &e : trace)
    out.push_back(json::array({(int)e.kind, e.address, e.width, e.value, e.name, e.args, e.count,
                               e.result ? json(*e.result) : json(nullptr), e.t, e.tEnd, e.addressArgs}));
  return out;
}

std::vector<sim::TraceEntry> TraceFromJson(const json &j) {
  std::vector<sim::TraceEntry> out;
  out.reserve(j.size());
  for (auto &e : j) {
    sim::TraceEntry t;
    t.kind = (sim::TraceKind)e.at(0).get<int>();
    t.address = e.at(1).get<uint64_t>();
    t.width = e.at(2).get<unsigned>();
    t.value = e.at(3).get<uint64_t>();
    t.name = e.at(4).get<std::string>();
    t.args = e.at(5).get<std::vector<uint64_t>>();
    t.count = e.at(6).get<uint64_t>();
    if (!e.at(7).is_null()) t.result = e.at(7).get<uint64_t>();
    t.t = e.at(8).get<uint64_t>();
    t.tEnd = e.at(9).get<uint64_t>();
    t.addressArgs = e.at(10).get<uint32_t>();
    out.push_back(std::move(t));
  }
  return out;
}

json PeiResultToJson(const PeiResult &r) {
  json hobs = json::array();
  for (auto &h : r.guidHobs) hobs.push_back({{"name", FormatGuid(h.name)}, {"data", h.data}});
  json sio = json::object();
  // JSON object keys are strings, so the register number is written in decimal: register 0x2A
  // becomes "42", which std::stoul turns back into 0x2A.
  for (auto &[reg, v] : r.superIoAfter) sio[std::to_string(reg)] = v;
  json code = json::array();
  for (auto &c : r.trace.codeCalls)
    code.push_back(json::array({c.function, c.name, c.module, c.t, c.tEnd, c.first, c.end, c.depth}));
  return {{"entry_status", r.entryStatus},
          {"ppi_located", r.ppiLocated},
          {"board_value_status", r.boardValueStatus},
          {"board_value", r.boardValue},
          {"board_flag", r.boardFlag},
          {"variant_strap", r.variantStrap},
          {"super_io_after", sio},
          {"guid_hobs", hobs},
          {"unexpected_calls", r.unexpectedCalls},
          {"unmapped_accesses", r.unmappedAccesses},
          {"pool_bytes", r.poolBytes},
          {"trace", TraceToJson(r.trace)},
          {"code_calls", code},
          {"trace_end", r.trace.tEnd}};
}

PeiResult PeiResultFromJson(const json &j) {
  PeiResult r;
  r.entryStatus = j.at("entry_status").get<uint32_t>();
  r.ppiLocated = j.at("ppi_located").get<bool>();
  r.boardValueStatus = j.at("board_value_status").get<uint32_t>();
  r.boardValue = j.at("board_value").get<uint32_t>();
  r.boardFlag = j.at("board_flag").get<uint8_t>();
  r.variantStrap = j.at("variant_strap").get<uint8_t>();
  for (auto &[k, v] : j.at("super_io_after").items())
    r.superIoAfter[(uint8_t)std::stoul(k)] = v.get<uint8_t>();
  for (auto &h : j.at("guid_hobs"))
    r.guidHobs.push_back({ParseGuid(h.at("name").get<std::string>()),
                          h.at("data").get<std::vector<uint8_t>>()});
  r.unexpectedCalls = j.at("unexpected_calls").get<unsigned>();
  r.unmappedAccesses = j.at("unmapped_accesses").get<uint64_t>();
  r.poolBytes = j.at("pool_bytes").get<uint64_t>();
  // Stays ahead of codeCalls and tEnd: TraceFromJson yields the entries alone, and assigning the
  // whole trace later could wipe what was filled in.
  r.trace = TraceFromJson(j.at("trace"));
  for (auto &c : j.at("code_calls"))
    r.trace.codeCalls.push_back({c.at(0).get<uint64_t>(), c.at(1).get<std::string>(), c.at(2).get<std::string>(),
                                 c.at(3).get<uint64_t>(), c.at(4).get<uint64_t>(), c.at(5).get<size_t>(),
                                 c.at(6).get<size_t>(), c.at(7).get<unsigned>()});
  r.trace.tEnd = j.at("trace_end").get<uint64_t>();
  return r;
}

// Steps from record to record by each header's HobLength, which counts the header itself, and
// copies the data out, so the result does not point into the list.
std::vector<GuidHob> GuidHobs(sim::HobList &hobs) {
  std::vector<GuidHob> out;
  auto *p = static_cast<uint8_t *>(hobs.Head());
  while (true) {
    auto *hdr = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(p);
    // A length below the 8-byte generic header also ends the walk; with a length of 0 the pointer
    // would never advance.
    if (hdr->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || hdr->HobLength < 8) break;
    // 24 is the 8-byte header plus the 16-byte GUID. A HOB of length 32 yields 8 data bytes, one
    // of length 24 an empty vector; padding counted in HobLength comes along as data.
    if (hdr->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hdr->HobLength >= 24) {
      auto *g = reinterpret_cast<EFI_HOB_GUID_TYPE *>(p);
      out.push_back({g->Name, std::vector<uint8_t>(p + 24, p + hdr->HobLength)});
    }
    p += hdr->HobLength;
  }
  return out;
}

}  // namespace boot
