// Driver entry: the protocol, the three notifications, then the Setup work.
#include "board/smbios_edit.h"
#include "tests/board_dxe/dxe_board.h"
#include "tests/support/startup_hob_cases.h"
#include "tests/support/table_reads.h"

namespace {

uint64_t P(const void *p) { return (uint64_t)(uintptr_t)p; }

class EntryFixture : public BoardDxeTest {
 protected:
  explicit EntryFixture(bool skipStartupWait = true) : BoardDxeTest(true, skipStartupWait) {}
  // A type 1 record whose product string the SMBIOS notification renames.
  uint16_t AddSystemRecord() { return smbios.AddRecord(1, 0xFFFE, {1, 2}, {"Maker", "RQ40MT-7H"}); }
  std::vector<std::string> Registered() {
    std::vector<std::string> out;
    for (auto &args : machine.trace.CallArgs("RegisterProtocolNotify"))
      out.push_back(args[0] == gEfiSmbiosProtocolGuid.Data1    ? "smbios"
                    : args[0] == gSmbiosEditProtocolGuid.Data1 ? "edit"
                                                               : "other");
    return out;
  }
};
using EntryTest = OnBothBackends<EntryFixture>;
BOTH_BACKENDS(EntryTest);

TEST_P(EntryTest, InstallsProtocolThenEventsThenAdjustsSetup) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);

  std::vector<std::string> calls;
  for (auto &name : machine.trace.CallNames())
    if (name != "StartImage:BoardInitDxe") calls.push_back(name);
  EXPECT_EQ(calls, (std::vector<std::string>{"InstallProtocolInterface", "CreateEventEx",
                                             "CreateEvent", "RegisterProtocolNotify", "CreateEvent",
                                             "RegisterProtocolNotify", "GetVariable", "GetVariable",
                                             "SetVariable"}));

  // A new handle (NULL going in) carrying the static record.
  auto installs = machine.trace.CallArgs("InstallProtocolInterface");
  ASSERT_EQ(installs.size(), 1u);
  auto install = installs[0];
  ASSERT_EQ(install.size(), 5u);
  EXPECT_EQ(install[1], 0u);
  EXPECT_EQ(install[2], gOnboardLanMacProtocolGuid.Data1);
  EXPECT_EQ(install[3], (uint64_t)EFI_NATIVE_INTERFACE);
  EXPECT_EQ(install[4], Address("gOnboardLanMacProtocol", &gOnboardLanMacProtocol.Protocol));
  EXPECT_EQ(dxe.HandlesWith(gOnboardLanMacProtocolGuid).size(), 1u);

  auto exs = machine.trace.CallArgs("CreateEventEx");
  ASSERT_EQ(exs.size(), 1u);
  EXPECT_EQ(
      exs[0], (std::vector<uint64_t>{EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Address("OnReadyToBootPatch", (void *)&OnReadyToBootPatch), 0,
                                 gEfiEventReadyToBootGuid.Data1}));
  auto events = machine.trace.CallArgs("CreateEvent");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::vector<uint64_t>{EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                              Address("UpdateSmbiosProductNames", (void *)&UpdateSmbiosProductNames), 0}));
  EXPECT_EQ(events[1], (std::vector<uint64_t>{EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                              Address("PruneSmbiosRecords", (void *)&PruneSmbiosRecords), 0}));
  EXPECT_EQ(Registered(), (std::vector<std::string>{"smbios", "edit"}));
  EXPECT_EQ(dxe.OpenEvents(), 3u);
  EXPECT_TRUE(dxe.notificationsRun.empty());
}

class EntryWaitTest : public BoardDxeTest {
 protected:
  EntryWaitTest() : BoardDxeTest(true, false) {}
};

TEST_F(EntryWaitTest, StartupRunsBeforeAnyOtherWork) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  size_t lastTimerRead = 0, firstCall = machine.trace.size();
  for (size_t i = 0; i < machine.trace.size(); i++) {
    auto &e = machine.trace[i];
    if (e.kind == sim::TraceKind::IoRead && e.address == PM_TIMER_PORT) lastTimerRead = i;
    if (e.kind == sim::TraceKind::Call && e.name == "InstallProtocolInterface" &&
        firstCall == machine.trace.size())
      firstCall = i;
  }
  EXPECT_GE(timer.reads, 2u);
  EXPECT_LT(lastTimerRead, firstCall);
  EXPECT_EQ(gSystemTable, dxe.SystemTable());
  EXPECT_EQ(gRuntimeServices, dxe.SystemTable()->RuntimeServices);
}

