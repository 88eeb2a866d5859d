/*
 * Turns what a BoardWatch recorded about lock registers during a boot into a report, and writes
 * that report as JSON and as JUnit XML. AuditLocks() makes one entry for each touched lock,
 * attaches the recorded changes and the writes made while locked, and then derives findings by
 * comparing the value before the boot with the last one after it. Both writers take the findings
 * as they stand and judge nothing themselves. In the XML each lock is a test case and each finding
 * a failure.
 */
#include "tools/boot/lock_audit.h"

#include <fmt/format.h>

#include "tools/boot/report.h"

namespace boot {

namespace {

std::string MessageText(const sim::SidebandBridge::Message &m) {
  // Only the lock write opcode is spelled out; another one is shown as its number in hex.
  std::string what = m.opcode == SB_OPCODE_LOCK_WRITE ? "lock write" : fmt::format("opcode {}", Hex(m.opcode, 2));
  return fmt::format("sideband message {}: {} of {} to port {} +{}", m.number, what, Hex(m.data, 8), Hex(m.port, 2),
                     Hex(m.offset, 4));
}

}  // namespace

size_t LockAudit::Findings() const {
  size_t n = 0;
  for (auto &l : locks) n += l.findings.size();
  return n;
}

// Bit b stands for pad firstPad + b: with firstPad 8, bits 0x5 give "pads 8, 10". A lock that does
// not cover pads gives an empty text.
std::string LockBitsText(const LockReport &lock, uint32_t bits) {
  if (!lock.pads) return "";
  std::string out;
  for (unsigned b = 0; b < 32; b++)
    if (bits >> b & 1) out += (out.empty() ? "" : ", ") + std::to_string(lock.firstPad + b);
  return (__builtin_popcount(bits) == 1 ? "pad " : "pads ") + out;
}

LockAudit AuditLocks(const BoardWatch &watch, const Board &board) {
  LockAudit audit;
  // Maps an index in watch.locks to one in audit.locks, which differ once an untouched lock is
  // left out. If only locks 0 and 2 were touched, this holds 0, SIZE_MAX, 1, and the loops below
  // drop records whose lock has no entry.
  std::vector<size_t> reportOf(watch.locks.size(), SIZE_MAX);
  for (size_t k = 0; k < watch.locks.size(); k++) {
    const BoardWatch::Lock &w = watch.locks[k];
    if (!w.touched) continue;
    LockReport r;
    r.name = w.before.name;
    r.io = w.before.space == sim::TraceKind::IoRead;
    r.where = RegisterName(r.io ? sim::TraceKind::IoRead : sim::TraceKind::MmioRead, w.before.address);
    r.address = w.before.address;
    r.width = w.before.width;
    r.pads = w.before.pads;
    r.firstPad = w.before.firstPad;
    r.before = w.before.value;
    // Pairs each phase with the value read after it, stopping at the shorter list, so a boot that
    // has fewer values than phases reports just those it has.
    for (size_t p = 0; p < watch.phases.size() && p < w.after.size(); p++) r.after.push_back({watch.phases[p], w.after[p]});
    reportOf[k] = audit.locks.size();
    audit.locks.push_back(r);
  }
  for (const BoardWatch::LockChange &c : watch.lockChanges) {
    if (reportOf[c.lock] == SIZE_MAX) continue;
    // The message text stays empty for a change that no sideband message made; to_json() writes
    // that as null.
    audit.locks[reportOf[c.lock]].changes.push_back(
        {c.by.phase, c.by.entry, c.before, c.after, c.message ? MessageText(*c.message) : "", c.by.access, c.by.origin});
  }
  for (const BoardWatch::LockedWrite &lw : watch.lockedWrites) {
    if (reportOf[lw.lock] == SIZE_MAX) continue;
    const sim::LockedWrite &w = lw.write;
    std::string meaning = RegisterMeaning(w.kind, w.address, board);
    std::string reg = RegisterName(w.kind, w.address) + (meaning.empty() ? "" : " " + meaning);
    audit.locks[reportOf[lw.lock]].lockedWrites.push_back({lw.at.phase, lw.at.entry, reg, w.address, w.width, w.lockBits, w.before,
                                                           w.written, w.after, w.guarded, w.ignored, lw.count,
                                                           lw.at.access, lw.at.origin});
  }
  for (LockReport &r : audit.locks) {
    // Only the two ends of the boot count: a bit cleared in one phase and set again by the last
    // one is no finding, though its changes are still listed. Without any value after a phase, the
    // end equals the start and nothing is found.
    uint32_t end = r.after.empty() ? r.before : r.after.back().second;
    // Bits set before and clear at the end: before 0xE and end 0x6 leave 0x8, which with firstPad
    // 32 is reported as pad 35. A lock without pads gets one finding, however many bits were
    // opened.
    uint32_t opened = r.before & ~end;
    if (!opened) continue;
    if (!r.pads) {
      r.findings.push_back("locked before the boot and unlocked after it");
      continue;
    }
    for (unsigned b = 0; b < 32; b++)
      if (opened >> b & 1)
        r.findings.push_back(fmt::format("pad {}: locked before the boot and unlocked after it", r.firstPad + b));
  }
  return audit;
}

void to_json(nlohmann::json &j, const LockAudit &a) {
  using nlohmann::json;
  json locks = json::array();
  for (const LockReport &l : a.locks) {
    json after = json::object();
    // Keyed by phase name, so the object does not keep the order of the phases, and a repeated
    // name would keep its last value only.
    for (auto &[phase, value] : l.after) after[phase] = value;
    json changes = json::array();
    // "set" and "cleared" split the change by direction: from 0x5 to 0x6, 0x2 was set and 0x1
    // cleared.
    for (const LockChangeReport &c : l.changes)
      changes.push_back({{"phase", c.phase},
                         {"before", c.before},
                         {"after", c.after},
                         {"set", c.after & ~c.before},
                         {"cleared", c.before & ~c.after},
                         {"message", c.message.empty() ? json(nullptr) : json(c.message)},
                         {"entry", c.access},
                         {"from", c.origin ? json(c.origin->ToString()) : json(nullptr)},
                         {"origin", c.origin ? OriginJson(*c.origin) : json(nullptr)}});
    json writes = json::array();
    for (const LockedWriteReport &w : l.lockedWrites)
      writes.push_back({{"phase", w.phase},
                        {"register", w.reg},
                        {"address", w.address},
                        {"width", w.width * 8},
                        {"lock_bits", w.lockBits},
                        {"before", w.before},
                        {"written", w.written},
                        {"after", w.after},
                        {"guarded", w.guarded},
                        {"ignored", w.ignored},
                        {"count", w.count},
                        {"entry", w.access},
                        {"from", w.origin ? json(w.origin->ToString()) : json(nullptr)},
                        {"origin", w.origin ? OriginJson(*w.origin) : json(nullptr)}});
    // Widths are held in bytes and written in bits, so 4 becomes 32. "first_pad" is null for a
    // lock without pads, which tells it apart from one whose first pad is 0.
    locks.push_back({{"lock", l.name},
                     {"register", l.where},
                     {"space", l.io ? "io" : "memory"},
                     {"address", l.address},
                     {"width", l.width * 8},
                     {"first_pad", l.pads ? json(l.firstPad) : json(nullptr)},
                     {"before", l.before},
                     {"after", after},
                     {"changes", changes},
                     {"locked_writes", writes},
                     {"findings", l.findings}});
  }
  // "findings" is a count here, but a list of texts within each lock.
  j = {{"locks", locks}, {"findings", a.Findings()}};
}

namespace {

// Text as XML character data or an attribute value: control characters and
// bytes that are not UTF-8 as \xNN (XML 1.0 has no form for most of them).
std::string Xml(const std::string &text) {
  std::string out;
  // Escaping runs on the output of Printable() one character at a time, so the ampersand of an
  // entity just added is not escaped again: "a<b" becomes "a&lt;b".
  for (char c : Printable(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string LockAuditJunit(const RunReport &run) {
  // The totals need a pass of their own because they are attributes of the root element, written
  // before any boot. Failures count findings, not locks: a lock with two opened pads adds one test
  // and two failures.
  size_t tests = 0, failures = 0;
  for (const BootReport &b : run.boots) {
    tests += b.locks.locks.size();
    failures += b.locks.Findings();
  }
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += fmt::format("<testsuites name=\"simboot lock audit\" tests=\"{}\" failures=\"{}\">\n", tests, failures);
  for (const BootReport &b : run.boots) {
    x += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\">\n",
                     Xml(fmt::format("board {}, boot {} of {}", run.board.name, b.index, run.boots.size())),
                     b.locks.locks.size(), b.locks.Findings());
    for (const LockReport &l : b.locks.locks) {
      x += fmt::format("    <testcase classname=\"simboot.locks\" name=\"{}\">\n", Xml(l.name + " (" + l.where + ")"));
      // One line with the lock's whole course, its values padded to two hex digits a byte. It is
      // the body of each failure and is also the test's output, so a lock without findings shows
      // it too.
      std::string history = "before PEI " + Hex(l.before, (int)l.width * 2);
      // A phase other than "pei" is labelled DXE, so a further phase would need its own label
      // here.
      for (auto &[phase, value] : l.after)
        history += ", after " + std::string(phase == "pei" ? "PEI" : "DXE") + " " + Hex(value, (int)l.width * 2);
      history += fmt::format("; {} change{}, {} write{} while locked", l.changes.size(), l.changes.size() == 1 ? "" : "s",
                             l.lockedWrites.size(), l.lockedWrites.size() == 1 ? "" : "s");
      for (const std::string &f : l.findings)
        x += fmt::format("      <failure type=\"lock finding\" message=\"{}\">{}</failure>\n", Xml(f), Xml(history));
      x += fmt::format("      <system-out>{}</system-out>\n", Xml(history));
      x += "    </testcase>\n";
    }
    x += "  </testsuite>\n";
  }
  x += "</testsuites>\n";
  return x;
}

}  // namespace boot
