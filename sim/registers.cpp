#include "sim/registers.h"

#include "board/pci_address.h"
#include "host/hex.h"

namespace sim {

std::string RegisterRef::Describe(unsigned width, uint64_t value) const {
  std::string s = device + " " + layout->name;
  if (byteOffset != 0) s += " +" + std::to_string(byteOffset);
  const unsigned shift = byteOffset * 8;
  const uint64_t covered = (width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1)) << shift;
  const uint64_t placed = value << shift;
  std::string fields;
  for (auto &f : layout->fields) {
    if (f.mask == 0 || (f.mask & ~covered) != 0) continue;
    uint64_t v = (placed & f.mask) >> __builtin_ctzll(f.mask);
    fields += std::string(" ") + f.name + "=" + (v < 10 ? std::to_string(v) : host::Hex(v));
  }
  if (!fields.empty()) s += ":" + fields;
  return s;
}

const RegisterLayout *FindRegister(const std::vector<RegisterLayout> &regs, uint32_t offset) {
  for (auto &r : regs)
    if (offset >= r.offset && offset < r.offset + r.width) return &r;
  return nullptr;
}

std::shared_ptr<const RegisterRef> MakeRegisterRef(std::string device,
                                                   const std::vector<RegisterLayout> &regs,
                                                   uint32_t offset) {
  const RegisterLayout *r = FindRegister(regs, offset);
  if (!r) return nullptr;
  return std::make_shared<const RegisterRef>(RegisterRef{std::move(device), r, offset - r->offset});
}

namespace {

const RegisterLayout kId = {
    PCI_ID_OFFSET, 4, "vendor and device ID", {{"VENDOR", 0xFFFF}, {"DEVICE", 0xFFFF0000}}};
const RegisterLayout kCommand = {PCI_COMMAND_OFFSET,
                                 2,
                                 "command",
                                 {{"IO", PCI_COMMAND_IO_SPACE},
                                  {"MEM", PCI_COMMAND_MEMORY_SPACE},
                                  {"BUS_MASTER", PCI_COMMAND_BUS_MASTER}}};
const RegisterLayout kStatus = {0x06, 2, "status", {}};
const RegisterLayout kClass = {0x08, 4, "revision and class", {{"REVISION", 0xFF}, {"CLASS", 0xFFFFFF00}}};
const RegisterLayout kHeaderType = {0x0C, 4, "header type", {{"TYPE", 0x7F0000}, {"MULTI_FUNCTION", 0x800000}}};

}  // namespace

const std::vector<RegisterLayout> &PciType0Registers() {
  static const std::vector<RegisterLayout> regs = {
      kId, kCommand, kStatus, kClass, kHeaderType, {PCI_BAR0_OFFSET, 4, "BAR0", {}}};
  return regs;
}

const std::vector<RegisterLayout> &PciType1Registers() {
  static const std::vector<RegisterLayout> regs = {
      kId,
      kCommand,
      kStatus,
      kClass,
      kHeaderType,
      {PCI_BAR0_OFFSET, 4, "BAR0", {}},
      {PCI_BRIDGE_BUS_NUMBERS_OFFSET,
       4,
       "bus numbers",
       {{"PRIMARY", 0xFF}, {"SECONDARY", 0xFF00}, {"SUBORDINATE", 0xFF0000}, {"LATENCY", 0xFF000000}}}};
  return regs;
}

}  // namespace sim
