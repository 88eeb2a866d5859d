#include "tests/gpio/gpio_board.h"

#include <ostream>

void PrintTo(const Access &a, std::ostream *os) {
  *os << sim::TraceEntry{a.kind, a.address, a.width, a.value, {}, {}}.ToString();
}

std::vector<Access> PchBoard::Accesses() const {
  std::vector<Access> out;
  // One by one: these cases make a handful of accesses and check their order.
  for (auto &e : machine.Accesses())
    for (uint64_t n = 0; n < e.count; n++) out.push_back({e.kind, e.address, e.width, e.value});
  return out;
}

std::vector<Access> PchBoard::GpioAccesses() const {
  std::vector<Access> out;
  for (auto &a : Accesses())
    if (a.address >= sim::Pch::PRIVATE_CFG_BASE &&
        a.address < sim::Pch::PRIVATE_CFG_BASE + sim::Pch::kPrivateCfgSize)
      out.push_back(a);
  return out;
}
