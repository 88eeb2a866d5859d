#include <string>
#include <vector>

#include "dxe/setup_item/setup_item_dxe.h"
#include "sim/setup_item_producer.h"
#include "tests/dxe_common/dxe_core_board.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/startup_hob_cases.h"
#include "tests/support/table_reads.h"

namespace {

// Order matters, as whole vectors are compared. The entries are 64 bits wide, so 0x009B matches
// only if the upper bits of the argument arrive as zero.
const std::vector<uint64_t> kItemNumbers = {0x2156, 0x2158, 0x215A, 0x2165, 0x2169, 0x216B,
                                            0x1C91, 0x009B, 0x0099, 0x0097, 0x1FAD};

// Widens a pointer to the 64-bit form in which the trace keeps call arguments.
uint64_t P(const void *p) { return (uint64_t)(uintptr_t)p; }

// Each test runs with the host build and with the image.
class SetupItemTest : public DxeBoard, public ::testing::WithParamInterface<boot::Backend> {
 protected:
  sim::SetupItemProducer producer{machine};
  DriverUnderTest driver{GetParam(), machine, boot::Module::SetupItemDxe, SetupItemDxeEntry, ForgetSetupItemDxeState};

  EFI_STATUS Start() { return core.StartImage("SetupItemDxe", driver.Entry()); }
  std::vector<uint64_t> Items() const {
    std::vector<uint64_t> out;
    for (auto &c : producer.calls) out.push_back(c.item);
    return out;
  }
  // Null if the call was not made. The result points into the trace, so use it before the trace is
  // cleared or added to.
  const sim::TraceEntry *Call(const std::string &name) const {
    size_t i = FirstCall(name);
    return i < machine.trace.size() ? &machine.trace[i] : nullptr;
  }
};

TEST_P(SetupItemTest, StartUpCompletesBeforeTheEventIsRegistered) {
  ASSERT_EQ(Start(), EFI_SUCCESS);

  const sim::TraceEntry *create = Call("CreateEvent");
  const sim::TraceEntry *reg = Call("RegisterProtocolNotify");
  ASSERT_TRUE(create && reg);
  // The arguments are the event type, its priority level, the callback and a null context. The
  // callback's address is asked of the driver because the image has its own copy of the function,
  // apart from the host's.
  EXPECT_EQ(create->args, (std::vector<uint64_t>{EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                                 driver.Address("OnSetupItemProtocol",
                                                                (void *)&OnSetupItemProtocol),
                                                 0}));
  // Only the first 32 bits of the GUID are compared here.
  EXPECT_EQ(reg->args[0], gSetupItemProtocolGuid.Data1);
  EXPECT_EQ(TimerCounts().size(), 365u);
  EXPECT_LT(LastTimerRead(), FirstCall("EnableInterrupts"));
  EXPECT_LT(FirstCall("EnableInterrupts"), FirstCall("CreateEvent"));
  EXPECT_LT(FirstCall("CreateEvent"), FirstCall("RegisterProtocolNotify"));

  // Waiting: one open event, nothing else asked of the core or the hardware.
  EXPECT_EQ(core.OpenEvents(), 1u);
  EXPECT_TRUE(producer.calls.empty());
  // The same figure as the timer reads above, so the wait accounts for every recorded hardware
  // access.
  EXPECT_EQ(machine.Accesses().size(), 365u);
  // AllCalls has one entry per service, so 2 means two different services, however often each was
  // called.
  EXPECT_EQ(machine.faults.AllCalls().size(), 2u) << "CreateEvent and RegisterProtocolNotify";
  EXPECT_EQ(core.unexpectedCalls, 0u);
}

TEST_P(SetupItemTest, ElevenItemsInOrderWhateverTheyReturnThenTheEventCloses) {
  struct Case {
    const char *what;
    std::vector<std::pair<unsigned, EFI_STATUS>> faults;  // n-th ProcessItem call, status
  } cases[] = {
      {"all succeed", {}},
      {"first and fifth fail", {{1, EFI_DEVICE_ERROR}, {5, EFI_NOT_FOUND}}},
      {"last warns", {{11, EFI_WARN_STALE_DATA}}},
      {"every call fails", {{0, EFI_UNSUPPORTED}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Machine m;
    m.Add<sim::PmTimer>(m);
    sim::DxeCore dxe(m, variables);
    sim::SetupItemProducer platform(m);
    DriverUnderTest fresh(GetParam(), m, boot::Module::SetupItemDxe, SetupItemDxeEntry, ForgetSetupItemDxeState);
    for (auto &[nth, status] : c.faults) {
      if (nth) m.faults.Arm("ProcessItem", nth, status);
      else m.faults.ArmAlways("ProcessItem", status);
    }
    ASSERT_EQ(dxe.StartImage("SetupItemDxe", fresh.Entry()), EFI_SUCCESS);
    m.trace.clear();
    platform.Install(dxe);

    std::vector<uint64_t> items;
    for (auto &call : platform.calls) {
      items.push_back(call.item);
      EXPECT_EQ(call.name, platform.calls[0].name) << "one pointer for every call";
      EXPECT_EQ(call.text, "Setup");
    }
    EXPECT_EQ(items, kItemNumbers) << "whole argument, upper bits zero";

    // Located first, closed last, and the closed event is the one created.
    std::vector<std::string> order;
    for (auto &e : m.trace)
      if (e.kind == sim::TraceKind::Call && e.name != "Notify" && e.name != "ProcessItem")
        order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"InstallProtocolInterface", "LocateProtocol",
                                                "CloseEvent"}));
    ASSERT_EQ(dxe.notificationsRun.size(), 1u);
    EXPECT_EQ(m.trace.back().name, "CloseEvent");
    EXPECT_EQ(m.trace.back().args[0], P(dxe.notificationsRun[0]));
    EXPECT_EQ(dxe.OpenEvents(), 0u);
  }
}

