/*
 * Models a network controller's configuration space and its register window. The constructor fills
 * in BAR0 and maps the window; from then on the command byte and BAR0 decide whether a read is
 * answered. MmioRead updates the counters and takes its value from MmioPeek, which changes no
 * state, while register writes are just counted.
 */
#include "sim/ethernet.h"

namespace sim {

namespace {
constexpr uint16_t kBar0 = 0x10;
}  // namespace

EthernetController::EthernetController(Machine &machine, uint16_t deviceId,
                                       std::array<uint8_t, 6> macAddress, uint32_t barBase,
                                       uint16_t vendorId)
    : PciFunction(vendorId, deviceId), mac(macAddress), mappedBase_(barBase) {
  Set(0x08, 4, 0x02000000);  // class: Ethernet controller
  Set(kBar0, 4, barBase & ~(kBarSize - 1));
  machine.MapMmio(barBase, kBarSize, this);
}

uint32_t EthernetController::MacLowOffset(uint16_t deviceId) {
  return deviceId == 0x15F2 || deviceId == 0x15F3 ? 0x40 : 0x5400;
}

void EthernetController::SetBarFlags(uint8_t flags) {
  config[kBar0] = (uint8_t)((config[kBar0] & 0xF0) | (flags & 0x0F));
}

void EthernetController::CfgWrite(uint16_t offset, unsigned width, uint32_t value) {
  // Saved before the base class runs, because the write may cover the low nibble. If it stores all
  // ones, BAR0 reads back as 0xFFFE0000 plus these flags, which tells software the window's size.
  uint32_t flags = Get(kBar0, 1) & 0x0F;
  PciFunction::CfgWrite(offset, width, value);
  // BAR0 decodes a kBarSize window: its low bits read back as the flags.
  uint32_t bar = Get(kBar0, 4);
  Set(kBar0, 4, (bar & ~(kBarSize - 1)) | flags);
}

uint64_t EthernetController::MmioRead(uint64_t address, unsigned width) {
  uint32_t base = Get(kBar0, 4) & ~(kBarSize - 1);
  // The window stays mapped where the constructor put it, so a moved BAR0 leaves it unanswered.
  if (!(Command() & kCommandMemorySpace) || base != mappedBase_) {
    readsWithoutDecoding++;
  } else {
    commandAtRegisterReads.push_back(Command());
    if (registersAllOnes) allOnesReads++;
  }
  return MmioPeek(address, width);
}

uint64_t EthernetController::MmioPeek(uint64_t address, unsigned width) {
  uint32_t base = Get(kBar0, 4) & ~(kBarSize - 1);
  if (!(Command() & kCommandMemorySpace) || base != mappedBase_) return WidthMask(width);
  if (registersAllOnes) return WidthMask(width);
  uint64_t offset = address - base;
  uint32_t low = MacLowOffset((uint16_t)Get(2, 2));
  uint32_t value = 0;
  // For MAC 00:11:22:33:44:55 and the default upper half, the pair reads 0x33221100 and
  // 0x80005544.
  if (offset == low)
    value = mac[0] | mac[1] << 8 | mac[2] << 16 | (uint32_t)mac[3] << 24;
  else if (offset == low + 4)
    value = (uint32_t)highRegisterUpper << 16 | mac[4] | mac[5] << 8;
  return value & WidthMask(width);
}

void EthernetController::MmioWrite(uint64_t, unsigned, uint64_t) { registerWrites++; }

}  // namespace sim
