// What went wrong on the board that the modules survived, each with its
// evidence: sideband waits that ended with the bridge still busy and the
// messages they belonged to, messages that completed with an error, devices
// that do not answer, the PEI strap pad left unconfigured, a start-up wait
// that ended at its bound, LAN registers reading all ones, and SMBIOS records
// a notification needed and did not find (and why its event stays open).
// Read from what the devices and the producers told of the boot.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "tools/boot/board_watch.h"
#include "tools/boot/report.h"
#include "tools/boot/run.h"

namespace boot {

// The findings of one boot. explained receives the indexes (in
// report.dxe.notifications) of the notifications whose open event a finding
// accounts for.
std::vector<BoardFinding> FindBoardFaults(const BoardWatch &watch, const BootRecord &record,
                                          const BootReport &report, std::set<size_t> &explained);

// 268435455 as "268,435,455".
std::string Grouped(uint64_t n);

}  // namespace boot