TEST_P(SetupItemTest, OnlyTheFirstInstallationAfterTheEntryCounts) {
  // Installed before the driver starts: never seen.
  ASSERT_EQ(producer.Install(core), EFI_SUCCESS);
  // Registration reports only later installations, so the protocol already present brings no
  // callback and the event stays open.
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(producer.calls.empty());
  EXPECT_EQ(core.OpenEvents(), 1u);

  // Installed twice after it: eleven calls in all.
  producer.Install(core);
  // The first of these two closes the event, so the second finds nothing to notify and the count
  // of notifications stays at one.
  producer.Install(core);
  EXPECT_EQ(Items(), kItemNumbers);
  EXPECT_EQ(core.notificationsRun.size(), 1u);
  EXPECT_EQ(core.OpenEvents(), 0u);
}

TEST_P(SetupItemTest, EntryFailuresAreReturnedAndLeaveNoCallback) {
  struct Case {
    const char *service;
    EFI_STATUS status;
  } cases[] = {
      {"CreateEvent", EFI_OUT_OF_RESOURCES},
      {"RegisterProtocolNotify", EFI_INVALID_PARAMETER},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.service);
    sim::Machine m;
    m.Add<sim::PmTimer>(m);
    sim::DxeCore dxe(m, variables);
    sim::SetupItemProducer platform(m);
    DriverUnderTest fresh(GetParam(), m, boot::Module::SetupItemDxe, SetupItemDxeEntry, ForgetSetupItemDxeState);
    m.faults.Arm(c.service, 1, c.status);
    EXPECT_EQ(dxe.StartImage("SetupItemDxe", fresh.Entry()), c.status);
    bool createFailed = std::string(c.service) == "CreateEvent";
    EXPECT_EQ(m.CountCalls("RegisterProtocolNotify"), createFailed ? 0u : 1u);
    // The event of a failed registration stays, neither registered nor closed.
    EXPECT_EQ(dxe.OpenEvents(), createFailed ? 0u : 1u);
    EXPECT_EQ(m.CountCalls("CloseEvent"), 0u);

    platform.Install(dxe);
    EXPECT_TRUE(platform.calls.empty());
    EXPECT_EQ(dxe.callbacksIntoUnloadedImages, 0u);
  }
}

