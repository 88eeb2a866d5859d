#include "tests/emu/boot_support.h"

#include <algorithm>
#include <map>
#include <set>


namespace emutest {

using text::Hex;

std::vector<std::string> SmbiosLines(const std::vector<boot::SmbiosRecord> &table) {
  std::vector<std::string> out;
  for (auto &r : table) {
    std::string s = std::to_string(r.type) + "/" + Hex(r.handle);
    for (auto &str : r.strings) s += " '" + str + "'";
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> Comparable(const std::vector<sim::TraceEntry> &trace, Phase phase) {
  // PEI pointers are 32-bit in both back-ends, so the PEI services' pointer
  // arguments are named; in DXE every pointer is a 64-bit host address.
  static const std::map<std::string, std::set<size_t>> kPeiPointers = {
      {"InstallPpi", {0, 1}}, {"LocatePpi", {0, 3}},   {"GetHobList", {0}},
      {"CreateHob", {0}},     {"AllocatePool", {0}}, {"GetVariable", {0, 2}}};
  std::vector<std::string> out;
  // A host build has no origins: runs of one access from several places are one entry there.
  sim::Trace kept;
  for (auto &e : trace)
    if (!(e.kind == sim::TraceKind::Note && e.name.rfind("flash: ", 0) == 0)) kept.push_back(e);
  for (auto e : kept.FoldedAcrossOrigins()) {
    if (e.kind != sim::TraceKind::Call) {
      // A short run is listed access by access, so that a repeated read the
      // image adds (see FirstDifferenceAllowingRepeatedReads) stands alone;
      // a wait's long run stays one line with its count.
      uint64_t copies = e.count < 64 ? e.count : 1;
      if (copies > 1) e.count = 1;
      for (uint64_t n = 0; n < copies; n++) out.push_back(e.ToString());
      continue;
    }
    std::string s = "call " + e.name + "(";
    for (size_t i = 0; i < e.args.size(); i++) {
      bool pointer = phase == Phase::Dxe ? e.args[i] > 0xFFFFFFFFull
                                         : kPeiPointers.count(e.name) && kPeiPointers.at(e.name).count(i);
      s += (i ? ", " : "") + (pointer ? std::string(e.args[i] ? "ptr" : "NULL") : Hex(e.args[i]));
    }
    out.push_back(s + ")");
  }
  return out;
}

std::string FirstDifference(const std::vector<std::string> &host, const std::vector<std::string> &image) {
  size_t n = std::min(host.size(), image.size());
  for (size_t i = 0; i < n; i++)
    if (host[i] != image[i]) {
      std::string s = "entry " + std::to_string(i) + ": host build '" + host[i] + "', image '" + image[i] + "'";
      for (size_t k = i > 3 ? i - 3 : 0; k < i; k++) s += "\n  before: " + host[k];
      return s;
    }
  if (host.size() != image.size())
    return "host build has " + std::to_string(host.size()) + " entries, image " + std::to_string(image.size()) +
           "; next: " + (host.size() > n ? host[n] : image[n]);
  return "";
}

std::string FirstDifferenceAllowingRepeatedReads(const std::vector<std::string> &host,
                                                 const std::vector<std::string> &image, unsigned &repeated) {
  repeated = 0;
  std::vector<std::string> kept;
  size_t i = 0;
  auto repeatedRead = [&](size_t j) {
    bool read = image[j].rfind("io  read", 0) == 0 || image[j].rfind("mem read", 0) == 0;
    return read && std::find(image.begin(), image.begin() + (long)j, image[j]) != image.begin() + (long)j;
  };
  for (size_t j = 0; j < image.size(); j++) {
    if (i < host.size() && host[i] == image[j]) {
      kept.push_back(image[j]);
      i++;
    } else if (repeatedRead(j)) {
      repeated++;
    } else {
      kept.push_back(image[j]);
      i++;
    }
  }
  return FirstDifference(host, kept);
}

}  // namespace emutest
