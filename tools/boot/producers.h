// Platform drivers outside the board modules, as the simulated boot installs
// them after the board drivers have started: the SMBIOS producer and its edit
// protocol, the configuration database, the platform flags record and the
// Setup-item protocol. Each interface is a real table of EFIAPI functions;
// every call is traced.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/dxe_core.h"
#include "sim/setup_item_producer.h"
#include "tools/boot/board.h"
#include "uefi/smbios.h"

namespace boot {

class Producers {
 public:
  Producers(sim::DxeCore &core, const Board &board);
  ~Producers();
  Producers(const Producers &) = delete;
  Producers &operator=(const Producers &) = delete;

  // Installs the board's producers in dispatch order.
  void InstallAll();

  // The SMBIOS table as it stands.
  std::vector<SmbiosRecord> SmbiosTable() const;
  std::vector<uint8_t> FlagsRecord() const { return flags_; }
  std::vector<std::pair<std::string, uint64_t>> SetupItems() const;
  // Strings passed to UpdateString, in order.
  const std::vector<std::string> &UpdatedStrings() const { return updated_; }

 private:
  struct Impl;
  static Producers &Self();
  std::vector<uint8_t> *FindRecord(uint16_t handle);
  EFI_STATUS Delete(uint16_t handle);

  sim::DxeCore &core_;
  const Board &board_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> smbios_;
  std::vector<uint8_t> flags_;
  std::vector<std::string> updated_;
  EFI_SMBIOS_PROTOCOL smbiosProtocol_{};
  void *editTable_[12] = {};
  void *pcdTable_[8] = {};
  struct FlagsProtocol {
    UINT8 *Record;
  } flagsProtocol_{};
  sim::SetupItemProducer setupItem_;
  Producers *previous_;
};

// SMBIOS structure bytes back to a record description.
SmbiosRecord ParseSmbiosRecord(const uint8_t *bytes, size_t max);

}  // namespace boot