// The HOB list as the core hands it over decides the wait; the entry's work
// follows it whatever the list's shape.
class StartupHobFixture : public EntryFixture {
 protected:
  StartupHobFixture() : EntryFixture(false) {}
};
using StartupHobTest = CasesOnBothBackends<StartupHobFixture, StartupHobCase>;

TEST_P(StartupHobTest, WaitsUnlessItFindsTheSkipHob) {
  const StartupHobCase &c = TestCase();
  c.shape(dxe);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(timer.reads, c.waits ? 365u : 0u);
  EXPECT_EQ(*Driver().Pointer("gHobList", &gHobList), c.hobListKept ? dxe.Hobs().Head() : nullptr);
  EXPECT_EQ(boottest::StartupTableReadFindings(machine.trace, dxe), std::vector<std::string>{});
  EXPECT_EQ(dxe.HandlesWith(gOnboardLanMacProtocolGuid).size(), 1u);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"smbios", "edit"}));
  EXPECT_EQ(Setup()[SETUP_SWAP_OPTION_A], 2);
}

CASES_ON_BOTH_BACKENDS(HobLists, StartupHobTest, kStartupHobCases);

using EntryWaitBothTest = OnBothBackends<EntryWaitTest>;
BOTH_BACKENDS(EntryWaitBothTest);

// The image's own copy of the wait: its bound and the interrupt flag it puts back.
TEST_P(EntryWaitBothTest, WaitEndsOnTheTimerOrItsBoundAndRestoresTheInterruptFlag) {
  const struct {
    const char *what;
    bool interrupts, timerAbsent;
    uint64_t reads;
  } cases[] = {
      {"interrupts off at entry", false, false, 365},
      {"absent timer, reads all ones", true, true, 1000000},
  };
  machine.tracing = false;  // a million readings
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    timer.reads = 0;
    timer.absent = c.timerAbsent;
    machine.interruptsEnabled = c.interrupts;
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    EXPECT_EQ(timer.reads, c.reads);
    EXPECT_EQ(machine.interruptsEnabled, c.interrupts);
  }
  EXPECT_EQ(dxe.HandlesWith(gOnboardLanMacProtocolGuid).size(), 2u) << "each start went on";
}

TEST_P(EntryTest, ConsumersSeeTheRecordAndZerosPastIt) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  auto *lan = static_cast<ONBOARD_LAN_MAC_PROTOCOL *>(dxe.Locate(gOnboardLanMacProtocolGuid));
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan->Reserved1, nullptr);
  EXPECT_EQ(P((void *)lan->GetMacAddresses), Address("OnboardLanMacGet", (void *)&OnboardLanMacGet));
  const uint64_t falseMember = Address("OnboardLanMacFalse", (void *)&OnboardLanMacFalse);
  EXPECT_EQ(P((void *)lan->Query0), falseMember);
  EXPECT_EQ(P((void *)lan->Query3), falseMember);
  const UINT64 *tail = reinterpret_cast<const UINT64 *>(lan + 1);
  for (int i = 0; i < 5; i++) EXPECT_EQ(tail[i], 0u);
}

TEST_P(EntryTest, ProtocolsInstalledBeforeTheDriverNeverTriggerIt) {
  SetStrap(1);
  uint16_t system = AddSystemRecord();
  smbios.AddRecord(41, 0xFFFE, {}, {});
  ASSERT_EQ(dxe.Install(gEfiSmbiosProtocolGuid, smbios.Protocol()), EFI_SUCCESS);
  ASSERT_EQ(dxe.Install(gSmbiosEditProtocolGuid, smbios.EditProtocol()), EFI_SUCCESS);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);

  EXPECT_TRUE(dxe.notificationsRun.empty());
  EXPECT_EQ(smbios.Strings(system)[1], "RQ40MT-7H");
  EXPECT_EQ(smbios.Handles().size(), 2u);
  EXPECT_EQ(dxe.OpenEvents(), 3u);

  // The registrations are alive: a later installation does run them.
  ASSERT_EQ(dxe.Install(gEfiSmbiosProtocolGuid, smbios.Protocol()), EFI_SUCCESS);
  EXPECT_EQ(smbios.Strings(system)[1], "RQ40LV-2");
}

