#include "tools/boot/report.h"

#include <cstdarg>
#include <cstdio>

#include "board/guids.h"
#include "board/setup_config.h"

namespace boot {

using nlohmann::json;

namespace {

const char *const kStatusNames[] = {
    "EFI_SUCCESS",          "EFI_LOAD_ERROR",     "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",       "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",  "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",     "EFI_TIMEOUT",           "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",  "EFI_ABORTED"};
const char *const kWarningNames[] = {"EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                     "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL",
                                     "EFI_WARN_STALE_DATA"};

struct SetupByte {
  size_t offset;
  const char *use;
};
const SetupByte kSetupBytes[] = {{SETUP_SUPER_IO_OPTION, "Super I/O option (PEI)"},
                                 {SETUP_SWAP_OPTION_A, "exchanged 1<->2"},
                                 {SETUP_SWAP_OPTION_B, "exchanged 1<->2"},
                                 {SETUP_ROOT_PORT_DEVICE_OPTION, "cleared when a device sits behind 00:1C.6"}};

std::string Fmt(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string Quoted(const std::optional<std::string> &s) {
  return s ? "\"" + *s + "\"" : std::string("(none)");
}

std::string ByteOr(const std::optional<std::vector<uint8_t>> &v, size_t at) {
  if (!v) return "(no variable)";
  if (at >= v->size()) return "(beyond the variable)";
  return Hex((*v)[at], 2);
}

// A LAN list as the consumer sees it: Count, then entries of 6 bytes.
std::vector<std::string> LanEntries(const std::vector<uint8_t> &list, size_t at) {
  std::vector<std::string> out;
  if (list.size() <= at) return out;
  unsigned count = list[at];
  for (unsigned k = 0; k < count && at + 1 + 6 * (k + 1) <= list.size(); k++)
    out.push_back(FormatMac(&list[at + 1 + 6 * k]));
  return out;
}

std::vector<size_t> OtherChangedBytes(const BootReport &r) {
  std::vector<size_t> out;
  if (!r.setupBefore || !r.setupAfter) return out;
  size_t n = std::max(r.setupBefore->size(), r.setupAfter->size());
  for (size_t i = 0; i < n; i++) {
    bool known = false;
    for (auto &k : kSetupBytes) known |= k.offset == i;
    if (known) continue;
    int a = i < r.setupBefore->size() ? (*r.setupBefore)[i] : -1;
    int b = i < r.setupAfter->size() ? (*r.setupAfter)[i] : -1;
    if (a != b) out.push_back(i);
  }
  return out;
}

json RegistersJson(const std::vector<RegisterChange> &regs) {
  json out = json::array();
  for (auto &c : regs)
    out.push_back({{"register", c.name},
                   {"meaning", c.meaning},
                   {"space", c.kind == sim::TraceKind::IoWrite ? "io" : "memory"},
                   {"address", c.address},
                   {"width", c.width * 8},
                   {"before", c.before},
                   {"after", c.after},
                   {"writes", c.writes}});
  return out;
}

void TextRegisters(std::string &s, const std::vector<RegisterChange> &regs) {
  if (regs.empty()) {
    s += "  Registers written: none\n";
    return;
  }
  s += "  Registers written (value before the phase -> after it)\n";
  for (auto &c : regs) {
    int digits = (int)c.width * 2;
    std::string name = c.meaning.empty() ? c.name : c.name + " " + c.meaning;
    s += Fmt("    %-58s %-10s -> %-10s %u write%s%s\n", name.c_str(),
             Hex(c.before, digits).c_str(), Hex(c.after, digits).c_str(), c.writes,
             c.writes == 1 ? "" : "s", c.before == c.after ? " (ends unchanged)" : "");
  }
}

std::string SeriesName(uint16_t id) {
  if ((id & 0xFFE0) == kLpcDeviceIdH) return "H series";
  if ((id & 0xFFE0) == kLpcDeviceIdLp) return "LP series";
  return "unrecognised";
}

}  // namespace

std::string StatusName(uint64_t status, unsigned bits) {
  uint64_t errorBit = 1ull << (bits - 1);
  uint64_t code = status & ~errorBit;
  if (status & errorBit) {
    if (code < sizeof kStatusNames / sizeof *kStatusNames && code) return kStatusNames[code];
  } else if (code < sizeof kWarningNames / sizeof *kWarningNames) {
    return kWarningNames[code];
  }
  return Hex(status, bits / 4);
}

std::string ReportText(const RunReport &run, bool withTrace) {
  const Board &b = run.board;
  std::string s;
  auto strap = b.StrapVariant();
  s += Fmt("Simulated boot of board \"%s\": LPC device ID %s (%s), strap pads %u/%u%s\n",
           b.name.c_str(), Hex(b.lpcDeviceId, 4).c_str(), SeriesName(b.lpcDeviceId).c_str(),
           b.Pad(0).input, b.Pad(1).input,
           strap ? (std::string(" (") + kVariantNames[*strap] + ")").c_str() : "");
  for (auto &r : run.boots) {
    s += Fmt("\n=== Boot %u of %zu ===\n", r.index, run.boots.size());

    s += "\nPEI: BoardInitPei\n";
    s += Fmt("  BoardInitPeiEntry -> %s\n", StatusName(r.pei.entryStatus, 32).c_str());
    s += "  Super I/O logical device 8 (before -> after)\n";
    for (auto &[reg, before] : r.superIoBefore) {
      auto it = r.pei.superIoAfter.find(reg);
      uint8_t after = it == r.pei.superIoAfter.end() ? before : it->second;
      s += Fmt("    register 0x%02X   0x%02X -> 0x%02X%s\n", reg, before, after,
               before == after ? "" : "   changed");
    }
    if (r.pei.ppiLocated) {
      s += "  BOARD_INFO_PPI, located by another PEI module\n";
      s += Fmt("    GetBoardValue   -> %s, value %s, flag %u\n",
               StatusName(r.pei.boardValueStatus, 32).c_str(), Hex(r.pei.boardValue, 8).c_str(),
               r.pei.boardFlag);
      s += Fmt("    GetVariantStrap -> %u\n", r.pei.variantStrap);
    } else {
      s += "  BOARD_INFO_PPI: not found by the PEI consumer\n";
    }
    s += Fmt("  Group 0x080F locks: configuration %s -> %s, output %s -> %s; %u sideband message%s\n",
             Hex(r.locksBefore[0], 8).c_str(), Hex(r.locksAfter[0], 8).c_str(),
             Hex(r.locksBefore[1], 8).c_str(), Hex(r.locksAfter[1], 8).c_str(), r.sidebandMessages,
             r.sidebandMessages == 1 ? "" : "s");
    TextRegisters(s, r.peiRegisters);
    if (r.pei.guidHobs.empty()) {
      s += "  GUID HOBs left for DXE: none\n";
    } else {
      s += "  GUID HOBs left for DXE\n";
      for (auto &h : r.pei.guidHobs)
        s += Fmt("    %s%s, %zu data bytes\n", FormatGuid(h.name).c_str(),
                 h.name == gGpioUnlockHobGuid ? " (GpioUnlockHob)" : "", h.data.size());
    }

    s += "\nStraps and variant\n";
    s += Fmt("  PEI strap pad (group 0x080F pad 0): board drives %u, GetVariantStrap answered %s\n",
             r.peiPadLevel, r.pei.ppiLocated ? std::to_string(r.pei.variantStrap).c_str() : "-");
    s += Fmt("  DXE strap pad (group 0x080F pad 1): board drives %u, BoardInitDxe read %s\n",
             r.dxePadLevel, r.dxeStrapRead ? std::to_string(*r.dxeStrapRead).c_str() : "nothing (pad not read)");
    s += Fmt("  Variant BoardInitDxe acted on: %s\n",
             r.variantDetected.empty() ? "none (no SMBIOS update or pruning happened)" : r.variantDetected.c_str());

    s += "\nDXE: BoardInitDxe and SetupItemDxe\n";
    const char *names[2] = {"BoardInitDxeEntry", "SetupItemDxeEntry"};
    uint64_t statuses[2] = {r.boardInitDxeStatus, r.setupItemDxeStatus};
    for (int i = 0; i < 2; i++)
      s += Fmt("  %-18s -> %s (start-up wait: %s)\n", names[i], StatusName(statuses[i], 64).c_str(),
               r.startupWaitTimerReads[i] ? (std::to_string(r.startupWaitTimerReads[i]) + " timer reads").c_str()
                                          : "skipped");
    s += "  Notifications\n";
    for (auto &n : r.notifications)
      s += Fmt("    %-26s %-13s %s\n", n.function.c_str(), ("(" + n.module + ")").c_str(),
               n.runs == 0 ? "never ran"
                           : (Fmt("ran %u time%s, ", n.runs, n.runs == 1 ? "" : "s") +
                              (n.closed ? "closed its event" : "event still open")).c_str());

    s += "  SMBIOS\n";
    s += Fmt("    type 1 product string   %s -> %s\n", Quoted(r.product1Before).c_str(), Quoted(r.product1After).c_str());
    s += Fmt("    type 2 product string   %s -> %s\n", Quoted(r.product2Before).c_str(), Quoted(r.product2After).c_str());
    if (r.smbiosDeleted.empty()) s += "    records deleted: none\n";
    for (auto &d : r.smbiosDeleted)
      s += Fmt("    deleted: handle 0x%04X, type %u, \"%s\"\n", d.handle, d.type, d.label.c_str());
    s += Fmt("    records left: %zu\n", r.smbiosAfter.size());

    if (r.lanProtocolFound) {
      s += Fmt("  ONBOARD_LAN_MAC_PROTOCOL Get -> %s\n", StatusName(r.lanStatus, 64).c_str());
      auto first = LanEntries(r.lanBuffer1, 3), second = LanEntries(r.lanList2, 0);
      auto line = [&](const char *what, const std::vector<std::string> &macs) {
        s += Fmt("    %s: %zu address%s", what, macs.size(), macs.size() == 1 ? "" : "es");
        for (auto &m : macs) s += " " + m;
        s += "\n";
      };
      line("first controller ", first);
      line("second controller", second);
    } else {
      s += "  ONBOARD_LAN_MAC_PROTOCOL: not found\n";
    }

    if (!r.setupBefore && !r.setupAfter) {
      s += "  Setup variable: none, before or after\n";
    } else {
      s += Fmt("  Setup variable (%s bytes, attributes %s)\n",
               r.setupAfter ? std::to_string(r.setupAfter->size()).c_str()
                            : std::to_string(r.setupBefore->size()).c_str(),
               Hex(r.setupAfter ? r.setupAttributesAfter : r.setupAttributesBefore).c_str());
      for (auto &k : kSetupBytes) {
        std::string before = ByteOr(r.setupBefore, k.offset), after = ByteOr(r.setupAfter, k.offset);
        s += Fmt("    byte 0x%04zX  %s -> %s   %s\n", k.offset, before.c_str(), after.c_str(), k.use);
      }
      auto other = OtherChangedBytes(r);
      if (other.empty()) {
        s += "    no other byte changed";
      } else {
        s += Fmt("    %zu other bytes changed:", other.size());
        for (size_t i = 0; i < other.size() && i < 16; i++) s += Fmt(" 0x%04zX", other[i]);
        if (other.size() > 16) s += " ...";
      }
      s += Fmt("; %u SetVariable write%s\n", r.setupWrites, r.setupWrites == 1 ? "" : "s");
    }
    if (r.flagsBefore)
      s += Fmt("  Platform flags record   %s -> %s\n", HexBytes(*r.flagsBefore).c_str(),
               HexBytes(r.flagsAfter.value_or(std::vector<uint8_t>{})).c_str());
    else
      s += "  Platform flags record: no PLATFORM_FLAGS_PROTOCOL on this board\n";
    s += Fmt("  Setup items processed: %zu", r.setupItems.size());
    if (!r.setupItems.empty()) {
      s += " (variable \"" + r.setupItems.front().first + "\"):";
      for (auto &[name, n] : r.setupItems) s += " " + Hex(n, 4);
    }
    s += "\n";
    TextRegisters(s, r.dxeRegisters);

    if (r.failures.empty()) {
      s += "\nFailures: none\n";
    } else {
      s += "\nFailures\n";
      for (auto &f : r.failures) s += "  - " + f + "\n";
    }

    if (withTrace) {
      s += "\nTrace: PEI phase (32-bit process)\n";
      for (auto &e : r.pei.trace) s += "  " + e.ToString() + "\n";
      s += "Trace: DXE phase\n";
      for (auto &e : r.dxeTrace) s += "  " + e.ToString() + "\n";
    }
  }
  return s;
}

json ReportJson(const RunReport &run, bool withTrace) {
  json boots = json::array();
  for (auto &r : run.boots) {
    json sio = json::array();
    for (auto &[reg, before] : r.superIoBefore) {
      auto it = r.pei.superIoAfter.find(reg);
      sio.push_back({{"register", reg}, {"before", before},
                     {"after", it == r.pei.superIoAfter.end() ? before : it->second}});
    }
    json hobs = json::array();
    for (auto &h : r.pei.guidHobs) hobs.push_back({{"name", FormatGuid(h.name)}, {"data", h.data}});
    json pei = {{"entry_status", StatusName(r.pei.entryStatus, 32)},
                {"super_io", sio},
                {"ppi_located", r.pei.ppiLocated},
                {"registers", RegistersJson(r.peiRegisters)},
                {"strap_group_locks", {{"cfg_before", r.locksBefore[0]}, {"cfg_after", r.locksAfter[0]},
                                       {"output_before", r.locksBefore[1]}, {"output_after", r.locksAfter[1]}}},
                {"sideband_messages", r.sidebandMessages},
                {"guid_hobs", hobs}};
    if (r.pei.ppiLocated) {
      pei["get_board_value"] = {{"status", StatusName(r.pei.boardValueStatus, 32)},
                                {"value", r.pei.boardValue}, {"flag", r.pei.boardFlag}};
      pei["get_variant_strap"] = r.pei.variantStrap;
    }
    json straps = {{"pei_pad_level", r.peiPadLevel},
                   {"pei_strap_answer", r.pei.ppiLocated ? json(r.pei.variantStrap) : json(nullptr)},
                   {"dxe_pad_level", r.dxePadLevel},
                   {"dxe_strap_read", r.dxeStrapRead ? json(*r.dxeStrapRead) : json(nullptr)},
                   {"variant", r.variantDetected.empty() ? json(nullptr) : json(r.variantDetected)}};
    json notes = json::array();
    for (auto &n : r.notifications)
      notes.push_back({{"function", n.function}, {"module", n.module}, {"runs", n.runs}, {"closed", n.closed}});
    json deleted = json::array();
    for (auto &d : r.smbiosDeleted) deleted.push_back({{"type", d.type}, {"handle", d.handle}, {"label", d.label}});
    json left = json::array();
    for (auto &d : r.smbiosAfter) left.push_back({{"type", d.type}, {"handle", d.handle}, {"label", d.label}});
    auto opt = [](const std::optional<std::string> &v) { return v ? json(*v) : json(nullptr); };
    json setup = json::object();
    json setupBytes = json::array();
    for (auto &k : kSetupBytes) {
      auto byte = [&](const std::optional<std::vector<uint8_t>> &v) {
        return v && k.offset < v->size() ? json((*v)[k.offset]) : json(nullptr);
      };
      setupBytes.push_back({{"offset", k.offset}, {"before", byte(r.setupBefore)}, {"after", byte(r.setupAfter)}});
    }
    setup = {{"present_before", r.setupBefore.has_value()},
             {"present_after", r.setupAfter.has_value()},
             {"attributes_after", r.setupAttributesAfter},
             {"bytes", setupBytes},
             {"other_changed_offsets", OtherChangedBytes(r)},
             {"writes", r.setupWrites}};
    json lan = {{"found", r.lanProtocolFound}};
    if (r.lanProtocolFound)
      lan.update({{"status", StatusName(r.lanStatus, 64)},
                  {"first", LanEntries(r.lanBuffer1, 3)},
                  {"second", LanEntries(r.lanList2, 0)},
                  {"buffer1", r.lanBuffer1},
                  {"list2", r.lanList2}});
    json items = json::array();
    for (auto &[name, n] : r.setupItems) items.push_back({{"variable", name}, {"item", n}});
    json dxe = {{"board_init_dxe_status", StatusName(r.boardInitDxeStatus, 64)},
                {"setup_item_dxe_status", StatusName(r.setupItemDxeStatus, 64)},
                {"startup_wait_timer_reads", {r.startupWaitTimerReads[0], r.startupWaitTimerReads[1]}},
                {"notifications", notes},
                {"smbios", {{"type1_product_before", opt(r.product1Before)},
                            {"type1_product_after", opt(r.product1After)},
                            {"type2_product_before", opt(r.product2Before)},
                            {"type2_product_after", opt(r.product2After)},
                            {"deleted", deleted},
                            {"records_after", left}}},
                {"lan_mac", lan},
                {"setup", setup},
                {"platform_flags", r.flagsBefore ? json({{"before", *r.flagsBefore},
                                                         {"after", r.flagsAfter.value_or(std::vector<uint8_t>{})}})
                                                 : json(nullptr)},
                {"setup_items", items},
                {"registers", RegistersJson(r.dxeRegisters)}};
    json boot = {{"boot", r.index}, {"pei", pei}, {"straps", straps}, {"dxe", dxe}, {"failures", r.failures}};
    if (withTrace) {
      json t = json::array();
      for (auto &e : r.pei.trace) t.push_back({{"phase", "pei"}, {"entry", e.ToString()}});
      for (auto &e : r.dxeTrace) t.push_back({{"phase", "dxe"}, {"entry", e.ToString()}});
      boot["trace"] = t;
    }
    boots.push_back(boot);
  }
  return {{"board", BoardToJson(run.board)}, {"boots", boots}};
}

}  // namespace boot
