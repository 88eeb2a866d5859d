#include "sim/machine.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {
Machine *gCurrent = nullptr;

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)v);
  return buf;
}
}  // namespace

std::string TraceEntry::ToString() const {
  switch (kind) {
    case TraceKind::IoRead:
      return "io  read" + std::to_string(width * 8) + "  port " + Hex(address) + " -> " + Hex(value);
    case TraceKind::IoWrite:
      return "io  write" + std::to_string(width * 8) + " port " + Hex(address) + " <- " + Hex(value);
    case TraceKind::MmioRead:
      return "mem read" + std::to_string(width * 8) + "  " + Hex(address) + " -> " + Hex(value);
    case TraceKind::MmioWrite:
      return "mem write" + std::to_string(width * 8) + " " + Hex(address) + " <- " + Hex(value);
    case TraceKind::Call: {
      std::string s = "call " + name + "(";
      for (size_t i = 0; i < args.size(); i++) s += (i ? ", " : "") + Hex(args[i]);
      return s + ")";
    }
    case TraceKind::Note:
      return "note " + name;
  }
  return {};
}

void FaultInjector::Arm(const std::string &service, unsigned nth, uint64_t status) {
  rules_.emplace(service, Rule{nth, status});
}

void FaultInjector::ArmAlways(const std::string &service, uint64_t status) {
  rules_.emplace(service, Rule{0, status});
}

void FaultInjector::Clear() {
  rules_.clear();
  calls_.clear();
}

std::optional<uint64_t> FaultInjector::Check(const std::string &service) {
  unsigned n = ++calls_[service];
  auto range = rules_.equal_range(service);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.nth == 0 || it->second.nth == n) return it->second.status;
  return std::nullopt;
}

unsigned FaultInjector::Calls(const std::string &service) const {
  auto it = calls_.find(service);
  return it == calls_.end() ? 0 : it->second;
}

Machine::Machine() : previous_(gCurrent) { gCurrent = this; }

Machine::~Machine() {
  if (gCurrent == this) gCurrent = previous_;
}

Machine &Machine::Current() {
  if (!gCurrent) throw std::logic_error("no simulated machine");
  return *gCurrent;
}

bool Machine::HasCurrent() { return gCurrent != nullptr; }

void Machine::MapIo(uint16_t first, uint16_t last, IoDevice *device) {
  io_.push_back({first, last, device});
}

void Machine::MapMmio(uint64_t base, uint64_t size, MmioDevice *device) {
  mmio_.push_back({base, size, device});
}

uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  uint32_t value = (uint32_t)WidthMask(width);
  bool mapped = false;
  for (auto &r : io_)
    if (port >= r.first && port <= r.last) {
      value = r.device->IoRead(port, width) & (uint32_t)WidthMask(width);
      mapped = true;
      break;
    }
  if (!mapped) unmappedAccesses++;
  if (tracing) trace.push_back({TraceKind::IoRead, port, width, value, {}, {}, traceOrigin});
  return value;
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  value &= (uint32_t)WidthMask(width);
  if (tracing) trace.push_back({TraceKind::IoWrite, port, width, value, {}, {}, traceOrigin});
  for (auto &r : io_)
    if (port >= r.first && port <= r.last) {
      r.device->IoWrite(port, width, value);
      return;
    }
  unmappedAccesses++;
}

uint64_t Machine::MmioRead(uint64_t address, unsigned width) {
  uint64_t value = WidthMask(width);
  bool mapped = false;
  for (auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) {
      value = r.device->MmioRead(address, width) & WidthMask(width);
      mapped = true;
      break;
    }
  if (!mapped) unmappedAccesses++;
  if (tracing) trace.push_back({TraceKind::MmioRead, address, width, value, {}, {}, traceOrigin});
  return value;
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  value &= WidthMask(width);
  if (tracing) trace.push_back({TraceKind::MmioWrite, address, width, value, {}, {}, traceOrigin});
  for (auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) {
      r.device->MmioWrite(address, width, value);
      return;
    }
  unmappedAccesses++;
}

std::vector<Machine::MmioWindow> Machine::MmioWindows() const {
  std::vector<MmioWindow> out;
  for (auto &r : mmio_) out.push_back({r.base, r.size});
  return out;
}

void Machine::TraceCall(const std::string &name, std::vector<uint64_t> args) {
  if (tracing) trace.push_back({TraceKind::Call, 0, 0, 0, name, std::move(args), traceOrigin});
}

void Machine::Note(const std::string &text) {
  if (tracing) trace.push_back({TraceKind::Note, 0, 0, 0, text, {}});
}

std::vector<TraceEntry> Machine::Accesses() const {
  std::vector<TraceEntry> out;
  for (auto &e : trace)
    if (e.kind != TraceKind::Call && e.kind != TraceKind::Note) out.push_back(e);
  return out;
}

size_t Machine::CountCalls(const std::string &name) const {
  size_t n = 0;
  for (auto &e : trace)
    if (e.kind == TraceKind::Call && e.name == name) n++;
  return n;
}

}  // namespace sim
