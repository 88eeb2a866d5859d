/*
 * Renders a finished RunReport in two forms: ReportText appends readable lines to one buffer, and
 * ReportJson builds a tree through the to_json functions. Both only read the report, so neither
 * depends on the other having run. The Text helpers write to the end of the shared buffer, which
 * makes the order of calls the order of the sections. StatusName names statuses in both forms,
 * while times are scaled by Duration in the text and stay plain nanoseconds in the JSON. Trace
 * entries are rendered only when withTrace is set, the PEI phase before the DXE phase.
 */
#include "tools/boot/report.h"

#include <fmt/format.h>

#include <iterator>

#include "board/guids.h"
#include "gpio/sideband.h"
#include "sim/core_memory.h"

namespace boot {

using nlohmann::json;

namespace {

// Indexed by the status code with its top bit cleared, so a name's position is what ties it to its
// code, and inserting one in the middle would rename all that follow. Entry 0 only holds the
// place: StatusName does not look up code 0 when the error bit is set.
const char *const kStatusNames[] = {
    "EFI_SUCCESS",          "EFI_LOAD_ERROR",     "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",       "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",  "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",     "EFI_TIMEOUT",           "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",  "EFI_ABORTED"};
// The same indexing for statuses whose top bit is clear. Here entry 0 is used, as plain success.
const char *const kWarningNames[] = {"EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                     "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL",
                                     "EFI_WARN_STALE_DATA"};

// An empty optional becomes null rather than a dropped key, so readers of the JSON can tell "no
// value" from 0 or an empty string.
json Optional(const auto &v) { return v ? json(*v) : json(nullptr); }

// Keeps an absent string apart from an empty one: the first prints (none), the second a bare pair
// of quotes.
std::string Quoted(const std::optional<std::string> &s) {
  return s ? "\"" + *s + "\"" : std::string("(none)");
}

// Zero takes the plural, as in "0 writes". The second argument replaces the ending for words that
// need another one, as in "2 addresses".
const char *Plural(size_t n, const char *many = "s") { return n == 1 ? "" : many; }

void TextRegisters(fmt::memory_buffer &s, const std::vector<RegisterChange> &regs) {
  auto out = std::back_inserter(s);
  if (regs.empty()) {
    fmt::format_to(out, "  Registers written: none\n");
    return;
  }
  fmt::format_to(out, "  Registers written (value before the phase -> after it)\n");
  for (auto &c : regs) {
    // The width is in bytes and a byte takes two hex digits, so a 4-byte register shows 8 digits
    // on both sides of the arrow.
    int digits = (int)c.width * 2;
    std::string name = c.meaning.empty() ? c.name : c.name + " " + c.meaning;
    // A register may be written and still end as it began, for example set to 1 and then back to
    // 0. The write count and the closing remark keep such a case visible.
    fmt::format_to(out, "    {:<58} {:<10} -> {:<10} {} write{}{}\n", name, Hex(c.before, digits),
                   Hex(c.after, digits), c.writes, Plural(c.writes),
                   c.before == c.after ? " (ends unchanged)" : "");
  }
}

// The H test comes first, so it would decide for an ID that both tests accepted.
std::string SeriesName(uint16_t id) {
  if (IsHSeries(id)) return "H series";
  if (IsLpSeries(id)) return "LP series";
  return "unrecognised";
}

// "Virtual time: 0 ns to 51.213 µs (51.213 µs); BoardInitPei's code 48.000 µs in 3 calls"
void TextTime(fmt::memory_buffer &s, const Interval &phase, const std::vector<ModuleTime> &modules) {
  auto out = std::back_inserter(s);
  fmt::format_to(out, "  Virtual time: {} to {} ({}); ", Duration(phase.start), Duration(phase.end),
                 Duration(phase.Ns()));
  // The line is still open after the semicolon. Either this text or the list of modules completes
  // it, and the newline below ends it in both cases.
  if (modules.empty()) fmt::format_to(out, "no module code ran");
  for (size_t i = 0; i < modules.size(); i++)
    fmt::format_to(out, "{}{}'s code {} in {} call{}", i ? ", " : "", modules[i].module, Duration(modules[i].ns),
                   modules[i].calls, Plural(modules[i].calls));
  fmt::format_to(out, "\n");
}

void TextPei(fmt::memory_buffer &s, const PeiReport &p) {
  auto out = std::back_inserter(s);
  fmt::format_to(out, "\nPEI: BoardInitPei\n");
  TextTime(s, p.time, p.modules);
  fmt::format_to(out, "  BoardInitPeiEntry -> {}\n", StatusName(p.entryStatus, 32));
  // Tests whether there is a count, not whether it is above zero: a known count of 0 is still
  // printed.
  if (p.flashWritesDropped)
    fmt::format_to(out, "  Writes into the image dropped by flash: {}\n", *p.flashWritesDropped);
  fmt::format_to(out, "  Super I/O logical device 8 (before -> after)\n");
  for (auto &r : p.superIo)
    fmt::format_to(out, "    register 0x{:02X}   0x{:02X} -> 0x{:02X}{}\n", r.reg, r.before, r.after,
                   r.before == r.after ? "" : "   changed");
  // The value, flag and strap answer come from calls through the PPI. Without it they hold only
  // their defaults, so they are left out instead of being shown as zeros; the JSON follows the
  // same rule.
  if (p.ppiLocated) {
    fmt::format_to(out, "  BOARD_INFO_PPI, located by another PEI module\n");
    fmt::format_to(out, "    GetBoardValue   -> {}, value {}, flag {}\n", StatusName(p.boardValueStatus, 32),
                   Hex(p.boardValue, 8), p.boardFlag);
    fmt::format_to(out, "    GetVariantStrap -> {}\n", p.variantStrap);
  } else {
    fmt::format_to(out, "  BOARD_INFO_PPI: not found by the PEI consumer\n");
  }
  // In both lock arrays index 0 is the configuration lock and index 1 the output lock. The JSON
  // keys rely on the same order.
  fmt::format_to(out, "  Group {} locks: configuration {} -> {}, output {} -> {}; {} sideband message{}\n",
                 Hex(kStrapGroup, 4), Hex(p.locksBefore[0], 8), Hex(p.locksAfter[0], 8), Hex(p.locksBefore[1], 8),
                 Hex(p.locksAfter[1], 8), p.sidebandMessages, Plural(p.sidebandMessages));
  if (p.sidebandTimeouts)
    fmt::format_to(out, "  Sideband bridge busy: {} wait{} timed out after {} status reads each ({} status reads in all)\n",
                   p.sidebandTimeouts, Plural(p.sidebandTimeouts), SB_POLL_LIMIT, p.sidebandStatusReads);
  if (!p.waits.empty()) {
    uint64_t all = 0, longest = 0;
    // The comma makes one statement of the sum and the maximum, so both run for each wait. Waits
    // of 200, 900 and 400 ns give 1500 in all and 900 as the longest.
    for (auto &w : p.waits) all += w.time.Ns(), longest = std::max(longest, w.time.Ns());
    fmt::format_to(out, "  Sideband waits: {}, {} in all, the longest {}\n", p.waits.size(), Duration(all),
                   Duration(longest));
  }
  TextRegisters(s, p.registers);
  if (p.guidHobs.empty()) {
    fmt::format_to(out, "  GUID HOBs left for DXE: none\n");
  } else {
    fmt::format_to(out, "  GUID HOBs left for DXE\n");
    // Only the size of each HOB's data is shown here; the bytes themselves go into the JSON.
    for (auto &h : p.guidHobs)
      fmt::format_to(out, "    {}{}, {} data bytes\n", FormatGuid(h.name),
                     h.name == gGpioUnlockHobGuid ? " (GpioUnlockHob)" : "", h.data.size());
  }
}

// Puts the level the board drives beside the level the code obtained, so a mismatch shows within
// one line. A missing answer is printed as a dash or in words, because 0 is a real level and would
// mislead.
void TextStraps(fmt::memory_buffer &s, const StrapReport &r) {
  auto out = std::back_inserter(s);
  fmt::format_to(out, "\nStraps and variant\n");
  fmt::format_to(out, "  PEI strap pad (group {} pad {}): board drives {}, GetVariantStrap answered {}\n",
                 Hex(kStrapGroup, 4), kPeiStrapPad, r.peiPadLevel, r.peiStrapAnswer ? std::to_string(*r.peiStrapAnswer) : "-");
  fmt::format_to(out, "  DXE strap pad (group {} pad {}): board drives {}, BoardInitDxe read {}\n",
                 Hex(kStrapGroup, 4), kDxeStrapPad, r.dxePadLevel, r.dxeStrapRead ? std::to_string(*r.dxeStrapRead) : "nothing (pad not read)");
  fmt::format_to(out, "  Variant BoardInitDxe acted on: {}\n",
                 r.variant.empty() ? "none (no SMBIOS update or pruning happened)" : r.variant);
}

void TextSetup(fmt::memory_buffer &s, const SetupReport &v) {
  auto out = std::back_inserter(s);
  // Returning here means that below this point the variable existed at one end of the phase at
  // least, so there is a size and a set of attributes to show.
  if (!v.presentBefore && !v.presentAfter) {
    fmt::format_to(out, "  Setup variable: none, before or after\n");
    return;
  }
  // The state after the phase is preferred. If the variable was deleted during it, the size and
  // attributes from before are shown instead.
  fmt::format_to(out, "  Setup variable ({} bytes, attributes {})\n", v.presentAfter ? v.sizeAfter : v.sizeBefore,
                 Hex(v.presentAfter ? v.attributesAfter : v.attributesBefore));
  // An empty byte has two possible causes, and the presence flag tells them apart. It has to be
  // tested first: without a variable, "beyond the variable" would be wrong.
  auto byte = [](bool present, const std::optional<uint8_t> &b) {
    if (!present) return std::string("(no variable)");
    return b ? Hex(*b, 2) : std::string("(beyond the variable)");
  };
  for (auto &k : v.bytes)
    fmt::format_to(out, "    byte 0x{:04X}  {} -> {}   {}\n", k.offset, byte(v.presentBefore, k.before),
                   byte(v.presentAfter, k.after), k.use);
  if (v.otherChanged.empty()) {
    // No newline yet, in either branch: the SetVariable count below finishes the same line.
    fmt::format_to(out, "    no other byte changed");
  } else {
    fmt::format_to(out, "    {} other bytes changed:", v.otherChanged.size());
    // At most 16 offsets are printed. With 20 changed bytes the line gives the count 20, the first
    // 16 offsets and then dots; the JSON lists them all.
    for (size_t i = 0; i < v.otherChanged.size() && i < 16; i++) fmt::format_to(out, " 0x{:04X}", v.otherChanged[i]);
    if (v.otherChanged.size() > 16) fmt::format_to(out, " ...");
  }
  fmt::format_to(out, "; {} SetVariable write{}\n", v.writes, Plural(v.writes));
}

void TextDxe(fmt::memory_buffer &s, const DxeReport &d) {
  auto out = std::back_inserter(s);
  fmt::format_to(out, "\nDXE: BoardInitDxe and SetupItemDxe\n");
  TextTime(s, d.time, d.modules);
  // This array, the statuses and startupWaitTimerReads share one index: 0 for BoardInitDxe, 1 for
  // SetupItemDxe. The names must also match WaitTime::module exactly, since the search below
  // compares them.
  const char *modules[2] = {"BoardInitDxe", "SetupItemDxe"};
  uint64_t statuses[2] = {d.boardInitDxeStatus, d.setupItemDxeStatus};
  for (int i = 0; i < 2; i++) {
    // Takes the first wait recorded for the module. If there is none, the duration is left out and
    // the timer reads stand alone.
    auto wait = std::find_if(d.waits.begin(), d.waits.end(), [&](auto &w) { return w.module == modules[i]; });
    std::string took = wait == d.waits.end() ? "" : ", " + Duration(wait->time.Ns());
    // The number of timer reads alone decides whether the wait counts as skipped; a duration found
    // above is shown only beside a count that is not zero.
    fmt::format_to(out, "  {:<18} -> {} (start-up wait: {})\n", std::string(modules[i]) + "Entry",
                   StatusName(statuses[i], 64),
                   d.startupWaitTimerReads[i] ? fmt::format("{} timer reads{}", d.startupWaitTimerReads[i], took)
                                              : "skipped");
  }
  fmt::format_to(out, "  Notifications\n");
  // The state of the event and the time spent are given only for functions that ran; for the
  // others "never ran" replaces all of it.
  for (auto &n : d.notifications)
    fmt::format_to(out, "    {:<26} {:<13} {}{}\n", n.function, "(" + n.module + ")",
                   n.runs == 0 ? "never ran"
                               : fmt::format("ran {} time{}, {}, {}", n.runs, Plural(n.runs),
                                             n.closed ? "closed its event" : "event still open", Duration(n.ns)),
                   n.definition ? fmt::format("; defined at {}:{}", n.definition->file, *n.definition->line) : "");

  fmt::format_to(out, "  SMBIOS\n");
  fmt::format_to(out, "    type 1 product string   {} -> {}\n", Quoted(d.product1Before), Quoted(d.product1After));
  fmt::format_to(out, "    type 2 product string   {} -> {}\n", Quoted(d.product2Before), Quoted(d.product2After));
  if (d.smbiosDeleted.empty()) fmt::format_to(out, "    records deleted: none\n");
  for (auto &r : d.smbiosDeleted)
    fmt::format_to(out, "    deleted: handle 0x{:04X}, type {}, \"{}\"\n", r.handle, r.type, r.label);
  fmt::format_to(out, "    records left: {}\n", d.smbiosAfter.size());

  if (d.lan.found) {
    fmt::format_to(out, "  ONBOARD_LAN_MAC_PROTOCOL Get -> {}\n", StatusName(d.lan.status, 64));
    // Writes one controller's whole line, and an empty list gives "0 addresses". The names passed
    // in are padded to equal length so that the two lines align.
    auto line = [&](const char *what, const std::vector<std::string> &macs) {
      fmt::format_to(out, "    {}: {} address{}", what, macs.size(), Plural(macs.size(), "es"));
      for (auto &m : macs) fmt::format_to(out, " {}", m);
      fmt::format_to(out, "\n");
    };
    line("first controller ", d.lan.first);
    line("second controller", d.lan.second);
  } else {
    fmt::format_to(out, "  ONBOARD_LAN_MAC_PROTOCOL: not found\n");
  }

  TextSetup(s, d.setup);
  // The record from before decides whether this section exists. If only the later one is missing,
  // it is rendered as an empty list of bytes.
  if (d.flagsBefore)
    fmt::format_to(out, "  Platform flags record   {} -> {}\n", HexBytes(*d.flagsBefore),
                   HexBytes(d.flagsAfter.value_or(std::vector<uint8_t>{})));
  else
    fmt::format_to(out, "  Platform flags record: no PLATFORM_FLAGS_PROTOCOL on this board\n");
  fmt::format_to(out, "  Setup items processed: {}", d.setupItems.size());
  if (!d.setupItems.empty()) {
    // The text names the variable once, from the first item, which is why the list must not be
    // empty here. The JSON names the variable for each item.
    fmt::format_to(out, " (variable \"{}\"):", d.setupItems.front().first);
    for (auto &[name, n] : d.setupItems) fmt::format_to(out, " {}", Hex(n, 4));
  }
  fmt::format_to(out, "\n");
  TextRegisters(s, d.registers);
}

// Each entry in the trace's own formatting, which names and decodes it; with
// the images, followed by where in which image it came from.
void TextTrace(fmt::memory_buffer &s, const sim::Trace &trace) {
  auto out = std::back_inserter(s);
  for (auto &e : trace) {
    // The debugger's origin is a marker value, so it is tested before OriginOf is asked to look
    // anything up. Entries with no known origin are printed without padding.
    if (e.origin == sim::Machine::kDebuggerOrigin) fmt::format_to(out, "  {:<60} from the debugger\n", e.ToString());
    else if (const sim::Origin *from = trace.OriginOf(e))
      fmt::format_to(out, "  {:<60} from {}\n", e.ToString(), from->ToString(e.kind == sim::TraceKind::Call));
    else fmt::format_to(out, "  {}\n", e.ToString());
  }
}

// An origin's parts, the offsets as numbers; the source line as the entry's
// (a call's as a call's origin).
json OriginJson(const sim::Origin &o, bool call) {
  // The function keys are added only when a function is known, while file, line and inlined are
  // always present and null when unknown. A source may also have a file but no line, so the line
  // has its own test.
  json j = {{"image", o.image}, {"offset", o.offset}};
  if (o.function) {
    j["function"] = o.function->name;
    j["function_offset"] = o.function->offset;
  }
  const auto &src = o.SourceFor(call);
  j["file"] = src ? json(src->file) : json(nullptr);
  j["line"] = src && src->line ? json(*src->line) : json(nullptr);
  j["inlined"] = src && !src->inlined.empty() ? json(src->inlined) : json(nullptr);
  return j;
}


// These strings are values in the JSON output, so changing one changes what its readers see. The
// switch has no default, which lets compilers warn when a new enumerator is not handled; the "?"
// covers a value outside the enumeration.
const char *KindName(sim::TraceKind kind) {
  switch (kind) {
    case sim::TraceKind::IoRead: return "io_read";
    case sim::TraceKind::IoWrite: return "io_write";
    case sim::TraceKind::MmioRead: return "mem_read";
    case sim::TraceKind::MmioWrite: return "mem_write";
    case sim::TraceKind::Call: return "call";
    case sim::TraceKind::Note: return "note";
    case sim::TraceKind::TableRead: return "table_read";
  }
  return "?";
}

// Appends to t instead of replacing it, so one array can take both phases. The phase is stored in
// each entry because nothing else in the array separates them.
void TraceJson(const sim::Trace &trace, const char *phase, json &t) {
  // Runs parallel to the trace: under[i] is the index in codeCalls of the call that entry i
  // happened in. A negative index means no module's code was running, and the module becomes null.
  std::vector<int> under = trace.InnermostCodeCalls();
  for (size_t i = 0; i < trace.size(); i++) {
    const sim::TraceEntry &e = trace[i];
    json entry = {{"phase", phase}, {"kind", KindName(e.kind)}, {"entry", e.ToString()},
                  {"count", e.count},   {"t", e.t},           {"t_end", e.tEnd},
                  {"module", under[i] >= 0 ? json(trace.codeCalls[under[i]].module) : json(nullptr)}};
    // The kind of entry decides which keys follow. Accesses and table reads carry width, address
    // and value, calls carry the service and its arguments, and the rest carry only text. Widths
    // are turned from bytes into bits, so 4 is written as 32.
    if (e.IsAccess()) {
      entry["width"] = e.width * 8;
      entry["address"] = e.address;
      entry["value"] = e.value;
      if (e.reg) entry["register"] = RegisterJson(*e.reg, e.width, e.value);
    } else if (e.IsTableRead()) {
      entry["width"] = e.width * 8;
      entry["address"] = e.address;
      entry["value"] = e.value;
      entry["table"] = sim::RegionName(e.address);
    } else if (e.kind == sim::TraceKind::Call) {
      entry["service"] = e.name;
      entry["args"] = e.args;
      // Has one element per argument, in the same order, with null for an argument that is no
      // address or lies in no named region. Leaving those out would break the pairing with args.
      json regions = json::array();
      for (size_t k = 0; k < e.args.size(); k++) {
        std::string region = e.ArgIsAddress(k) ? sim::RegionName(e.args[k]) : std::string();
        regions.push_back(region.empty() ? json(nullptr) : json(region));
      }
      entry["arg_regions"] = regions;
    } else {
      entry["text"] = e.name;
    }
    if (e.origin == sim::Machine::kDebuggerOrigin) {
      entry["from"] = "the debugger";
      entry["origin"] = {{"debugger", true}};
    } else if (const sim::Origin *from = trace.OriginOf(e)) {
      entry["from"] = from->ToString(e.kind == sim::TraceKind::Call);
      entry["origin"] = OriginJson(*from, e.kind == sim::TraceKind::Call);
    }
    t.push_back(entry);
  }
}

}  // namespace

// The width is in bytes. Without a layout only the device is returned, so callers cannot count on
// the name and fields being there.
json RegisterJson(const sim::RegisterRef &reg, unsigned width, uint64_t value) {
  json r = {{"device", reg.device}};
  if (!reg.layout) return r;
  r["name"] = reg.layout->name;
  // The bits of the register the access covered, and the fields among them.
  uint64_t covered = sim::WidthMask(width) << (8 * reg.byteOffset);
  // Moves the value to where its bytes sit in the register, so that the layout's masks apply
  // unchanged. A one-byte access at byte offset 2 with value 0x5A becomes 0x5A0000, and a field
  // with mask 0xF00000 then reads 5.
  uint64_t bits = value << (8 * reg.byteOffset);
  json fields = json::object();
  for (auto &f : reg.layout->fields) {
    // A field the access only partly covers is kept, and its uncovered bits read as 0. An empty
    // mask must not get through, because counting the trailing zeros of 0 is undefined.
    if (!(f.mask & covered) || !f.mask) continue;
    fields[f.name] = (bits & f.mask) >> __builtin_ctzll(f.mask);
  }
  r["fields"] = fields;
  return r;
}

// Picks the largest unit that leaves at least 1 before the point, stopping at seconds. For 51213
// ns the scale stays 1000, giving 51 and a remainder of 213, so "51.213 µs". Further digits are
// cut off, not rounded: 1999999 ns gives "1.999 ms".
std::string Duration(uint64_t ns) {
  if (ns < 1000) return std::to_string(ns) + " ns";
  const char *units[] = {"µs", "ms", "s"};
  uint64_t scale = 1000;
  int unit = 0;
  while (unit < 2 && ns >= scale * 1000) scale *= 1000, unit++;
  return fmt::format("{}.{:03} {}", ns / scale, ns % scale * 1000 / scale, units[unit]);
}

// The top bit of the given width marks an error, so the same error differs between 32 and 64 bits,
// and the wrong width would miss it. With 32 bits, 0x8000000E has code 14 and gives EFI_NOT_FOUND.
// Codes beyond the tables, and an error with code 0, come back as hex with one digit per four
// bits.
std::string StatusName(uint64_t status, unsigned bits) {
  uint64_t errorBit = 1ull << (bits - 1);
  uint64_t code = status & ~errorBit;
  if (status & errorBit) {
    if (code < std::size(kStatusNames) && code) return kStatusNames[code];
  } else if (code < std::size(kWarningNames)) {
    return kWarningNames[code];
  }
  return Hex(status, bits / 4);
}

std::string ReportText(const RunReport &run, bool withTrace) {
  const Board &b = run.board;
  fmt::memory_buffer s;
  auto out = std::back_inserter(s);
  // Empty when the pads match no variant, in which case the header line ends after the two levels.
  auto strap = b.StrapVariant();
  fmt::format_to(out, "Simulated boot of board \"{}\": LPC device ID {} ({}), strap pads {}/{}{}\n", b.name,
                 Hex(b.lpcDeviceId, 4), SeriesName(b.lpcDeviceId), b.Pad(0).input, b.Pad(1).input,
                 strap ? fmt::format(" ({})", kVariantNames[*strap]) : "");
  if (!run.ran.empty()) fmt::format_to(out, "Ran: {}\n", run.ran);
  for (auto &r : run.boots) {
    fmt::format_to(out, "\n=== Boot {} of {} ===\n", r.index, run.boots.size());
    TextPei(s, r.pei);
    TextStraps(s, r.straps);
    TextDxe(s, r.dxe);
    if (r.failures.empty()) {
      fmt::format_to(out, "\nFailures: none\n");
    } else {
      fmt::format_to(out, "\nFailures\n");
      for (auto &f : r.failures) fmt::format_to(out, "  - {}\n", f);
    }
    if (withTrace) {
      // The trace's own formatting, which names and decodes each access.
      fmt::format_to(out, "\nTrace: PEI phase\n");
      TextTrace(s, r.pei.trace);
      fmt::format_to(out, "Trace: DXE phase\n");
      TextTrace(s, r.dxe.trace);
    }
  }
  return fmt::to_string(s);
}

// The to_json functions must stay in namespace boot, outside the unnamed one and with this
// signature: the JSON library finds them through the type's namespace. That is also what lets
// vectors of these types be assigned directly below.
void to_json(json &j, const RegisterChange &c) {
  j = {{"register", c.name},
       {"meaning", c.meaning},
       {"space", c.kind == sim::TraceKind::IoWrite ? "io" : "memory"},
       {"address", c.address},
       {"width", c.width * 8},
       {"before", c.before},
       {"after", c.after},
       {"writes", c.writes}};
}

void to_json(json &j, const SmbiosSummary &s) {
  j = {{"type", s.type}, {"handle", s.handle}, {"label", s.label}};
}

void to_json(json &j, const NotificationState &n) {
  j = {{"function", n.function}, {"module", n.module}, {"runs", n.runs}, {"closed", n.closed}, {"ns", n.ns}};
  if (n.definition) j["file"] = n.definition->file, j["line"] = *n.definition->line;
}

void to_json(json &j, const Interval &t) { j = {{"start", t.start}, {"end", t.end}}; }

void to_json(json &j, const ModuleTime &m) { j = {{"module", m.module}, {"calls", m.calls}, {"ns", m.ns}}; }

void to_json(json &j, const WaitTime &w) {
  j = {{"kind", w.kind}, {"module", w.module}, {"start", w.time.start}, {"end", w.time.end}, {"reads", w.reads}};
  // The key is left out, not set to null, for waits that have no such result.
  if (w.timedOut) j["timed_out"] = *w.timedOut;
}

void to_json(json &j, const SuperIoRegister &r) {
  j = {{"register", r.reg}, {"before", r.before}, {"after", r.after}};
}

void to_json(json &j, const PeiReport &r) {
  json hobs = json::array();
  for (auto &h : r.guidHobs) hobs.push_back({{"name", FormatGuid(h.name)}, {"data", h.data}});
  j = {{"entry_status", StatusName(r.entryStatus, 32)},
       {"super_io", r.superIo},
       {"ppi_located", r.ppiLocated},
       {"registers", r.registers},
       {"strap_group_locks", {{"cfg_before", r.locksBefore[0]}, {"cfg_after", r.locksAfter[0]},
                              {"output_before", r.locksBefore[1]}, {"output_after", r.locksAfter[1]}}},
       {"sideband_messages", r.sidebandMessages},
       {"sideband_timeouts", r.sidebandTimeouts},
       {"sideband_status_reads", r.sidebandStatusReads},
       {"guid_hobs", hobs},
       {"time", r.time},
       {"modules", r.modules},
       {"waits", r.waits}};
  // Unlike the null values elsewhere, optional parts of the PEI report are missing keys, so
  // readers must check for them first.
  if (r.flashWritesDropped) j["flash_writes_dropped"] = *r.flashWritesDropped;
  if (r.ppiLocated) {
    j["get_board_value"] = {{"status", StatusName(r.boardValueStatus, 32)}, {"value", r.boardValue},
                            {"flag", r.boardFlag}};
    j["get_variant_strap"] = r.variantStrap;
  }
}

void to_json(json &j, const StrapReport &r) {
  j = {{"pei_pad_level", r.peiPadLevel},
       {"pei_strap_answer", Optional(r.peiStrapAnswer)},
       {"dxe_pad_level", r.dxePadLevel},
       {"dxe_strap_read", Optional(r.dxeStrapRead)},
       {"variant", r.variant.empty() ? json(nullptr) : json(r.variant)}};
}

void to_json(json &j, const LanReport &r) {
  j = {{"found", r.found}};
  // When the protocol was not found, "found" is the only key. The two raw buffers appear only
  // here; the text report shows just the addresses.
  if (r.found)
    j.update({{"status", StatusName(r.status, 64)},
              {"first", r.first},
              {"second", r.second},
              {"buffer1", r.buffer1},
              {"list2", r.list2}});
}

void to_json(json &j, const SetupReport &r) {
  json bytes = json::array();
  // A null stands both for a missing variable and for an offset beyond its end; present_before and
  // present_after tell which.
  for (auto &b : r.bytes)
    bytes.push_back({{"offset", b.offset}, {"before", Optional(b.before)}, {"after", Optional(b.after)}});
  j = {{"present_before", r.presentBefore},
       {"present_after", r.presentAfter},
       {"attributes_after", r.attributesAfter},
       {"bytes", bytes},
       {"other_changed_offsets", r.otherChanged},
       {"writes", r.writes}};
}

void to_json(json &j, const DxeReport &r) {
  json items = json::array();
  // Built by hand because the library would turn a pair into a two-element array without names.
  for (auto &[name, n] : r.setupItems) items.push_back({{"variable", name}, {"item", n}});
  j = {{"board_init_dxe_status", StatusName(r.boardInitDxeStatus, 64)},
       {"setup_item_dxe_status", StatusName(r.setupItemDxeStatus, 64)},
       {"startup_wait_timer_reads", {r.startupWaitTimerReads[0], r.startupWaitTimerReads[1]}},
       {"notifications", r.notifications},
       {"smbios", {{"type1_product_before", Optional(r.product1Before)},
                   {"type1_product_after", Optional(r.product1After)},
                   {"type2_product_before", Optional(r.product2Before)},
                   {"type2_product_after", Optional(r.product2After)},
                   {"deleted", r.smbiosDeleted},
                   {"records_after", r.smbiosAfter}}},
       {"lan_mac", r.lan},
       {"setup", r.setup},
       {"platform_flags", r.flagsBefore ? json({{"before", *r.flagsBefore},
                                                {"after", r.flagsAfter.value_or(std::vector<uint8_t>{})}})
                                        : json(nullptr)},
       {"setup_items", items},
       {"registers", r.registers},
       {"time", r.time},
       {"modules", r.modules},
       {"waits", r.waits}};
}

void to_json(json &j, const BootReport &r) {
  j = {{"boot", r.index}, {"pei", r.pei}, {"straps", r.straps}, {"dxe", r.dxe}, {"failures", r.failures}};
}

json ReportJson(const RunReport &run, bool withTrace) {
  json boots = json::array();
  for (auto &r : run.boots) {
    // The conversion runs BootReport's to_json and, through it, those of the nested reports. The
    // trace is not part of that, so it is added to this copy afterwards.
    json boot = r;
    if (withTrace) {
      json t = json::array();
      TraceJson(r.pei.trace, "pei", t);
      TraceJson(r.dxe.trace, "dxe", t);
      boot["trace"] = t;
    }
    boots.push_back(boot);
  }
  return {{"board", run.board}, {"ran", run.ran}, {"boots", boots}};
}

}  // namespace boot
