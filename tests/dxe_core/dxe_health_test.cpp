// The DXE phase's health findings: what each count and expectation gives, and
// a core's own counts read into it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/dxe_health.h"
#include "sim/machine.h"
#include "sim/variable_store.h"

namespace {

using Findings = std::vector<std::string>;

TEST(DxeHealth, EachThingWrongIsOneFindingAndOnlyWhatIsExpectedIsJudged) {
  const sim::DxeHealth healthy;
  auto with = [](auto change) {
    sim::DxeHealth h;
    change(h);
    return h;
  };
  struct Case {
    const char *what;
    sim::DxeHealth health;
    sim::DxeExpected expected;
    Findings findings;
  } cases[] = {
      {"healthy", healthy, {}, {}},
      {"bad frees", with([](auto &h) { h.badFrees = 2; }), {}, {"2 frees of memory the pool never handed out"}},
      {"callbacks and unexpected calls, in that order",
       with([](auto &h) {
         h.unexpectedCalls = 1;
         h.callbacksIntoUnloadedImages = 3;
       }),
       {},
       {"3 notifications pointed into an unloaded driver",
        "1 calls of services or members the drivers must not use"}},
      {"a line per LAN controller read without decoding", with([](auto &h) { h.lanReadsWithoutDecoding = 2; }), {},
       {"a LAN controller's registers were read while its memory decoding was off",
        "a LAN controller's registers were read while its memory decoding was off"}},
      {"unmapped accesses", with([](auto &h) { h.unmappedAccesses = 5; }), {},
       {"DXE: 5 accesses to addresses no device answers"}},
      {"pool left, none expected", with([](auto &h) { h.outstandingPool = 1; }), {},
       {"1 pool allocations never freed"}},
      {"pool left as expected", with([](auto &h) { h.outstandingPool = 2; }), {.pool = 2}, {}},
      {"less pool left than expected", with([](auto &h) { h.outstandingPool = 1; }), {.pool = 2},
       {"1 pool allocations left, expected 2"}},
      {"pool not judged", with([](auto &h) { h.outstandingPool = 4; }), {.pool = std::nullopt}, {}},
      {"events not judged unless expected", with([](auto &h) { h.openEvents = 3; }), {}, {}},
      {"events other than expected", with([](auto &h) { h.openEvents = 3; }), {.openEvents = 2},
       {"3 events open, expected 2"}},
      {"interrupts left disabled", with([](auto &h) { h.interruptsEnabled = false; }), {.interruptsEnabled = true},
       {"interrupts left disabled after the DXE drivers started"}},
      {"interrupts left enabled", healthy, {.interruptsEnabled = false},
       {"interrupts left enabled after the DXE drivers started"}},
      {"interrupts not judged", with([](auto &h) { h.interruptsEnabled = false; }), {}, {}},
      {"a start changing the interrupt flag", with([](auto &h) { h.startsChangingInterrupts = 1; }),
       {.startsKeepInterrupts = true}, {"1 driver starts changed the interrupt flag"}},
      {"starts not judged", with([](auto &h) { h.startsChangingInterrupts = 1; }), {}, {}},
      {"tables written, a field changed",
       with([](auto &h) {
         h.tableWrites = 2;
         h.damagedTables = {"the system table's BootServices (system-table+0x60)"};
       }),
       {},
       {"2 writes of module code into the core's tables",
        "module code changed the system table's BootServices (system-table+0x60)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sim::DxeHealthFindings(c.health, c.expected), c.findings);
  }
}

TEST(DxeHealth, ReadsTheCoresCounts) {
  sim::Machine machine;
  sim::VariableStore variables;
  sim::DxeCore core(machine, variables);
  EFI_BOOT_SERVICES *bs = core.SystemTable()->BootServices;
  VOID *kept = nullptr, *freed = nullptr;
  bs->AllocatePool(4, 8, &kept);
  bs->AllocatePool(4, 8, &freed);
  bs->FreePool(freed);
  bs->FreePool(freed);
  EFI_EVENT event = nullptr;
  bs->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &event);
  reinterpret_cast<EFI_UNUSED_SERVICE>(bs->SetTimer)();
  sim::DxeHealth h = sim::DxeHealth::Of(core);
  EXPECT_EQ(h.badFrees, 1u);
  EXPECT_EQ(h.outstandingPool, 1u);
  EXPECT_EQ(h.openEvents, 1u);
  EXPECT_EQ(h.unexpectedCalls, 1u);
  EXPECT_EQ(sim::DxeHealthFindings(h, {.pool = 1, .openEvents = 1}),
            (Findings{"1 calls of services or members the drivers must not use",
                      "1 frees of memory the pool never handed out"}));
}

// A host build's module code that clears the system table it is handed, as a
// faulty driver would: the write is seen while it runs, the core finds the
// field changed, and the core's own services still answer.
EFI_STATUS EFIAPI ClearsItsSystemTable(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  st->BootServices = nullptr;
  return EFI_SUCCESS;
}

TEST(DxeHealth, AHostBuildThatClearsItsSystemTableIsFoundOut) {
  sim::Machine machine;
  sim::VariableStore variables;
  sim::DxeCore core(machine, variables);
  ASSERT_EQ(core.StartImage("Faulty", &ClearsItsSystemTable), EFI_SUCCESS);
  sim::DxeHealth h = sim::DxeHealth::Of(core);
#if defined(__x86_64__)
  EXPECT_EQ(h.tableWrites, 1u);
#endif
  EXPECT_EQ(h.damagedTables, (Findings{"the system table's BootServices (system-table+0x60)"}));
  VOID *found = &core;
  EXPECT_EQ(core.LocateProtocol(gEfiHobListGuid, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