TEST_P(SetupItemTest, WarningFromRegistrationIsReturnedAndTheDriverStays) {
  // A warning lacks the error bit, so the image stays loaded. The registration itself is still
  // made and only its status replaced, which is why the items arrive below.
  machine.faults.Arm("RegisterProtocolNotify", 1, EFI_WARN_STALE_DATA);
  EXPECT_EQ(Start(), EFI_WARN_STALE_DATA);
  producer.Install(core);
  EXPECT_EQ(Items(), kItemNumbers);
  EXPECT_EQ(core.callbacksIntoUnloadedImages, 0u);
}

TEST_P(SetupItemTest, UnlocatableProtocolKeepsTheEventForTheNextInstallation) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Only the first LocateProtocol call fails. The callback must then return without closing the
  // event, or the second installation, whose lookup succeeds, would reach nobody.
  machine.faults.Arm("LocateProtocol", 1, EFI_NOT_FOUND);
  producer.Install(core);
  EXPECT_TRUE(producer.calls.empty());
  EXPECT_EQ(machine.CountCalls("CloseEvent"), 0u);
  EXPECT_EQ(core.OpenEvents(), 1u);

  producer.Install(core);
  EXPECT_EQ(Items(), kItemNumbers);
  EXPECT_EQ(core.OpenEvents(), 0u);
}

TEST_P(SetupItemTest, InterfaceWithNothingToCallIsTreatedAsNotFound) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // In core memory, where an image reads a producer's interface.
  sim::CoreBlock empty(sim::Region::Protocols, sizeof(SETUP_ITEM_PROTOCOL), sim::kRead);
  for (void *interface : {(void *)nullptr, empty.get()}) {
    SCOPED_TRACE(interface ? "ProcessItem is NULL" : "interface is NULL");
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(core.Install(gSetupItemProtocolGuid, interface, &handle), EFI_SUCCESS);
    EXPECT_EQ(core.OpenEvents(), 1u);
    EXPECT_EQ(machine.CountCalls("CloseEvent"), 0u);
    core.SystemTable()->BootServices->UninstallProtocolInterface(
        handle, const_cast<EFI_GUID *>(&gSetupItemProtocolGuid), interface);
  }
  producer.Install(core);
  EXPECT_EQ(Items(), kItemNumbers);
}

TEST_P(SetupItemTest, SkipHobLeavesOnlyTheRegistration) {
  core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // With the wait skipped, neither the timer nor the interrupt flag is touched.
  EXPECT_TRUE(machine.Accesses().empty());
  EXPECT_EQ(machine.flagsReads, 0u);
  EXPECT_EQ(machine.CountCalls("RegisterProtocolNotify"), 1u);
}

TEST_P(SetupItemTest, WaitsUnlessTheHobListHoldsTheSkipHob) {
  for (auto &c : kStartupHobCases) {
    SCOPED_TRACE(c.name);
    sim::Machine m;
    sim::PmTimer &pmTimer = m.Add<sim::PmTimer>(m);
    sim::DxeCore dxe(m, variables);
    c.shape(dxe);
    DriverUnderTest fresh(GetParam(), m, boot::Module::SetupItemDxe, SetupItemDxeEntry, ForgetSetupItemDxeState);
    ASSERT_EQ(dxe.StartImage("SetupItemDxe", fresh.Entry()), EFI_SUCCESS);
    EXPECT_EQ(pmTimer.reads, c.waits ? 365u : 0u);
    EXPECT_EQ(*fresh.Pointer("gHobList", &gHobList), c.hobListKept ? dxe.Hobs().Head() : nullptr);
    EXPECT_EQ(boottest::StartupTableReadFindings(m.trace, dxe), std::vector<std::string>{});
    EXPECT_EQ(m.CountCalls("RegisterProtocolNotify"), 1u);
    EXPECT_EQ(dxe.OpenEvents(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SetupItemTest,
                         ::testing::Values(boot::Backend::HostBuild, boot::Backend::Image), BackendParamName);

}  // namespace