TEST_P(EntryTest, ACompletedNotificationDoesNotRunForASecondInstallation) {
  SetStrap(1);
  AddSystemRecord();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  dxe.Install(gEfiSmbiosProtocolGuid, smbios.Protocol());
  dxe.Install(gEfiSmbiosProtocolGuid, smbios.Protocol());
  EXPECT_EQ(dxe.notificationsRun.size(), 1u);
  EXPECT_EQ(machine.CountCalls("Smbios.GetNext"), 2u);
  EXPECT_EQ(dxe.OpenEvents(), 2u);
}

// A failing call skips at most what depends on it; the Setup work still runs.
struct FaultCase {
  const char *name;
  const char *service;
  unsigned nth;
  std::vector<std::string> registered;  // registrations attempted
  size_t openEvents;
};

const FaultCase kFaultCases[] = {
    {"Install", "InstallProtocolInterface", 1, {"smbios", "edit"}, 3},
    {"ReadyToBootEvent", "CreateEventEx", 1, {"smbios", "edit"}, 2},
    {"SmbiosEvent", "CreateEvent", 1, {"edit"}, 2},
    {"EditEvent", "CreateEvent", 2, {"smbios"}, 2},
    {"SmbiosRegistration", "RegisterProtocolNotify", 1, {"smbios", "edit"}, 3},
};

using EntryFaultTest = CasesOnBothBackends<EntryFixture, FaultCase>;

TEST_P(EntryFaultTest, SkipsOnlyWhatDependsOnTheFailedCall) {
  const FaultCase &c = TestCase();
  machine.faults.Arm(c.service, c.nth, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Registered(), c.registered);
  EXPECT_EQ(dxe.OpenEvents(), c.openEvents);
  EXPECT_EQ(machine.CountCalls("GetVariable"), 2u);
  EXPECT_EQ(machine.CountCalls("SetVariable"), 1u);
  EXPECT_EQ(Setup()[SETUP_SWAP_OPTION_A], 2);
}

CASES_ON_BOTH_BACKENDS(Faults, EntryFaultTest, kFaultCases);

// The driver stays loaded when Setup cannot be read: its protocol and
// notifications must keep working.
TEST_P(EntryTest, UnreadableSetupLeavesTheDriverLoaded) {
  variables.Remove(u"Setup", gSetupVariableGuid);
  SetStrap(1);
  uint16_t system = AddSystemRecord();
  FitDeviceBehindRootPort();
  flags.Install(dxe);
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(variables.writes, 0u);

  dxe.Install(gEfiSmbiosProtocolGuid, smbios.Protocol());
  dxe.SignalReadyToBoot();
  EXPECT_EQ(dxe.callbacksIntoUnloadedImages, 0u);
  EXPECT_EQ(smbios.Strings(system)[1], "RQ40LV-2");
  EXPECT_EQ(flags.Bytes()[1], 0x00);
  EXPECT_EQ(dxe.notificationsRun.size(), 2u);
}

TEST_P(EntryTest, PcdLookupIsCachedOnceFound) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  auto cached = [&] { return Driver().Call("GetCachedPcdProtocol", &GetCachedPcdProtocol); };
  for (int i = 0; i < 3; i++) EXPECT_EQ(cached(), nullptr);
  EXPECT_EQ(machine.CountCalls("LocateProtocol"), 3u);

  pcd.Install(dxe);
  for (int i = 0; i < 3; i++) EXPECT_EQ(cached(), pcd.Protocol());
  EXPECT_EQ(machine.CountCalls("LocateProtocol"), 4u);
  auto locates = machine.trace.CallArgs("LocateProtocol");
  ASSERT_FALSE(locates.empty());
  auto locate = locates.back();
  ASSERT_GE(locate.size(), 2u);
  EXPECT_EQ(locate[0], gPcdProtocolGuid.Data1);
  EXPECT_EQ(locate[1], 0u);
}

}  // namespace
