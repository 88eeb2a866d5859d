// What an armed status does to a call, by the rule of its service: the
// status the caller gets, whether the call did its work, and the result the
// trace records for it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "sim/dxe_core.h"
#include "sim/machine.h"
#include "sim/pcd.h"
#include "sim/pei_core.h"
#include "sim/setup_item_producer.h"
#include "sim/smbios.h"
#include "sim/variable_store.h"

namespace {

constexpr EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Board {
  sim::Machine machine;
  sim::VariableStore variables;
  sim::PeiCore pei{machine, &variables};
  sim::DxeCore dxe{machine, variables};
  sim::SmbiosTable smbios{machine, dxe};
  sim::PcdDatabase pcd{machine};
  sim::SetupItemProducer items{machine};
  uint16_t record = 0;

  Board() {
    variables.Set(u"Demo", kVendor, 3, {0x5A});
    pcd.tokens[7] = 0x1234;
    record = smbios.AddRecord(1, 0xFFFE, {0, 0, 0, 0}, {"x"});
  }
};

// What the call did: the status its caller got, and whether it did its work.
struct Outcome {
  uint64_t status;
  bool worked;
};

struct Case {
  const char *what;
  const char *service;
  uint64_t armed;
  std::function<Outcome(Board &)> call;
  uint64_t status;
  bool worked;
};

Outcome CloseEvent(Board &b) {
  EFI_BOOT_SERVICES *bs = b.dxe.SystemTable()->BootServices;
  EFI_EVENT event = nullptr;
  // Made before the armed call: the fault counts CloseEvent's calls only.
  bs->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &event);
  uint64_t st = bs->CloseEvent(event);
  return {st, b.dxe.OpenEvents() == 0};
}

Outcome LocateVariablePpi(Board &b) {
  VOID *ppi = nullptr;
  uint64_t st = (*b.pei.Services())->LocatePpi(b.pei.Services(), &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &ppi);
  return {st, ppi != nullptr};
}

Outcome PeiGetVariable(Board &b, bool throughTheCoresPpi) {
  auto *ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(b.pei.FindPpi(gEfiPeiReadOnlyVariable2PpiGuid));
  EFI_PEI_READ_ONLY_VARIABLE2_PPI other = *ppi;
  UINT8 data = 0;
  UINTN size = 1;
  uint64_t st = ppi->GetVariable(throughTheCoresPpi ? ppi : &other, u"Demo", &kVendor, nullptr, &size, &data);
  return {st, data == 0x5A};
}

Outcome SmbiosRemove(Board &b, bool known) {
  uint16_t handle = known ? b.record : 0x1234;
  uint64_t st = b.smbios.Protocol()->Remove(b.smbios.Protocol(), handle);
  return {st, b.smbios.Handles().empty()};
}

const Case kCases[] = {
    // AfterTheCall: a warning lets the call work and replaces its status.
    {"DXE CloseEvent, warning", "CloseEvent", EFI_WARN_STALE_DATA, CloseEvent, EFI_WARN_STALE_DATA, true},
    {"DXE CloseEvent, error", "CloseEvent", EFI_DEVICE_ERROR, CloseEvent, EFI_DEVICE_ERROR, false},
    {"ProcessItem, error: the call is still recorded", "ProcessItem", EFI_DEVICE_ERROR,
     [](Board &b) -> Outcome {
       uint64_t st = b.items.Interface()->ProcessItem(const_cast<CHAR8 *>("Setup"), 1);
       return {st, b.items.calls.size() == 1};
     },
     EFI_DEVICE_ERROR, true},
    // InsteadOfTheCall: a warning replaces the call as an error does.
    {"PEI LocatePpi, warning", "LocatePpi", EFI_WARN_STALE_DATA, LocateVariablePpi, EFI_WARN_STALE_DATA, false},
    {"PEI LocatePpi, error", "LocatePpi", EFI_NOT_FOUND, LocateVariablePpi, EFI_NOT_FOUND, false},
    {"PCD Get32, armed value", "Pcd.Get32", 0xDEAD,
     [](Board &b) -> Outcome {
       uint64_t v = b.pcd.Protocol()->Get32(7);
       return {v, v == 0x1234};
     },
     0xDEAD, false},
    // WhenDone: a warning replaces the status of a call that did its work only.
    {"PEI GetVariable, warning", "GetVariable", EFI_WARN_STALE_DATA,
     [](Board &b) { return PeiGetVariable(b, true); }, EFI_WARN_STALE_DATA, true},
    {"PEI GetVariable through another PPI, warning", "GetVariable", EFI_WARN_STALE_DATA,
     [](Board &b) { return PeiGetVariable(b, false); }, EFI_INVALID_PARAMETER, false},
    {"PEI GetVariable, error", "GetVariable", EFI_DEVICE_ERROR,
     [](Board &b) { return PeiGetVariable(b, true); }, EFI_DEVICE_ERROR, false},
    {"SMBIOS Remove, warning", "Smbios.Remove", EFI_WARN_STALE_DATA,
     [](Board &b) { return SmbiosRemove(b, true); }, EFI_WARN_STALE_DATA, true},
    {"SMBIOS Remove of an unknown handle, warning", "Smbios.Remove", EFI_WARN_STALE_DATA,
     [](Board &b) { return SmbiosRemove(b, false); }, EFI_INVALID_PARAMETER, false},
};

TEST(ServiceRules, AnArmedStatusActsByItsServicesRule) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.machine.faults.Arm(c.service, 1, c.armed);
    Outcome o = c.call(b);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.worked, c.worked);
    EXPECT_EQ(b.machine.faults.Calls(c.service), 1u);
    // The trace's last call of the service records what its caller got.
    const sim::TraceEntry *last = nullptr;
    for (auto &e : b.machine.trace)
      if (e.kind == sim::TraceKind::Call && e.name == c.service) last = &e;
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(last->result.has_value());
    EXPECT_EQ(*last->result, o.status);
  }
}

}  // namespace
