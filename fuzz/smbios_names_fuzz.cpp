// BoardInitDxe's product-name update over any SMBIOS record set the producer
// can publish: records of any type and handle, formatted areas of any length
// and content (the string number at byte 5 included), string sets of any size
// with near misses of the model string, the strap readable or not, GetNext and
// UpdateString failing. Only the product string of the first type 1 and the
// first type 2 record may change, and only from exactly "RQ40MT-7H" to the
// strap's model; the search never reads past a record's string set (each
// record lives in memory of exactly its size); the event is closed.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "board/guids.h"
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "fuzz/hob_input.h"
#include "gpio/pch_series.h"
#include "sim/dxe_core.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "sim/smbios.h"
#include "tests/support/module_state.h"
#include "tests/support/invariants.h"
#include "uefi/smbios.h"

namespace {

constexpr char kDefaultModel[] = "RQ40MT-7H";
constexpr char kStrap1Model[] = "RQ40LV-2";
constexpr uint32_t kStrapGroup = 0x080F, kStrapPad = 1;

std::string FuzzString(FuzzInput &in) {
  static const char *const kNear[] = {kDefaultModel, "RQ40MT-7", "RQ40MT-7HX", "rq40mt-7h",
                                      kStrap1Model,  "RQ40MT-7h", "XRQ40MT-7H"};
  uint8_t pick = in.Byte();
  if (pick < 0xC0) return kNear[pick % 7];
  std::string s;
  for (unsigned n = 1 + pick % 24; n > 0 && !in.empty(); n--) s.push_back((char)(in.Byte() | 1));
  return s.empty() ? std::string("x") : s;
}

struct Record {
  uint8_t type;
  std::vector<uint8_t> formatted;  // after the 4-byte header
  std::vector<std::string> strings;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();

  sim::Machine machine;
  machine.tracing = false;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  sim::Pch &pch = machine.Add<sim::Pch>(machine, pci, flags & 8 ? sim::PchPart::LP : sim::PchPart::H);
  sim::VariableStore variables;
  sim::DxeCore core{machine, variables};
  core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
  sim::SmbiosTable table{machine, core};
  ForgetBoardInitDxeState();

  const unsigned strap = flags & 1;
  const bool ownedElsewhere = flags & 2;
  pch.SetPinLevel(kStrapGroup, kStrapPad, strap);
  if (ownedElsewhere && !(flags & 8)) pch.SetOwner(kStrapGroup, kStrapPad, 1 + (flags >> 6) % 3);
  const bool strapReadable = !(flags & 8) && !ownedElsewhere;
  // One failing call of the producer: an error replaces it, a warning lets it run.
  static const EFI_STATUS kStatuses[] = {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,
                                         EFI_WARN_STALE_DATA};
  const char *failing = nullptr;
  unsigned failingCall = 0;
  EFI_STATUS failingStatus = 0;
  if (flags & 4) {
    uint8_t f = in.Byte();
    failing = f & 1 ? "Smbios.UpdateString" : "Smbios.GetNext";
    failingCall = 1 + (f >> 1 & 1);
    failingStatus = kStatuses[f >> 2 & 3];
  }

  std::map<uint16_t, Record> records;
  for (unsigned n = in.Byte() % 12; n > 0 && !in.empty(); n--) {
    uint8_t pick = in.Byte();
    uint16_t handle = (uint16_t)(in.Word() % 0xFF00);
    Record r{(uint8_t)(pick < 0x60 ? 1 : pick < 0xC0 ? 2 : pick), {}, {}};
    for (unsigned k = in.Byte() % 28; k > 0; k--) r.formatted.push_back(in.Byte());
    // The string number usually names one of the strings, sometimes none.
    unsigned strings = in.Byte() % 7;
    if (r.formatted.size() > 1 && (pick & 1)) r.formatted[1] = (uint8_t)(r.formatted[1] % 9);
    for (unsigned k = 0; k < strings; k++) r.strings.push_back(FuzzString(in));
    if (records.count(handle)) continue;
    if (table.AddRecord(r.type, handle, r.formatted, r.strings) != handle) continue;
    records[handle] = r;
  }
  // The first record of each type in handle order is the one looked at; a call
  // that fails with an error leaves its record as it was.
  auto fails = [&](const char *service, unsigned call) {
    return failing && std::string(failing) == service && failingCall == call &&
           EFI_ERROR(failingStatus);
  };
  std::map<uint16_t, Record> expected = records;
  unsigned updates = 0;
  for (uint8_t type = 1; strapReadable && type <= 2; type++) {
    if (fails("Smbios.GetNext", type)) continue;
    for (auto &[handle, r] : expected) {
      if (r.type != type) continue;
      unsigned n = r.formatted.size() > 1 ? r.formatted[1] : 0;
      if (n >= 1 && n <= r.strings.size() && r.strings[n - 1] == kDefaultModel &&
          !fails("Smbios.UpdateString", ++updates))
        r.strings[n - 1] = strap ? kStrap1Model : kDefaultModel;
      break;
    }
  }

  inv::GpioLocks locks(pch);
  FUZZ_CHECK(core.StartImage("BoardInitDxe", BoardInitDxeEntry) == EFI_SUCCESS, "entry failed");
  if (failing) machine.faults.Arm(failing, failingCall, failingStatus);
  core.Install(gEfiSmbiosProtocolGuid, table.Protocol());

  std::vector<uint16_t> handles = table.Handles();
  FUZZ_CHECK(handles.size() == records.size(), "%zu records, expected %zu", handles.size(),
             records.size());
  for (uint16_t h : handles) {
    const Record &want = expected[h];
    const uint8_t *got = table.Record(h);
    FUZZ_CHECK(got[0] == want.type && got[1] == 4 + want.formatted.size(), "record %04x header", h);
    FUZZ_CHECK(std::equal(want.formatted.begin(), want.formatted.end(), got + 4),
               "record %04x: formatted area changed", h);
    FUZZ_CHECK(table.Strings(h) == want.strings, "record %04x (type %u): strings other than expected",
               h, want.type);
  }
  // The update ran to its end: the SMBIOS event is closed, the other two stay open.
  FUZZ_CHECK(core.OpenEvents() == 2, "%zu events open", core.OpenEvents());
  FUZZ_INVARIANT(inv::DxeCoreHealth(core, 0));
  FUZZ_INVARIANT(locks.Check());
  FUZZ_CHECK(core.unexpectedCalls == 0 && table.unexpectedEditCalls == 0, "unexpected call");
  FUZZ_CHECK(machine.unmappedAccesses == 0, "stray access");
  return 0;
}
