// Platform drivers outside the board modules, as the simulated boot installs
// them after the board drivers have started: the SMBIOS producer and its edit
// protocol, the configuration database, the platform flags record and the
// Setup-item protocol.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/dxe_core.h"
#include "sim/pcd.h"
#include "sim/platform_flags.h"
#include "sim/setup_item_producer.h"
#include "sim/smbios.h"
#include "sim/board/board.h"

namespace boot {

// Notes that mark each installation in the machine's trace.
inline constexpr const char *kStepInstallSmbios = "DXE: SMBIOS producer installs EFI_SMBIOS_PROTOCOL";
inline constexpr const char *kStepInstallSmbiosEdit = "DXE: platform installs SMBIOS_EDIT_PROTOCOL";
inline constexpr const char *kStepInstallPcd = "DXE: platform installs PCD_PROTOCOL";
inline constexpr const char *kStepInstallPlatformFlags = "DXE: platform installs PLATFORM_FLAGS_PROTOCOL";
inline constexpr const char *kStepInstallSetupItem = "DXE: platform installs SETUP_ITEM_PROTOCOL";

class Producers {
 public:
  Producers(sim::DxeCore &core, const Board &board);

  // Installs the board's producers in dispatch order, each on a new handle,
  // calling beforeStep with each installation's note first.
  void InstallAll(const std::function<void(const char *)> &beforeStep = {});

  // The SMBIOS table as it stands, in the producer's order.
  std::vector<SmbiosRecord> SmbiosTable() const;
  // The records the drivers removed from it, in the order removed.
  std::vector<SmbiosRecord> SmbiosRemoved() const;
  std::optional<std::vector<uint8_t>> FlagsRecord() const;
  std::vector<std::pair<std::string, uint64_t>> SetupItems() const;
  // Calls of members the drivers must not use.
  unsigned UnexpectedCalls() const;

  sim::SmbiosTable &Smbios() { return smbios_; }
  sim::PcdDatabase &Pcd() { return pcd_; }
  sim::PlatformFlags *Flags() { return flags_.get(); }
  sim::SetupItemProducer &SetupItem() { return setupItem_; }

 private:
  sim::DxeCore &core_;
  const Board &board_;
  sim::SmbiosTable smbios_;
  sim::PcdDatabase pcd_;
  std::unique_ptr<sim::PlatformFlags> flags_;
  sim::SetupItemProducer setupItem_;
};

// SMBIOS structure bytes back to a record description.
SmbiosRecord ParseSmbiosRecord(const uint8_t *bytes, size_t max);

}  // namespace boot
