#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "sim/dxe_core.h"
#include "sim/machine.h"
#include "sim/variable_store.h"

namespace {

constexpr EFI_GUID kProtocolA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProtocolB = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr EFI_GUID kOtherGroup = {0x77777777, 0x8888, 0x9999, {0, 0, 0, 0, 0, 0, 0, 1}};

// Context of a test notification: what it saw, and what it does when it runs.
struct Listener {
  sim::DxeCore *core = nullptr;
  std::vector<EFI_EVENT> runs;
  std::vector<EFI_TPL> tpls;
  bool closeOnRun = false;
  std::function<void()> action;
};

VOID EFIAPI Listen(EFI_EVENT Event, VOID *Context) {
  auto *l = static_cast<Listener *>(Context);
  l->runs.push_back(Event);
  l->tpls.push_back(l->core->currentTpl);
  if (l->action) l->action();
  if (l->closeOnRun) l->core->SystemTable()->BootServices->CloseEvent(Event);
}

class DxeCoreTest : public ::testing::Test {
 protected:
  sim::Machine machine;
  sim::VariableStore variables;
  sim::DxeCore core{machine, variables};
  EFI_BOOT_SERVICES *bs = core.SystemTable()->BootServices;
  EFI_RUNTIME_SERVICES *rt = core.SystemTable()->RuntimeServices;
  UINT64 interfaceA = 0xA, interfaceB = 0xB;

  Listener MakeListener() {
    Listener l;
    l.core = &core;
    return l;
  }
  EFI_EVENT Watch(const EFI_GUID &protocol, Listener &l) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listen, &l, &event), EFI_SUCCESS);
    VOID *registration = nullptr;
    EXPECT_EQ(bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&protocol), event, &registration),
              EFI_SUCCESS);
    return event;
  }
};

TEST_F(DxeCoreTest, SystemTableCarriesTheHobListUnlessBuiltWithout) {
  EFI_SYSTEM_TABLE *st = core.SystemTable();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_FALSE(st->ConfigurationTable[0].VendorGuid == gEfiHobListGuid);
  EXPECT_TRUE(st->ConfigurationTable[1].VendorGuid == gEfiHobListGuid);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, core.Hobs().Head());

  sim::DxeCore bare(machine, variables, false);
  st = bare.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    EXPECT_FALSE(st->ConfigurationTable[i].VendorGuid == gEfiHobListGuid);
}

TEST_F(DxeCoreTest, NotificationSeesOnlyInstallationsAfterRegistration) {
  core.Install(kProtocolA, &interfaceA);
  Listener l = MakeListener();
  VOID *located = nullptr;
  l.action = [&] { bs->LocateProtocol(const_cast<EFI_GUID *>(&kProtocolA), nullptr, &located); };
  EFI_EVENT event = Watch(kProtocolA, l);
  EXPECT_TRUE(l.runs.empty()) << "an earlier installation is not replayed";

  core.Install(kProtocolB, &interfaceB);
  EXPECT_TRUE(l.runs.empty()) << "another protocol does not signal it";

  // Installed from TPL_APPLICATION: the notification runs inside the call, at TPL_CALLBACK.
  core.Install(kProtocolA, &interfaceA);
  ASSERT_EQ(l.runs.size(), 1u);
  EXPECT_EQ(l.runs[0], event);
  EXPECT_EQ(l.tpls[0], TPL_CALLBACK);
  EXPECT_EQ(located, &interfaceA);
  EXPECT_EQ(core.currentTpl, TPL_APPLICATION);

  core.Install(kProtocolA, &interfaceA);
  EXPECT_EQ(l.runs.size(), 2u) << "an open event runs at every installation";
}

