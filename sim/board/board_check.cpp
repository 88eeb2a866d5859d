// A whole board checked for contradictions, and what the host builds cannot
// boot in reasonable time.
#include <fmt/format.h>

#include <map>
#include <set>

#include "sim/board/board.h"

namespace boot {

// Needs both conditions: a stuck bridge without locked pads passes, and so do locked pads on a
// working bridge. Pads that are not listed count as unlocked, so the listed ones suffice. The map
// is ordered, so the error names the lowest locked pad.
void CheckHostBuildLimit(const Board &b) {
  // A stuck bridge turns every lock change into a poll of 268,435,455 status
  // reads: hours for the host build's 32-bit process under qemu-i386.
  bool stuck = b.faults.sideband == SidebandFault::Busy ||
               b.faults.sideband == SidebandFault::BusyAfterStart;
  for (auto &[n, p] : b.pads)
    if (stuck && (p.cfgLock || p.outputLock))
      throw FieldError("device_faults.sideband",
                       "a stuck bridge with pad " + std::to_string(n) +
                           " locked polls 268,435,455 times a message, more than --host-build can run in reasonable "
                           "time; the images boot it (leave out --host-build)",
                       {"gpio_pads." + std::to_string(n)});
}

// Stops at the first contradiction and changes nothing. The order matters in places, because later
// checks build on what earlier ones have established.
void ValidateBoard(const Board &b) {
  if (b.boots < 1 || b.boots > kMaxBoots)
    throw FieldError("boots", fmt::format("{} is out of range (1-{})", b.boots, kMaxBoots));
  // A stopped timer would hold the start-up wait forever.
  if (b.pmTicksPerRead < 1 || b.pmTicksPerRead > kMaxPmTicksPerRead)
    throw FieldError("pm_timer_ticks_per_read",
                     fmt::format("{} is out of range (1-{})", b.pmTicksPerRead, kMaxPmTicksPerRead));
  // Group 0x080F is row 15 of the series' table: 12 pads on H, 10 on LP.
  bool lp = IsLpSeries(b.lpcDeviceId);
  // An ID outside the LP series gets the H limit. Pad 11 therefore passes on H and is refused on
  // LP, whose last pad is 9.
  unsigned padCount = lp ? kStrapGroupPadsLp : kStrapGroupPads;
  for (auto &[n, p] : b.pads)
    if (n >= padCount)
      throw FieldError("gpio_pads." + std::to_string(n),
                       fmt::format("pad {} does not exist on the {} series (group 0x080F has pads 0-{})", n,
                                   lp ? "LP" : "H", padCount - 1),
                       {"pch"});

  std::set<uint16_t> handles;
  for (auto &r : b.smbios) {
    // 0xFFFE asks the producer for a new handle and 0xFFFF is reserved.
    if (r.handle >= 0xFFFE) throw FieldError("smbios", "handle " + Hex(r.handle, 4) + " is reserved");
    // Insertion fails when the handle is already in the set, which catches duplicates in a single
    // pass.
    if (!handles.insert(r.handle).second) throw FieldError("smbios", "two records have handle " + Hex(r.handle, 4));
    // The structure's length is stored in one byte and includes the 4-byte header, so fields can
    // hold at most 251 bytes.
    if (r.fields.size() + 4 > 0xFF) throw FieldError("smbios", "record " + Hex(r.handle, 4) + " is too long");
  }

  // A stored variable always has bytes and attributes: a write of either as 0
  // deletes it, so no store can hold one (board files refuse it when read).
  if (b.setup && b.setup->data.empty()) throw FieldError("setup.size", "a variable holds at least one byte");
  if (b.setup && b.setup->data.size() > 0x10000)
    throw FieldError("setup.size", std::to_string(b.setup->data.size()) + " is out of range (1-65536)");
  if (b.setup && (b.setup->attributes == 0 || b.setup->attributes > 0x7F))
    throw FieldError("setup.attributes", Hex(b.setup->attributes) + (b.setup->attributes
                                                                         ? " is out of range (1-0x7F)"
                                                                         : " would delete the variable"));

  if (b.platformFlags && b.platformFlags->size() < 5)
    throw FieldError("platform_flags",
                     "the record needs at least 5 bytes, got " + std::to_string(b.platformFlags->size()));

  // Functions the board places on bus 0 must not collide.
  struct Placed {
    // The board field that put the function there, or empty for the fixed ones, which no field can
    // move.
    std::string what, field;
  };
  std::map<uint16_t, Placed> bus0 = {{PciAddress16(0, 0x1F, 0), {"the LPC controller 00:1F.0", ""}},
                                     {PciAddress16(0, 0x1F, 1), {"the sideband bridge 00:1F.1", ""}}};
  // An address already taken keeps its first entry, and the error goes to the field placed later,
  // with the earlier one passed along. If the first controller is moved to 00:1C.0, the default
  // bridge's address, the error names lan.second_bridge and adds lan.first_address.
  auto place = [&](uint16_t a, const std::string &what, const std::string &field) {
    auto [it, fresh] = bus0.emplace(a, Placed{what, field});
    if (!fresh)
      throw FieldError(field, what + " and " + it->second.what + " are both at " + FormatPciAddress16(a),
                       it->second.field.empty() ? std::vector<std::string>{} : std::vector{it->second.field});
  };
  // An absent root port leaves 00:1C.6 free for another function.
  if (b.rootPort.state != RootPortState::Absent) place(PciAddress16(0, 0x1C, 6), "the root port 00:1C.6", "root_port");
  if (b.lan1) {
    // Has to come before place, whose map and messages are about bus 0 alone.
    if (b.lan1Address >> 8 != 0) throw FieldError("lan.first_address", "the first controller sits on bus 0");
    place(b.lan1Address, "the first LAN controller", "lan.first_address");
    // The window must start at a multiple of 0x20000: 0xA0400000 passes, 0xA0410000 leaves 0x10000
    // and is refused.
    if (b.lan1->bar0 % kLanBarSize)
      throw FieldError("lan.first.bar0", Hex(b.lan1->bar0) + " is not aligned to the register window's size " +
                                             Hex(kLanBarSize));
  }
  // The bridge is checked and placed even when there is no second controller, unlike the first
  // controller's address.
  if (b.lan2Bridge >> 8 != 0) throw FieldError("lan.second_bridge", "the bridge sits on bus 0");
  place(b.lan2Bridge, "the second LAN controller's bridge", "lan.second_bridge");
  if (b.lan2Bus == 0) throw FieldError("lan.second_bus", "bus 0 cannot lie below a bridge");
  if (b.lan2 && b.lan2->bar0 % kLanBarSize)
    throw FieldError("lan.second.bar0", Hex(b.lan2->bar0) + " is not aligned to the register window's size " +
                                            Hex(kLanBarSize));
  if (b.lan1 && b.lan2) {
    uint32_t a = b.lan1->bar0, c = b.lan2->bar0;
    // Subtracts the smaller base from the larger, as the unsigned difference would otherwise wrap
    // round. Both bases are aligned by now, so only equal ones can fail here.
    if ((a > c ? a - c : c - a) < kLanBarSize)
      throw FieldError("lan.second.bar0",
                       "the two controllers' register windows (BAR0 " + Hex(a) + " and " + Hex(c) + ") overlap",
                       {"lan.first.bar0"});
  }
  // Testing the base alone covers the whole window, because it is aligned: the highest base
  // accepted, 0xDFFE0000, ends exactly at 0xE0000000.
  for (auto [lan, field] : {std::pair{&b.lan1, "lan.first.bar0"}, std::pair{&b.lan2, "lan.second.bar0"}})
    if (*lan && ((*lan)->bar0 < 0x80000000u || (*lan)->bar0 >= 0xE0000000u))
      throw FieldError(field, "BAR0 " + Hex((*lan)->bar0) + " must lie in 0x80000000-0xDFFFFFFF (below the PCI window)");

  if (b.rootPort.state != RootPortState::Absent && b.rootPort.buses) {
    auto [sec, sub] = *b.rootPort.buses;
    // A range of one bus, such as 2,2, passes this test; only bus 0 or a subordinate below the
    // secondary fails.
    if (sec == 0 || sub < sec)
      throw FieldError("root_port.buses", "secondary " + std::to_string(sec) + ", subordinate " +
                                              std::to_string(sub) + " is no valid bus range");
    // With a bridge below the port, the secondary bus holds that bridge and at least one more
    // number must follow: 2,2 is refused and 2,3 passes. An empty port may keep 2,2.
    if (b.rootPort.state != RootPortState::Empty && sub == sec)
      throw FieldError("root_port.buses", "the bridge below the root port needs a bus of its own below it",
                       {"root_port.below"});
    // Both ends belong to the range: with buses 2,4 the second controller may use bus 1 or 5, but
    // not 2, 3 or 4.
    if (b.lan2Bus >= sec && b.lan2Bus <= sub)
      throw FieldError("lan.second_bus", std::to_string(b.lan2Bus) + " lies in the root port's bus range",
                       {"root_port.buses"});
  }
  // Covers the port that starts without bus numbers, for which the range test above has nothing to
  // compare. With numbers given or the port absent, 0x22 and 0x23 are not refused here.
  if (b.rootPort.state != RootPortState::Absent && !b.rootPort.buses &&
      (b.lan2Bus == 0x22 || b.lan2Bus == 0x23))
    throw FieldError("lan.second_bus", std::to_string(b.lan2Bus) +
                                           " collides with the bus numbers 0x22-0x23 that BoardInitDxe assigns "
                                           "below 00:1C.6",
                     {"root_port"});
}

}  // namespace boot
