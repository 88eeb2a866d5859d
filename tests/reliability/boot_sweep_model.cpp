// The sweep's model of the drivers' promises for one failed call: which
// records, variables and flags change, which events stay open, what the LAN
// protocol answers. An error status replaced the call; a warning let it run.
// The drivers test some statuses for EFI_SUCCESS exactly, others by their sign.
#include <algorithm>
#include <cstring>

#include "board/setup_config.h"
#include "tests/reliability/boot_sweep.h"

namespace sweep {

namespace {

constexpr uint32_t kFlagsMask = 0xFFC0BF8F;

bool SupportedLan(const std::optional<boot::LanController> &c) {
  return c && (c->deviceId == 0x0D4C || c->deviceId == 0x15F2 || c->deviceId == 0x15F3);
}

}  // namespace

Expected Expect(const SweepBoard &config, const SweepFault &fault, const Site *failed,
                const std::vector<uint8_t> &flagsBefore) {
  const boot::Board &b = config.board;
  Expected x;
  const bool error = EFI_ERROR(fault.status);
  auto any = [&](const char *service, const std::string &what) {
    return failed && failed->service == service && failed->what == what;
  };
  auto err = [&](const char *service, const std::string &what) {
    return any(service, what) && error;
  };

  // What the board gives a clean boot.
  const bool lp = boot::IsLpSeries(b.lpcDeviceId);
  const bool strapReadable = !lp && b.Pad(1).owner == 0 && !b.faults.gpioRegistersAllOnes;
  const unsigned strap = b.Pad(1).input;
  const bool devicePresent = b.rootPort.state == boot::RootPortState::Device;
  const bool setupUsable = b.setup && b.setup->data.size() == SETUP_CONFIG_SIZE;
  const auto &prod = b.producers;

  // Entries.
  x.boardInitDxeStatus = any("GetVariable", "first") && !error ? fault.status : EFI_SUCCESS;
  const bool itemEvent = !err("CreateEvent", "OnSetupItemProtocol");
  const bool itemLoaded = itemEvent && !err("RegisterProtocolNotify", "SETUP_ITEM_PROTOCOL");
  x.setupItemDxeStatus = (any("CreateEvent", "OnSetupItemProtocol") && error) ||
                                 any("RegisterProtocolNotify", "SETUP_ITEM_PROTOCOL")
                             ? fault.status
                             : EFI_SUCCESS;

  // Setup: the first read decides the root-port byte, the second the exchange.
  x.setup = b.setup ? b.setup->data : std::vector<uint8_t>{};
  if (setupUsable && !any("GetVariable", "first") && devicePresent) {
    x.setupWrites++;
    if (!err("SetVariable", "first")) x.setup[SETUP_ROOT_PORT_DEVICE_OPTION] = 0;
  }
  if (setupUsable && !any("GetVariable", "second")) {
    x.setupWrites++;
    auto exchanged = x.setup;
    for (size_t at : {SETUP_SWAP_OPTION_A, SETUP_SWAP_OPTION_B})
      exchanged[at] = exchanged[at] == 1 ? 2 : exchanged[at] == 2 ? 1 : exchanged[at];
    if (!err("SetVariable", "second")) x.setup = exchanged;
  }

  // SMBIOS product names. The producer keeps its records in handle order.
  std::vector<boot::SmbiosRecord> &table = x.smbios;
  table = b.smbios;
  std::sort(table.begin(), table.end(), [](auto &p, auto &q) { return p.handle < q.handle; });
  const bool smbiosEvent = !err("CreateEvent", "UpdateSmbiosProductNames");
  const bool smbiosRuns = !any("CreateEvent", "UpdateSmbiosProductNames") &&
                          !err("RegisterProtocolNotify", "EFI_SMBIOS_PROTOCOL") && prod.smbios;
  const bool namesDone = smbiosRuns && !err("LocateProtocol", "UpdateSmbiosProductNames");
  if (namesDone && strapReadable) {
    for (uint8_t type : {1, 2}) {
      if (err("Smbios.GetNext", "type " + std::to_string(type))) continue;
      for (auto &r : table) {
        if (r.type != type) continue;
        unsigned n = r.fields.size() > 1 ? r.fields[1] : 0;
        if (n >= 1 && n <= r.strings.size() && r.strings[n - 1] == boot::kVariantNames[0] &&
            !err("Smbios.UpdateString", boot::Hex(r.handle, 4)))
          r.strings[n - 1] = boot::kVariantNames[strap != 0];
        break;
      }
    }
  }
  const bool smbiosOpen = smbiosEvent && (!namesDone || err("CloseEvent", "UpdateSmbiosProductNames"));

  // SMBIOS pruning.
  const bool editEvent = !err("CreateEvent", "PruneSmbiosRecords");
  const bool pruneRuns = !any("CreateEvent", "PruneSmbiosRecords") &&
                         !err("RegisterProtocolNotify", "SMBIOS_EDIT_PROTOCOL") && prod.smbiosEdit;
  bool pruneDone = pruneRuns && !strapReadable;
  auto nth = [&](uint8_t type, unsigned instance) -> boot::SmbiosRecord * {
    for (auto &r : table)
      if (r.type == type && --instance == 0) return &r;
    return nullptr;
  };
  auto remove = [&](uint16_t handle) {
    if (err("SmbiosEdit.DeleteRecord", boot::Hex(handle, 4))) return;
    for (auto it = table.begin(); it != table.end(); ++it)
      if (it->handle == handle) {
        table.erase(it);
        return;
      }
  };
  if (pruneRuns && strapReadable && !err("LocateProtocol", "PruneSmbiosRecords")) {
    const uint8_t first = strap ? 1 : 4;
    boot::SmbiosRecord *r = nth(41, first);
    if (r && !err("SmbiosEdit.GetRecordCopy", "1: 41," + std::to_string(first))) {
      uint16_t h = r->handle;
      remove(h);
      if (strap) {
        remove((uint16_t)(h + 2));
        x.poolLeft += err("FreePool", "1");
        boot::SmbiosRecord *port = nth(8, 3);
        // A failed port query keeps the event for a later installation.
        if (port && !err("SmbiosEdit.GetRecordCopy", "2: 8,3")) {
          remove(port->handle);
          x.poolLeft += err("FreePool", "2");
          pruneDone = true;
        }
      } else {
        x.poolLeft += err("FreePool", "1");
        pruneDone = true;
      }
    }
  }
  const bool pruneOpen = editEvent && (!pruneDone || err("CloseEvent", "PruneSmbiosRecords"));

  // Setup items.
  const bool itemsRun = itemLoaded && prod.setupItem;
  const bool itemsDone = itemsRun && !err("LocateProtocol", "OnSetupItemProtocol");
  x.setupItems = itemsDone ? 11 : 0;
  const bool itemOpen = itemEvent && (!itemsDone || err("CloseEvent", "OnSetupItemProtocol"));

  // The LAN MAC protocol, as another driver calls it.
  x.lanProtocolFound = !err("InstallProtocolInterface", "ONBOARD_LAN_MAC_PROTOCOL");
  const bool pcd = prod.pcd && !err("LocateProtocol", "OnboardLanMacGet");
  x.lanStatus = pcd ? EFI_SUCCESS : EFI_NOT_FOUND;
  // Token 484 names the first controller, token 485 the second one's bridge,
  // by the low 16 bits of their values.
  auto list = [&](const std::optional<boot::LanController> &c, const char *token, bool named) {
    std::vector<uint8_t> l(7, 0xEE);
    l[0] = 0;
    if (pcd && named && SupportedLan(c) && !any("Pcd.Get32", token)) {
      l[0] = 1;
      for (int i = 0; i < 6; i++) l[1 + i] = b.faults.lanRegistersAllOnes ? 0xFF : c->mac[i];
    }
    return l;
  };
  x.lanBuffer1 = {0xEE, 0xEE, 0xEE};
  auto first = list(b.lan1, "484", (b.Pcd484() & 0xFFFF) == b.lan1Address);
  x.lanBuffer1.insert(x.lanBuffer1.end(), first.begin(), first.end());
  x.lanList2 = list(b.lan2, "485", (b.Pcd485() & 0xFFFF) == b.lan2Bridge);

  // Ready-to-boot patch.
  const bool rtbEvent = !err("CreateEventEx", "OnReadyToBootPatch");
  x.flags = flagsBefore;
  if (rtbEvent && devicePresent && !x.flags.empty() && config.board.platformFlagsRecord &&
      !any("LocateProtocol", "OnReadyToBootPatch")) {
    uint32_t v;
    std::memcpy(&v, &x.flags[1], 4);
    v &= kFlagsMask;
    std::memcpy(&x.flags[1], &v, 4);
  }
  const bool rtbOpen = rtbEvent && err("CloseEvent", "OnReadyToBootPatch");

  x.openEvents = smbiosOpen + pruneOpen + itemOpen + rtbOpen;
  return x;
}

}  // namespace sweep