TEST_F(DxeCoreTest, ClosedEventNeverRunsAgain) {
  // Closed by its own notification: one run for two installations.
  Listener self = MakeListener();
  self.closeOnRun = true;
  Watch(kProtocolA, self);
  core.Install(kProtocolA, &interfaceA);
  core.Install(kProtocolA, &interfaceA);
  EXPECT_EQ(self.runs.size(), 1u);

  // Closed before any installation.
  Listener early = MakeListener();
  EXPECT_EQ(bs->CloseEvent(Watch(kProtocolB, early)), EFI_SUCCESS);
  core.Install(kProtocolB, &interfaceB);
  EXPECT_TRUE(early.runs.empty());

  // Closed while its notification was pending.
  Listener pending = MakeListener();
  EFI_EVENT event = Watch(kProtocolB, pending);
  core.currentTpl = TPL_CALLBACK;
  core.Install(kProtocolB, &interfaceB);
  bs->CloseEvent(event);
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_TRUE(pending.runs.empty());

  EXPECT_EQ(bs->CloseEvent(event), EFI_INVALID_PARAMETER) << "closing twice";
  EXPECT_EQ(bs->SignalEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(pending.runs.empty());
}

TEST_F(DxeCoreTest, InstallerAtCallbackOrAboveDefersTheNotification) {
  for (EFI_TPL installerTpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    SCOPED_TRACE(installerTpl);
    Listener l = MakeListener();
    Watch(kProtocolA, l);
    core.currentTpl = installerTpl;
    core.Install(kProtocolA, &interfaceA);
    EXPECT_TRUE(l.runs.empty());
    bs->RestoreTPL(TPL_APPLICATION);
    ASSERT_EQ(l.runs.size(), 1u);
    EXPECT_EQ(l.tpls[0], TPL_CALLBACK);
    bs->CloseEvent(l.runs[0]);
  }
}

TEST_F(DxeCoreTest, InstallationFromANotificationRunsAfterItReturns) {
  Listener second = MakeListener();
  Watch(kProtocolB, second);
  Listener first = MakeListener();
  bool secondRanInside = false;
  first.action = [&] {
    core.Install(kProtocolB, &interfaceB);
    secondRanInside = !second.runs.empty();
  };
  Watch(kProtocolA, first);
  core.Install(kProtocolA, &interfaceA);
  EXPECT_FALSE(secondRanInside);
  EXPECT_EQ(first.runs.size(), 1u);
  EXPECT_EQ(second.runs.size(), 1u) << "still within the outer installing call";
}

TEST_F(DxeCoreTest, ReadyToBootSignalsOnlyThatGroup) {
  Listener ready = MakeListener(), closed = MakeListener(), other = MakeListener(),
           plain = MakeListener();
  EFI_EVENT e[4];
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listen, &ready,
                              &gEfiEventReadyToBootGuid, &e[0]),
            EFI_SUCCESS);
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listen, &closed, &gEfiEventReadyToBootGuid,
                    &e[1]);
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listen, &other, &kOtherGroup, &e[2]);
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listen, &plain, &e[3]);
  bs->CloseEvent(e[1]);

  core.SignalReadyToBoot();
  EXPECT_EQ(ready.runs, std::vector<EFI_EVENT>{e[0]});
  EXPECT_TRUE(closed.runs.empty());
  EXPECT_TRUE(other.runs.empty());
  EXPECT_TRUE(plain.runs.empty());

  // Signalling one member of a group signals the whole group.
  bs->SignalEvent(e[0]);
  EXPECT_EQ(ready.runs.size(), 2u);
  EXPECT_TRUE(other.runs.empty());
}

TEST_F(DxeCoreTest, EventWithoutNotifyFunctionIsNeverCalled) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  VOID *registration;
  ASSERT_EQ(bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&kProtocolA), event, &registration),
            EFI_SUCCESS);
  core.Install(kProtocolA, &interfaceA);
  EXPECT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(core.notificationsRun.empty());

  Listener l = MakeListener();
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, &l, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Listen, &l, &event),
            EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, PoolIsTracked) {
  VOID *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs->AllocatePool(4, 40, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(4, 0, &b), EFI_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_EQ(core.OutstandingPool(), 2u);
  EXPECT_TRUE(core.IsPool(a));

  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(core.OutstandingPool(), 1u);
  EXPECT_FALSE(core.IsPool(a));
  EXPECT_EQ(core.badFrees, 0u);

  UINT64 stack = 0;
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER) << "freed twice";
  EXPECT_EQ(bs->FreePool(&stack), EFI_INVALID_PARAMETER) << "never handed out";
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.badFrees, 3u);
  EXPECT_EQ(core.OutstandingPool(), 1u);
}

