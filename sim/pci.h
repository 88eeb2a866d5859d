// PCI Express configuration window (ECAM) with functions on bus 0 and behind
// PCI-to-PCI bridges. A bridge's secondary and subordinate bus numbers decide
// which bus number reaches the functions below it; a function that no bus
// number reaches, or that does not exist, reads as all ones.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/machine.h"

namespace sim {

class PciFunction {
 public:
  PciFunction(uint16_t vendorId, uint16_t deviceId);
  virtual ~PciFunction() = default;

  // Config-space accesses at offset (0-0xFFF); width 1, 2 or 4.
  virtual uint32_t CfgRead(uint16_t offset, unsigned width);
  virtual void CfgWrite(uint16_t offset, unsigned width, uint32_t value);
  // What CfgRead would return, with no effect: plain storage here; a function
  // whose reads do more (count, run a busy spell down) says so in its own.
  virtual uint32_t CfgPeek(uint16_t offset, unsigned width) { return Get(offset, width); }

  // The function's configuration registers, for the trace.
  virtual const std::vector<RegisterLayout> &Registers() const;

  uint32_t Get(uint16_t offset, unsigned width) const;
  void Set(uint16_t offset, unsigned width, uint32_t value);

  // Functions on this bridge's secondary bus (only for bridges).
  struct Child {
    uint8_t device, function;
    PciFunction *fn;
  };
  std::vector<Child> children;
  bool isBridge = false;

  uint8_t SecondaryBus() const { return config[0x19]; }
  uint8_t SubordinateBus() const { return config[0x1A]; }

  std::array<uint8_t, 4096> config{};
};

// A PCI-to-PCI bridge (type 1 header): bus-number register at 0x18.
class PciBridge : public PciFunction {
 public:
  PciBridge(uint16_t vendorId, uint16_t deviceId);
};

class PciExpressWindow : public MmioDevice {
 public:
  static constexpr uint64_t kDefaultBase = 0xE0000000;
  static constexpr uint64_t kSize = 0x10000000;

  explicit PciExpressWindow(Machine &machine, uint64_t base = kDefaultBase);

  // Place a function (owned by the machine) on bus 0 or below a bridge.
  template <class T, class... Args>
  T &Attach(uint8_t device, uint8_t function, Args &&...args) {
    T &fn = machine_.Add<T>(std::forward<Args>(args)...);
    root_.push_back({device, function, &fn});
    return fn;
  }
  template <class T, class... Args>
  T &AttachBelow(PciFunction &bridge, uint8_t device, uint8_t function, Args &&...args) {
    T &fn = machine_.Add<T>(std::forward<Args>(args)...);
    bridge.children.push_back({device, function, &fn});
    return fn;
  }

  // The function that bus/device/function reaches now, or nullptr.
  PciFunction *Find(uint8_t bus, uint8_t device, uint8_t function);

  uint64_t MmioRead(uint64_t address, unsigned width) override;
  uint64_t MmioPeek(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint64_t value) override;
  std::shared_ptr<const RegisterRef> Describe(uint64_t address) override;

  uint64_t base() const { return base_; }

 private:
  PciFunction *FindBelow(const std::vector<PciFunction::Child> &level, uint8_t levelBus,
                         uint8_t bus, uint8_t device, uint8_t function);
  Machine &machine_;
  uint64_t base_;
  std::vector<PciFunction::Child> root_;
};

}  // namespace sim
