// Register descriptions: each device's registers by offset, with their width
// and fields, as the device models behave and as the trace names and decodes
// every access. Field masks come from the module headers where a module uses
// the register, so that the names and the firmware agree.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct RegisterField {
  const char *name;
  uint64_t mask;  // within the register
};

// What a register is for, where reports and counters single it out: a lock
// register's set bits keep other registers, or bits of them, from changing
// (the PCH's GPIO configuration and output locks). The lock audit and the
// timeline's lock counters both take lock registers from this.
enum class RegisterRole { Value, Lock };

struct RegisterLayout {
  uint32_t offset;  // from the start of the device's register block
  unsigned width;   // bytes
  const char *name;
  std::vector<RegisterField> fields;
  RegisterRole role = RegisterRole::Value;
};

// The register an access reached: the device (or part of it) that holds it,
// e.g. "PCI 00:1F.1" or "GPIO group 0x080F pad 1", and its layout.
struct RegisterRef {
  std::string device;
  const RegisterLayout *layout = nullptr;  // static storage
  uint32_t byteOffset = 0;                 // of the access within the register

  // "PCI 00:1F.1 sideband status: BUSY=1 COMPLETION=0 OPCODE=0x13". Fields
  // outside the bytes the access covered are left out.
  std::string Describe(unsigned width, uint64_t value) const;
  bool IsLock() const { return layout && layout->role == RegisterRole::Lock; }
};

// The register of regs that covers offset, or nullptr.
const RegisterLayout *FindRegister(const std::vector<RegisterLayout> &regs, uint32_t offset);
std::shared_ptr<const RegisterRef> MakeRegisterRef(std::string device,
                                                   const std::vector<RegisterLayout> &regs,
                                                   uint32_t offset);

// Configuration headers of PCI functions (type 0) and PCI-to-PCI bridges (type 1).
const std::vector<RegisterLayout> &PciType0Registers();
const std::vector<RegisterLayout> &PciType1Registers();

}  // namespace sim