TEST_F(DxeCoreTest, VariableServicesKeepSizeAndAttributes) {
  CHAR16 name[] = u"Demo";
  EFI_GUID guid = kProtocolA;
  UINT8 data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(rt->SetVariable(name, &guid, 3, sizeof data, data), EFI_SUCCESS);

  // Too small a buffer: the needed size comes back and the buffer is untouched.
  UINT8 buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  UINTN size = 4;
  UINT32 attributes = 0;
  EXPECT_EQ(rt->GetVariable(name, &guid, &attributes, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  for (UINT8 byte : buf) EXPECT_EQ(byte, 0xEE);

  size = sizeof buf;
  ASSERT_EQ(rt->GetVariable(name, &guid, &attributes, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, 3u);
  EXPECT_EQ(std::memcmp(buf, data, 5), 0);
  EXPECT_EQ(buf[5], 0xEE);

  EFI_GUID otherGuid = kProtocolB;
  EXPECT_EQ(rt->GetVariable(name, &otherGuid, nullptr, &size, buf), EFI_NOT_FOUND);
  ASSERT_EQ(rt->SetVariable(name, &guid, 3, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(variables.Find(u"Demo", guid), nullptr) << "size 0 deletes";
}

TEST_F(DxeCoreTest, FaultOnTheNthCall) {
  Listener l = MakeListener();
  machine.faults.Arm("CreateEvent", 2, EFI_OUT_OF_RESOURCES);
  EFI_EVENT events[3] = {};
  EFI_STATUS st[3];
  for (int i = 0; i < 3; i++)
    st[i] = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listen, &l, &events[i]);
  EXPECT_EQ(st[0], EFI_SUCCESS);
  EXPECT_EQ(st[1], EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(st[2], EFI_SUCCESS);
  EXPECT_EQ(events[1], nullptr) << "a failed call does nothing";
  EXPECT_EQ(core.OpenEvents(), 2u);
  EXPECT_EQ(machine.CountCalls("CreateEvent"), 3u) << "failed calls are traced too";

  // A warning lets the call do its work and replaces only the status.
  machine.faults.Arm("CloseEvent", 1, EFI_WARN_STALE_DATA);
  EXPECT_EQ(bs->CloseEvent(events[0]), EFI_WARN_STALE_DATA);
  EXPECT_EQ(core.OpenEvents(), 1u);
  machine.faults.Arm("InstallProtocolInterface", 1, EFI_WARN_STALE_DATA);
  EXPECT_EQ(core.Install(kProtocolA, &interfaceA), EFI_WARN_STALE_DATA);
  EXPECT_EQ(core.Locate(kProtocolA), &interfaceA);

  machine.faults.ArmAlways("LocateProtocol", EFI_NOT_FOUND);
  VOID *found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID *>(&kProtocolA), nullptr, &found),
            EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

// A misspelt or unknown name would otherwise arm nothing and let the test pass.
TEST_F(DxeCoreTest, ArmingAServiceNoCoreOffersFails) {
  for (const char *name : {"GetVarible", "Createevent", "Smbios.Update", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(machine.faults.Arm(name, 1, EFI_DEVICE_ERROR), std::invalid_argument);
    EXPECT_THROW(machine.faults.ArmAlways(name, EFI_DEVICE_ERROR), std::invalid_argument);
  }
  for (const char *name : {"GetVariable", "CreateEvent", "LocateProtocol", "SetVariable"})
    EXPECT_NO_THROW(machine.faults.Arm(name, 1, EFI_DEVICE_ERROR)) << name;
}

TEST_F(DxeCoreTest, ServicesOutsideTheModelAreCountedNotRun) {
  EXPECT_EQ(reinterpret_cast<EFI_UNUSED_SERVICE>(bs->StartImage)(), EFI_UNSUPPORTED);
  EXPECT_EQ(reinterpret_cast<EFI_UNUSED_SERVICE>(bs->SetTimer)(), EFI_UNSUPPORTED);
  EXPECT_EQ(reinterpret_cast<EFI_UNUSED_SERVICE>(rt->GetNextVariableName)(), EFI_UNSUPPORTED);
  EXPECT_EQ(core.unexpectedCalls, 3u);
}

// A driver whose entry registers for kProtocolA and returns a chosen status.
Listener gImageListener;
EFI_STATUS gImageResult;
EFI_TPL gImageEntryTpl;
EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  gImageEntryTpl = gImageListener.core->currentTpl;
  EFI_EVENT event;
  st->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listen, &gImageListener, &event);
  VOID *registration;
  st->BootServices->RegisterProtocolNotify(const_cast<EFI_GUID *>(&kProtocolA), event,
                                           &registration);
  return gImageResult;
}

TEST_F(DxeCoreTest, ImageThatFailsIsUnloadedAndItsCallbacksCounted) {
  for (EFI_STATUS result : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(result);
    gImageListener = MakeListener();
    gImageResult = result;
    core.currentTpl = TPL_CALLBACK;
    EXPECT_EQ(core.StartImage("Driver", ImageEntry), result);
    EXPECT_EQ(gImageEntryTpl, TPL_APPLICATION);
    EXPECT_EQ(core.currentTpl, TPL_CALLBACK);
    core.currentTpl = TPL_APPLICATION;

    unsigned before = core.callbacksIntoUnloadedImages;
    core.Install(kProtocolA, &interfaceA);
    bool failed = EFI_ERROR(result);
    EXPECT_EQ(gImageListener.runs.size(), failed ? 0u : 1u);
    EXPECT_EQ(core.callbacksIntoUnloadedImages - before, failed ? 1u : 0u);
    if (!failed) bs->CloseEvent(gImageListener.runs[0]);
  }
}

}  // namespace
