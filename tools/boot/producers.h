// Platform drivers outside the board modules, as the simulated boot installs
// them after the board drivers have started: the SMBIOS producer and its edit
// protocol, the configuration database, the platform flags record and the
// Setup-item protocol.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/dxe_core.h"
#include "sim/pcd.h"
#include "sim/platform_flags.h"
#include "sim/setup_item_producer.h"
#include "sim/smbios.h"
#include "tools/boot/board.h"

namespace boot {

class Producers {
 public:
  Producers(sim::DxeCore &core, const Board &board);

  // Installs the board's producers in dispatch order, each on a new handle.
  void InstallAll();

  // The SMBIOS table as it stands, in the producer's order.
  std::vector<SmbiosRecord> SmbiosTable() const;
  std::optional<std::vector<uint8_t>> FlagsRecord() const;
  std::vector<std::pair<std::string, uint64_t>> SetupItems() const;
  // Calls of members the drivers must not use.
  unsigned UnexpectedCalls() const;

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
