// An Ethernet controller: a PCI function whose 32-bit memory BAR0 maps its
// registers. The MAC address sits in a low/high register pair (receive
// address 0 at 0x5400 on most Intel controllers, 0x40 on the 0x15F2/0x15F3
// family); the high register carries the address-valid bit 31. The registers
// answer only while memory decoding (command bit 1) is on and at the address
// BAR0 currently holds; otherwise a read ends as all ones.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/pci.h"

namespace sim {

class EthernetController : public PciFunction, public MmioDevice {
 public:
  static constexpr uint16_t kIntelVendor = 0x8086;
  static constexpr uint32_t kBarSize = 0x20000;
  static constexpr uint8_t kCommandMemorySpace = 0x02;

  // barBase must be aligned to kBarSize and below 4 GiB.
  EthernetController(Machine &machine, uint16_t deviceId, std::array<uint8_t, 6> mac,
                     uint32_t barBase, uint16_t vendorId = kIntelVendor);

  // Offset of the low MAC register; the high one follows at +4.
  static uint32_t MacLowOffset(uint16_t deviceId);

  void CfgWrite(uint16_t offset, unsigned width, uint32_t value) override;
  uint64_t MmioRead(uint64_t address, unsigned width) override;
  uint64_t MmioPeek(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint64_t value) override;

  uint8_t Command() const { return config[4]; }
  // Type and prefetch bits in BAR0's low nibble (read-only).
  void SetBarFlags(uint8_t flags);

  std::array<uint8_t, 6> mac;
  // The register window answers every read with all ones (a controller held
  // in reset or powered down), while its configuration space still answers.
  bool registersAllOnes = false;
  // Bits 16-31 of the high MAC register: address valid (bit 31) and reserved bits.
  uint16_t highRegisterUpper = 0x8000;
  // The command byte at each register read that reached the controller.
  std::vector<uint8_t> commandAtRegisterReads;
  unsigned readsWithoutDecoding = 0;
  unsigned allOnesReads = 0;  // register reads answered all ones by registersAllOnes
  unsigned registerWrites = 0;

 private:
  uint32_t mappedBase_;
};

}  // namespace sim
