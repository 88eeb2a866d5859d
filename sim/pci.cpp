#include "sim/pci.h"

#include <cstdio>

namespace sim {

PciFunction::PciFunction(uint16_t vendorId, uint16_t deviceId) {
  Set(0, 2, vendorId);
  Set(2, 2, deviceId);
}

uint32_t PciFunction::Get(uint16_t offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width && offset + i < config.size(); i++)
    v |= (uint32_t)config[offset + i] << (8 * i);
  return v;
}

void PciFunction::Set(uint16_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width && offset + i < config.size(); i++)
    config[offset + i] = (uint8_t)(value >> (8 * i));
}

uint32_t PciFunction::CfgRead(uint16_t offset, unsigned width) { return Get(offset, width); }

const std::vector<RegisterLayout> &PciFunction::Registers() const {
  return isBridge ? PciType1Registers() : PciType0Registers();
}

void PciFunction::CfgWrite(uint16_t offset, unsigned width, uint32_t value) {
  // The vendor and device IDs are read-only.
  for (unsigned i = 0; i < width; i++) {
    uint16_t at = offset + i;
    if (at < 4 || at >= config.size()) continue;
    config[at] = (uint8_t)(value >> (8 * i));
  }
}

PciBridge::PciBridge(uint16_t vendorId, uint16_t deviceId) : PciFunction(vendorId, deviceId) {
  isBridge = true;
  config[0x0E] = 0x01;  // header type 1
}

PciExpressWindow::PciExpressWindow(Machine &machine, uint64_t base)
    : machine_(machine), base_(base) {
  machine.MapMmio(base, kSize, this, Bus::Config);
}

PciFunction *PciExpressWindow::FindBelow(const std::vector<PciFunction::Child> &level,
                                         uint8_t levelBus, uint8_t bus, uint8_t device,
                                         uint8_t function) {
  if (bus == levelBus) {
    for (auto &c : level)
      if (c.device == device && c.function == function) return c.fn;
    return nullptr;
  }
  for (auto &c : level) {
    if (!c.fn->isBridge) continue;
    uint8_t sec = c.fn->SecondaryBus(), sub = c.fn->SubordinateBus();
    // An unnumbered bridge (secondary 0) forwards nothing.
    if (sec == 0 || sec <= levelBus) continue;
    if (bus >= sec && bus <= sub) return FindBelow(c.fn->children, sec, bus, device, function);
  }
  return nullptr;
}

PciFunction *PciExpressWindow::Find(uint8_t bus, uint8_t device, uint8_t function) {
  return FindBelow(root_, 0, bus, device, function);
}

uint64_t PciExpressWindow::MmioRead(uint64_t address, unsigned width) {
  uint64_t off = address - base_;
  PciFunction *fn = Find((off >> 20) & 0xFF, (off >> 15) & 0x1F, (off >> 12) & 7);
  if (!fn) return WidthMask(width);
  return fn->CfgRead(off & 0xFFF, width);
}

uint64_t PciExpressWindow::MmioPeek(uint64_t address, unsigned width) {
  uint64_t off = address - base_;
  PciFunction *fn = Find((off >> 20) & 0xFF, (off >> 15) & 0x1F, (off >> 12) & 7);
  if (!fn) return WidthMask(width);
  return fn->CfgPeek(off & 0xFFF, width);
}

void PciExpressWindow::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  uint64_t off = address - base_;
  PciFunction *fn = Find((off >> 20) & 0xFF, (off >> 15) & 0x1F, (off >> 12) & 7);
  if (fn) fn->CfgWrite(off & 0xFFF, width, (uint32_t)value);
}

std::shared_ptr<const RegisterRef> PciExpressWindow::Describe(uint64_t address) {
  uint64_t off = address - base_;
  unsigned bus = (off >> 20) & 0xFF, device = (off >> 15) & 0x1F, function = (off >> 12) & 7;
  PciFunction *fn = Find(bus, device, function);
  if (!fn) return nullptr;
  char name[24];
  std::snprintf(name, sizeof name, "PCI %02X:%02X.%X", bus, device, function);
  return MakeRegisterRef(name, fn->Registers(), off & 0xFFF);
}

}  // namespace sim
