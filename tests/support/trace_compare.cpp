#include "tests/support/trace_compare.h"

#include <algorithm>
#include <set>

#include "sim/core_memory.h"

namespace boottest {

using host::Hex;

std::vector<std::string> SmbiosLines(const std::vector<boot::SmbiosRecord> &table) {
  std::vector<std::string> out;
  for (auto &r : table) {
    std::string s = std::to_string(r.type) + "/" + Hex(r.handle);
    for (auto &str : r.strings) s += " '" + str + "'";
    out.push_back(s);
  }
  return out;
}

namespace {

// A status as a 32-bit module receives it: a 64-bit one's error bit moves to
// bit 31; a 32-bit one stays as it is.
uint64_t Status32(uint64_t status) {
  return status >> 63 ? (status & 0x7FFFFFFF) | 0x80000000u : status & 0xFFFFFFFF;
}

}  // namespace

std::vector<Line> ComparableLines(const sim::Trace &trace, Phase phase,
                                  const std::map<uint64_t, std::pair<std::string, std::string>> &functions) {
  // An address in the cores' memory is the same in both back-ends and named
  // by its region; one on a stack or in a driver is where each back-end put
  // it, and only whether it is null is compared.
  auto shared = [](uint64_t address) {
    sim::Region r;
    return sim::RegionOf(address, r) && r != sim::Region::PeiStack && r != sim::Region::DxeStack &&
           r != sim::Region::DxeImages && r != sim::Region::PeiFront;
  };
  // A host build has no origins: runs of one access from several places are
  // one entry there. The run keeps the origin of its first access.
  std::vector<sim::TraceEntry> folded;
  for (auto &e : trace) {
    if (e.kind == sim::TraceKind::Note && e.note == sim::NoteKind::FlashWriteDropped) continue;
    // What a driver reads of the cores' tables is compared on its own terms
    // (tests/support/table_reads.h): a host build's compiler may read a GUID
    // in one 16-byte load where the image makes two of 8.
    if (e.IsTableRead()) continue;
    if (e.IsAccess() && !folded.empty() && folded.back().IsAccess() && folded.back().SameAccess(e)) {
      folded.back().count += e.count;
      continue;
    }
    folded.push_back(e);
  }
  std::vector<Line> out;
  std::string context;
  auto originOf = [&](const sim::TraceEntry &e) {
    const sim::Origin *o = trace.OriginOf(e);
    return o ? std::optional(*o) : std::nullopt;
  };
  for (auto e : folded) {
    if (e.IsStep()) context = e.name;
    if (e.kind != sim::TraceKind::Call) {
      // A short run is listed access by access, so that a repeated read the
      // image adds (see FirstDifference) stands alone; a wait's long run stays
      // one line with its count.
      uint64_t copies = e.count < 64 ? e.count : 1;
      if (copies > 1) e.count = 1;
      for (uint64_t n = 0; n < copies; n++) out.push_back({e.ToString(), e.origin, originOf(e), context, e.IsRead()});
      continue;
    }
    if (e.name == "Notify" && e.args.size() > 1) {
      auto f = functions.find(e.args[1]);
      if (f != functions.end()) context = f->second.first;
    }
    std::string s = "call " + e.name + "(";
    for (size_t i = 0; i < e.args.size(); i++) {
      std::string arg = !e.ArgIsAddress(i) ? Hex(e.args[i])
                        : shared(e.args[i]) ? sim::RegionName(e.args[i])
                        : e.args[i]         ? "ptr"
                                            : "NULL";
      s += (i ? ", " : "") + arg;
    }
    s += ")";
    if (e.result) s += " -> " + Hex(phase == Phase::Pei ? Status32(*e.result) : *e.result);
    out.push_back({s, e.origin, originOf(e), context, false, true});
  }
  return out;
}

Difference FirstDifference(const std::vector<Line> &host, const std::vector<Line> &image, bool allowRepeatedReads) {
  Difference d;
  // The image's lines the comparison keeps, as indexes into image.
  std::vector<size_t> kept;
  auto seenBefore = [&](size_t j) {
    for (size_t k = 0; k < j; k++)
      if (image[k].text == image[j].text) return true;
    return false;
  };
  size_t i = 0;
  for (size_t j = 0; j < image.size(); j++) {
    if (allowRepeatedReads && !(i < host.size() && host[i].text == image[j].text) && image[j].read &&
        seenBefore(j)) {
      d.repeated++;
      continue;
    }
    kept.push_back(j);
    i++;
  }
  auto hostAt = [&](size_t k) {
    return "'" + host[k].text + "'" + (host[k].context.empty() ? "" : " in " + host[k].context);
  };
  auto imageAt = [&](size_t k) {
    const Line &l = image[kept[k]];
    std::string from = l.from ? l.from->ToString(l.call) : l.origin ? Hex(l.origin) : "host code";
    return "'" + l.text + "' from " + from + (l.context.empty() ? "" : ", in " + l.context);
  };
  size_t n = std::min(host.size(), kept.size());
  for (size_t k = 0; k < n; k++)
    if (host[k].text != image[kept[k]].text) {
      d.text = "entry " + std::to_string(k) + ": host build " + hostAt(k) + "; image " + imageAt(k);
      for (size_t b = k > 3 ? k - 3 : 0; b < k; b++) d.text += "\n  before: " + host[b].text;
      return d;
    }
  if (host.size() != kept.size())
    d.text = "host build has " + std::to_string(host.size()) + " entries, image " + std::to_string(kept.size()) +
             "; next: " + (host.size() > n ? "host build " + hostAt(n) : "image " + imageAt(n));
  return d;
}

}  // namespace boottest
