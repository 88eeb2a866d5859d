/*
 * Plays the DXE core for module code: it fills UEFI tables with pointers to the static functions
 * below and keeps the handles, events, pool and images behind them. Those functions find the
 * current core through gDxe. StartImage enters a driver; what the driver signals or installs marks
 * events pending, and DispatchPending runs them by TPL as soon as the current one allows. Pointers
 * from module code are checked before use, and a copy of the tables is kept so that DamagedTables
 * can tell what a module changed, which is why the core's own later changes end with KeepTables.
 */
#include "sim/dxe_core.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "host/hex.h"
#include "sim/module_call.h"
#include "sim/service.h"

namespace sim {

namespace {
// The newest core. Each one remembers its predecessor in previous_ and puts it back when
// destroyed, so nested cores have to go in reverse order of creation.
DxeCore *gDxe = nullptr;

// Some other table ahead of the HOB list, so that a scan has to look.
constexpr EFI_GUID kOtherTableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

constexpr uint32_t kEventSignature = 0x746E7665;   // "evnt"
constexpr uint32_t kHandleSignature = 0x6C646E68;  // "hndl"

// The fields of the system table, for a report of what was changed in it.
struct Field {
  size_t offset, size;
  const char *name;
};
constexpr Field kSystemTableFields[] = {
    {0, 24, "Hdr"},
    {offsetof(EFI_SYSTEM_TABLE, FirmwareVendor), 8, "FirmwareVendor"},
    {offsetof(EFI_SYSTEM_TABLE, FirmwareRevision), 4, "FirmwareRevision"},
    {offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle), 8, "ConsoleInHandle"},
    {offsetof(EFI_SYSTEM_TABLE, ConIn), 8, "ConIn"},
    {offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle), 8, "ConsoleOutHandle"},
    {offsetof(EFI_SYSTEM_TABLE, ConOut), 8, "ConOut"},
    {offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle), 8, "StandardErrorHandle"},
    {offsetof(EFI_SYSTEM_TABLE, StdErr), 8, "StdErr"},
    {offsetof(EFI_SYSTEM_TABLE, RuntimeServices), 8, "RuntimeServices"},
    {offsetof(EFI_SYSTEM_TABLE, BootServices), 8, "BootServices"},
    {offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries), 8, "NumberOfTableEntries"},
    {offsetof(EFI_SYSTEM_TABLE, ConfigurationTable), 8, "ConfigurationTable"},
};

// A pointer module code handed a service, checked before the core uses it.
template <class T>
T *In(Machine &m, T *p, const char *service, const char *argument, uint64_t size = sizeof(T)) {
  // The flag false asks for reading; Out differs in passing true, for memory the service will
  // write.
  CheckModuleMemory(m, p, size, false, service, argument);
  return p;
}
template <class T>
T *Out(Machine &m, T *p, const char *service, const char *argument, uint64_t size = sizeof(T)) {
  CheckModuleMemory(m, p, size, true, service, argument);
  return p;
}
// A GUID's first word for the trace, read once the GUID is known to be readable.
uint64_t GuidWord(Machine &m, const EFI_GUID *guid, const char *service) {
  // A null GUID gives 0 without a check, so the call can still be traced and its body can answer
  // for the null.
  return guid ? In(m, guid, service, "the GUID")->Data1 : 0;
}
// A NUL-terminated UTF-16 name, checked character by character up to 1024.
const CHAR16 *Name(Machine &m, const CHAR16 *name, const char *service) {
  if (!name) return name;
  // The length is unknown until the end is found, so each character is checked just before it is
  // read. A name may thus end at the very edge of readable memory. The limit of 1024 includes the
  // terminator.
  for (size_t i = 0; i < 1024; i++)
    if (*In(m, name + i, service, "the variable name") == 0) return name;
  throw ModuleCodeError(std::string(service) + ": the variable name has no end within 1024 characters");
}

}  // namespace

DxeCore &DxeCore::Self() {
  if (!gDxe) throw std::logic_error("no simulated DXE core");
  return *gDxe;
}

// The order matters: each service slot first gets the trap, then the supported ones are
// overwritten, and the configuration table is filled last, which also takes the copy DamagedTables
// compares with. The tables are read-only to module code, while the core writes them through its
// own pointers.
DxeCore::DxeCore(Machine &machine, VariableStore &variables, bool withHobList)
    : machine_(machine),
      variables_(variables),
      systemBlock_(Region::SystemTable, sizeof(EFI_SYSTEM_TABLE), kRead),
      bootBlock_(Region::BootServices, sizeof(EFI_BOOT_SERVICES), kRead),
      runtimeBlock_(Region::RuntimeServices, sizeof(EFI_RUNTIME_SERVICES), kRead),
      configBlock_(Region::ConfigTable, kConfigurationTableCapacity * sizeof(EFI_CONFIGURATION_TABLE), kRead),
      otherTableBlock_(Region::ConfigTable, 32, kRead),
      installerHandle_(Region::Protocols, sizeof(EFI_HANDLE), kNoAccess),
      system_(systemBlock_.as<EFI_SYSTEM_TABLE>()),
      boot_(bootBlock_.as<EFI_BOOT_SERVICES>()),
      runtime_(runtimeBlock_.as<EFI_RUNTIME_SERVICES>()),
      config_(configBlock_.as<EFI_CONFIGURATION_TABLE>()),
      hobs_(Region::Hob),
      previous_(gDxe) {
  gDxe = this;
  CoreMemory &memory = CoreMemory::Get();
  // What module code reads of these is traced; the services tables hold the core's functions.
  memory.Mark(system_, true, false);
  memory.Mark(config_, true, false);
  memory.Mark(hobs_.Head(), true, false);
  memory.Mark(boot_, false, true);
  memory.Mark(runtime_, false, true);
  // Every member a driver must not use traps.
  auto trap = [](auto *table) {
    using T = std::remove_reference_t<decltype(*table)>;
    // Treats what follows the header as a plain array of 8-byte pointers. A table of 136 bytes
    // with a 24-byte header has (136 - 24) / 8 = 14 slots.
    auto *first = reinterpret_cast<EFI_UNUSED_SERVICE *>(reinterpret_cast<uint8_t *>(table) +
                                                         sizeof(EFI_TABLE_HEADER));
    size_t count = (sizeof(T) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
    for (size_t i = 0; i < count; i++) first[i] = &DxeCore::UnexpectedImpl;
  };
  trap(boot_);
  trap(runtime_);
  boot_->Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  boot_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  boot_->RaiseTPL = &RaiseTplImpl;
  boot_->RestoreTPL = &RestoreTplImpl;
  boot_->AllocatePool = &AllocatePoolImpl;
  boot_->FreePool = &FreePoolImpl;
  boot_->CreateEvent = &CreateEventImpl;
  boot_->SignalEvent = &SignalEventImpl;
  boot_->CloseEvent = &CloseEventImpl;
  boot_->InstallProtocolInterface = &InstallProtocolInterfaceImpl;
  boot_->UninstallProtocolInterface = &UninstallProtocolInterfaceImpl;
  boot_->HandleProtocol = &HandleProtocolImpl;
  // This slot is data rather than a function, so the trap that the loop put there is taken out
  // again.
  boot_->Reserved = nullptr;
  boot_->RegisterProtocolNotify = &RegisterProtocolNotifyImpl;
  boot_->InstallConfigurationTable = &InstallConfigurationTableImpl;
  boot_->Stall = &StallImpl;
  boot_->LocateProtocol = &LocateProtocolImpl;
  boot_->CreateEventEx = &CreateEventExImpl;

  runtime_->Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  runtime_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  runtime_->GetVariable = &GetVariableImpl;
  runtime_->SetVariable = &SetVariableImpl;

  system_->Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  system_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_->BootServices = boot_;
  system_->RuntimeServices = runtime_;
  // Goes in first and regardless of withHobList. Without the HOB list a driver's scan finds a
  // table that is not empty but has no match.
  AddConfigurationTable(kOtherTableGuid, otherTableBlock_.get());
  if (withHobList) AddConfigurationTable(gEfiHobListGuid, hobs_.Head());
  KeepTables();
}

DxeCore::~DxeCore() {
  if (gDxe == this) gDxe = previous_;
}

void DxeCore::KeepTables() {
  // The three tables lie back to back in the copy: system, boot services, runtime services.
  // DamagedTables steps through them in the same order, so the two must change together.
  tablesKept_.assign(systemBlock_.bytes(), systemBlock_.bytes() + sizeof(EFI_SYSTEM_TABLE));
  tablesKept_.insert(tablesKept_.end(), bootBlock_.bytes(), bootBlock_.bytes() + sizeof(EFI_BOOT_SERVICES));
  tablesKept_.insert(tablesKept_.end(), runtimeBlock_.bytes(), runtimeBlock_.bytes() + sizeof(EFI_RUNTIME_SERVICES));
}

std::vector<std::string> DxeCore::DamagedTables() const {
  std::vector<std::string> out;
  const uint8_t *kept = tablesKept_.data();
  for (auto &f : kSystemTableFields)
    if (std::memcmp(systemBlock_.bytes() + f.offset, kept + f.offset, f.size) != 0)
      out.push_back(std::string("the system table's ") + f.name + " (" + RegionName((uint64_t)(uintptr_t)system_ + f.offset) + ")");
  kept += sizeof(EFI_SYSTEM_TABLE);
  // Compares a services table in 8-byte slots, shortening the last one if the size is no multiple
  // of 8, and then moves kept on to the next table. The calls below must therefore follow the
  // order of the copy. A changed RaiseTPL is reported at offset 24, the first slot after the
  // header.
  auto slots = [&](const CoreBlock &block, size_t size, const char *table) {
    for (size_t at = 0; at < size; at += 8)
      if (std::memcmp(block.bytes() + at, kept + at, std::min<size_t>(8, size - at)) != 0)
        out.push_back(std::string("the ") + table + " table at +" + host::Hex(at) + " (" +
                      RegionName((uint64_t)(uintptr_t)block.get() + at) + ")");
    kept += size;
  };
  slots(bootBlock_, sizeof(EFI_BOOT_SERVICES), "boot-services");
  slots(runtimeBlock_, sizeof(EFI_RUNTIME_SERVICES), "runtime-services");
  return out;
}

// The new list is traced like the main one but is not entered in the configuration table;
// AddConfigurationTable does that. Lists are held by pointer, so the reference stays good when
// more are added.
HobList &DxeCore::OtherHobList() {
  otherHobLists_.push_back(std::make_unique<HobList>(Region::Hob));
  CoreMemory::Get().Mark(otherHobLists_.back()->Head(), true, false);
  return *otherHobLists_.back();
}

// Appends without looking for an equal GUID, and returns false with nothing changed once the
// capacity is reached.
bool DxeCore::AddConfigurationTable(const EFI_GUID &guid, void *table) {
  if (configCount_ == kConfigurationTableCapacity) return false;
  config_[configCount_++] = {guid, table};
  system_->NumberOfTableEntries = configCount_;
  system_->ConfigurationTable = config_;
  // Without a fresh copy, DamagedTables would report the new NumberOfTableEntries as damage.
  KeepTables();
  return true;
}

void DxeCore::ClearConfigurationTable() {
  configCount_ = 0;
  system_->NumberOfTableEntries = 0;
  system_->ConfigurationTable = config_;
  KeepTables();
}

// Goes through the service module code calls, so the lookup is traced. Locate below searches
// without leaving a trace entry.
EFI_STATUS DxeCore::LocateProtocol(const EFI_GUID &guid, void **interface) {
  return LocateProtocolImpl(const_cast<EFI_GUID *>(&guid), nullptr, interface);
}

DxeCore::Handle *DxeCore::NewHandle() {
  auto h = std::make_unique<Handle>();
  h->block = CoreBlock(Region::Handles, 16, kNoAccess);
  h->block.as<uint32_t>()[0] = kHandleSignature;
  // The second word is the handle's index in handles_, so the bytes tell handles apart in a memory
  // view.
  h->block.as<uint32_t>()[1] = (uint32_t)handles_.size();
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

// Compares values and does not follow the one given, so a stale or made-up handle from a driver
// just yields nullptr. AsEvent works the same way.
DxeCore::Handle *DxeCore::AsHandle(EFI_HANDLE value) {
  for (auto &h : handles_)
    if (h->Value() == value) return h.get();
  return nullptr;
}

EFI_STATUS DxeCore::StartImage(const std::string &name, ImageEntry entry) {
  images_.push_back({name, false});
  // Kept as an index, because a driver may start another image, and growing images_ could move its
  // entries.
  int idx = (int)images_.size() - 1;
  Handle *image = NewHandle();
  image->image = idx;
  ReturnScope started(machine_, machine_.TraceCall("StartImage:" + name));
  EFI_HANDLE imageHandle = image->Value();
  // Saved on the stack so that starts can nest: the outer image gets back its identity and TPL
  // when the inner one returns.
  int savedImage = currentImage_;
  EFI_TPL savedTpl = currentTpl;
  currentImage_ = idx;
  // At this level a notification at TPL_CALLBACK or above that the driver triggers runs before its
  // call returns.
  currentTpl = TPL_APPLICATION;
  EFI_STATUS st;
  try {
    st = CallModule(machine_, entry, imageHandle, system_);
  } catch (...) {
    // Module code that could not run to its end (an emulated guest that
    // faulted): the image is gone, as after an error.
    currentImage_ = savedImage;
    currentTpl = savedTpl;
    images_[idx].unloaded = true;
    throw;
  }
  currentImage_ = savedImage;
  currentTpl = savedTpl;
  // Events of a failed driver stay registered. The mark lets DispatchPending count a call into the
  // image instead of making it.
  if (EFI_ERROR(st)) images_[idx].unloaded = true;
  return st;
}

EFI_STATUS DxeCore::Install(const EFI_GUID &guid, void *interface, EFI_HANDLE *handle) {
  // The handle's address is an argument in the trace, so it is kept in core memory, where
  // addresses repeat from run to run. It is cleared for each call, since a null handle asks for a
  // new one.
  EFI_HANDLE *local = installerHandle_.as<EFI_HANDLE>();
  *local = nullptr;
  return InstallProtocolInterfaceImpl(handle ? handle : local, const_cast<EFI_GUID *>(&guid),
                                      EFI_NATIVE_INTERFACE, interface);
}

void DxeCore::SignalReadyToBoot() {
  ReturnScope signalled(machine_, machine_.TraceCall("SignalReadyToBoot"));
  // The whole group is marked before anything runs, so the order of the notifications depends on
  // their TPLs, not on where the loop stands.
  for (auto &e : events_)
    if (!e->closed && e->hasGroup && e->group == gEfiEventReadyToBootGuid) e->pending = true;
  DispatchPending();
}

// Takes the first match in the order the handles were made. nullptr is ambiguous: the protocol may
// be absent or installed with a null interface; HandlesWith tells the two apart.
void *DxeCore::Locate(const EFI_GUID &guid) const {
  for (auto &h : handles_)
    for (auto &i : h->interfaces)
      if (i.first == guid) return i.second;
  return nullptr;
}

std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (auto &h : handles_)
    for (auto &i : h->interfaces)
      if (i.first == guid) out.push_back(h->Value());
  return out;
}

size_t DxeCore::OpenEvents() const {
  return std::count_if(events_.begin(), events_.end(), [](auto &e) { return !e->closed; });
}

void *DxeCore::AllocatePoolFor(size_t size) {
  // Pool is not zeroed by a DXE core; the fill shows what a driver left unset.
  CoreBlock block = CoreBlock::Try(Region::Pool, size, kReadWrite, 16, 0xAF);
  void *p = block.get();
  // pool_ owns the block from here on, keyed by the address the driver holds, which is how
  // FreePool recognises it.
  if (p) pool_.emplace(p, std::move(block));
  return p;
}

DxeCore::Event *DxeCore::AsEvent(EFI_EVENT e) {
  for (auto &ev : events_)
    if (ev->Value() == e) return ev.get();
  return nullptr;
}

void DxeCore::Signal(Event *ev) {
  if (!ev || ev->closed) return;
  // An event in a group sets off every open member of that group, itself included; an event
  // without one sets off only itself.
  if (ev->hasGroup) {
    for (auto &e : events_)
      if (!e->closed && e->hasGroup && e->group == ev->group) e->pending = true;
  } else {
    ev->pending = true;
  }
  DispatchPending();
}

bool DxeCore::Runnable(const Event &e) const {
  // A pending event without EVT_NOTIFY_SIGNAL or without a function just stays pending.
  return e.pending && !e.closed && (e.type & EVT_NOTIFY_SIGNAL) && e.notify;
}

// Runs pending notifications whose TPL is above the current one, as a DXE core
// does when the TPL drops: within the signalling call when it came from below
// TPL_CALLBACK, later otherwise.
void DxeCore::DispatchPending() {
  while (true) {
    Event *next = nullptr;
    // The search starts afresh in each round, because a notification may create, close or signal
    // events. The comparison is strict: with the current TPL at 8, an event at 8 waits and one at
    // 16 runs. Among equal TPLs the event created first wins.
    for (auto &e : events_)
      if (Runnable(*e) && e->tpl > currentTpl && (!next || e->tpl > next->tpl))
        next = e.get();
    if (!next) return;
    // Cleared before the call, so a notification that signals its own event makes it pending again
    // and gets another round once it has returned.
    next->pending = false;
    // An index below 0 names no image, so such an event is let through without a look at images_.
    if (next->image >= 0 && images_[next->image].unloaded) {
      callbacksIntoUnloadedImages++;
      continue;
    }
    EFI_TPL savedTpl = currentTpl;
    int savedImage = currentImage_;
    // While the notification runs, a nested dispatch can start only events of a higher TPL; others
    // wait for a later round or for RestoreTPL.
    currentTpl = next->tpl;
    currentImage_ = next->image;
    notificationsRun.push_back(next->Value());
    ReturnScope notified(machine_, machine_.TraceCall("Notify", {next->Value(), next->notify}));
    try {
      CallModule(machine_, next->notify, next->Value(), next->context);
    } catch (...) {
      // An exception from module code leaves the loop here, so the TPL and image are put back
      // before it travels on to StartImage or another caller.
      currentTpl = savedTpl;
      currentImage_ = savedImage;
      throw;
    }
    currentTpl = savedTpl;
    currentImage_ = savedImage;
  }
}

EFI_TPL EFIAPI DxeCore::RaiseTplImpl(EFI_TPL tpl) {
  DxeCore &self = Self();
  EFI_TPL old = self.currentTpl;
  self.currentTpl = tpl;
  return old;
}

VOID EFIAPI DxeCore::RestoreTplImpl(EFI_TPL tpl) {
  DxeCore &self = Self();
  self.currentTpl = tpl;
  // Lowering the TPL is what releases waiting notifications: with an event pending at 8 and the
  // current TPL at 8, RestoreTPL(4) runs it before returning to the driver.
  self.DispatchPending();
}

EFI_STATUS EFIAPI DxeCore::AllocatePoolImpl(UINT32 type, UINTN size, VOID **buffer) {
  DxeCore &self = Self();
  return Serve<services::kDxeAllocatePool>(self.machine_, {type, size}, [&]() -> EFI_STATUS {
    // Null is answered with a status, as the service defines it, before Out checks the memory
    // behind the pointer.
    if (!buffer) return EFI_INVALID_PARAMETER;
    Out(self.machine_, buffer, "AllocatePool", "Buffer");
    void *p = self.AllocatePoolFor(size);
    if (!p) return EFI_OUT_OF_RESOURCES;
    *buffer = p;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::FreePoolImpl(VOID *buffer) {
  DxeCore &self = Self();
  return Serve<services::kFreePool>(self.machine_, {buffer}, [&]() -> EFI_STATUS {
    // pool_ holds live blocks by start address, so a second free of a block and a free of an
    // address inside one both end up in badFrees.
    auto it = self.pool_.find(buffer);
    if (it == self.pool_.end()) {
      self.badFrees++;
      return EFI_INVALID_PARAMETER;
    }
    // The block loses its access rights but stays allocated in freedPool_. Its address is not
    // handed out again, so a late use cannot land in a newer block.
    CoreMemory::Get().SetAccess(buffer, kNoAccess);
    self.freedPool_.push_back(std::move(it->second));
    self.pool_.erase(it);
    return EFI_SUCCESS;
  });
}

EFI_STATUS DxeCore::NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                             const EFI_GUID *group, EFI_EVENT *event) {
  if (!event) return EFI_INVALID_PARAMETER;
  // Only a notify-signal event needs a function and a TPL above TPL_APPLICATION, up to
  // TPL_HIGH_LEVEL. At TPL_APPLICATION it could not run, since dispatch wants a TPL above the
  // current one.
  if ((type & EVT_NOTIFY_SIGNAL) && (!notify || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL))
    return EFI_INVALID_PARAMETER;
  Out(machine_, event, "CreateEvent", "Event");
  auto ev = std::make_unique<Event>();
  ev->handle = CoreBlock(Region::Handles, 16, kNoAccess);
  ev->handle.as<uint32_t>()[0] = kEventSignature;
  ev->handle.as<uint32_t>()[1] = (uint32_t)events_.size();
  ev->type = type;
  ev->tpl = tpl;
  ev->notify = notify;
  ev->context = context;
  // Records the creator, so that dispatch can attribute the call and skip it if that image has
  // been unloaded.
  ev->image = currentImage_;
  if (group) {
    ev->hasGroup = true;
    ev->group = *group;
  }
  *event = ev->Value();
  events_.push_back(std::move(ev));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCore::CreateEventImpl(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                           VOID *context, EFI_EVENT *event) {
  DxeCore &self = Self();
  return Serve<services::kCreateEvent>(self.machine_, {type, tpl, notify, context}, [&] {
    return self.NewEvent(type, tpl, notify, context, nullptr, event);
  });
}

EFI_STATUS EFIAPI DxeCore::CreateEventExImpl(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                             const VOID *context, const EFI_GUID *group,
                                             EFI_EVENT *event) {
  DxeCore &self = Self();
  // Read ahead of Serve because the GUID's first word is one of the traced arguments. The other
  // services that take a GUID do the same.
  uint64_t groupWord = GuidWord(self.machine_, group, "CreateEventEx");
  return Serve<services::kCreateEventEx>(self.machine_, {type, tpl, notify, context, groupWord}, [&] {
    return self.NewEvent(type, tpl, notify, const_cast<VOID *>(context), group, event);
  });
}

EFI_STATUS EFIAPI DxeCore::SignalEventImpl(EFI_EVENT event) {
  DxeCore &self = Self();
  return Serve<services::kSignalEvent>(self.machine_, {event}, [&]() -> EFI_STATUS {
    Event *ev = self.AsEvent(event);
    if (!ev || ev->closed) return EFI_INVALID_PARAMETER;
    self.Signal(ev);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::CloseEventImpl(EFI_EVENT event) {
  DxeCore &self = Self();
  return Serve<services::kCloseEvent>(self.machine_, {event}, [&]() -> EFI_STATUS {
    Event *ev = self.AsEvent(event);
    if (!ev || ev->closed) return EFI_INVALID_PARAMETER;
    // The event is marked and not removed. Its block stays allocated, so the value cannot come
    // back as a new event, and a second close is refused.
    ev->closed = true;
    ev->pending = false;
    auto &regs = self.registrations_;
    // Dropping the registrations keeps later installations from looking at an event that can no
    // longer run.
    regs.erase(std::remove_if(regs.begin(), regs.end(), [&](auto &r) { return r.event == ev; }),
               regs.end());
    return EFI_SUCCESS;
  });
}

EFI_STATUS DxeCore::InstallInternal(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  Handle *h = nullptr;
  if (*handle == nullptr) {
    h = NewHandle();
    h->image = currentImage_;
  } else {
    h = AsHandle(*handle);
    if (!h) return EFI_INVALID_PARAMETER;
    // A handle carries a protocol once at most. An equal GUID is refused even when the interface
    // pointer is the same.
    for (auto &i : h->interfaces)
      if (i.first == guid) return EFI_INVALID_PARAMETER;
  }
  // The interface and the caller's handle are both in place before the dispatch below, since a
  // notification may run inside this call and look up the protocol at once.
  h->interfaces.push_back({guid, interface});
  *handle = h->Value();
  // Every registration for the protocol sees the new interface.
  for (auto &r : registrations_)
    if (r.protocol == guid && !r.event->closed) r.event->pending = true;
  DispatchPending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCore::InstallProtocolInterfaceImpl(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                        EFI_INTERFACE_TYPE type,
                                                        VOID *interface) {
  DxeCore &self = Self();
  Machine &m = self.machine_;
  const char *name = "InstallProtocolInterface";
  // The value is read now for the trace, because the body replaces a null handle with the new one.
  // Out is used since the service writes there.
  EFI_HANDLE given = handle ? *Out(m, handle, name, "Handle") : nullptr;
  uint64_t guidWord = GuidWord(m, protocol, name);
  return Serve<services::kInstallProtocolInterface>(m, {handle, given, guidWord, (uint64_t)type, interface},
                                                    [&]() -> EFI_STATUS {
    if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return self.InstallInternal(handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI DxeCore::UninstallProtocolInterfaceImpl(EFI_HANDLE handle, EFI_GUID *protocol,
                                                          VOID *interface) {
  DxeCore &self = Self();
  uint64_t guidWord = GuidWord(self.machine_, protocol, "UninstallProtocolInterface");
  return Serve<services::kUninstallProtocolInterface>(self.machine_, {handle, guidWord, interface},
                                                      [&]() -> EFI_STATUS {
    Handle *h = self.AsHandle(handle);
    // Both the GUID and the interface pointer must match. An unknown handle, a null GUID and a
    // wrong interface give the same EFI_NOT_FOUND. The handle itself remains, even with no
    // interfaces left.
    if (h)
      for (auto it = h->interfaces.begin(); it != h->interfaces.end(); ++it)
        if (protocol && it->first == *protocol && it->second == interface) {
          h->interfaces.erase(it);
          return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
  });
}

EFI_STATUS EFIAPI DxeCore::HandleProtocolImpl(EFI_HANDLE handle, EFI_GUID *protocol,
                                              VOID **interface) {
  DxeCore &self = Self();
  uint64_t guidWord = GuidWord(self.machine_, protocol, "HandleProtocol");
  return Serve<services::kHandleProtocol>(self.machine_, {handle, guidWord}, [&]() -> EFI_STATUS {
    if (!protocol || !interface) return EFI_INVALID_PARAMETER;
    Out(self.machine_, interface, "HandleProtocol", "Interface");
    // An unknown handle and a known one without the protocol get the same answer, and the caller's
    // pointer is then left as it was.
    if (Handle *h = self.AsHandle(handle))
      for (auto &i : h->interfaces)
        if (i.first == *protocol) {
          *interface = i.second;
          return EFI_SUCCESS;
        }
    return EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI DxeCore::RegisterProtocolNotifyImpl(EFI_GUID *protocol, EFI_EVENT event,
                                                      VOID **registration) {
  DxeCore &self = Self();
  uint64_t guidWord = GuidWord(self.machine_, protocol, "RegisterProtocolNotify");
  return Serve<services::kRegisterProtocolNotify>(self.machine_, {guidWord, event, registration},
                                                  [&]() -> EFI_STATUS {
    Event *ev = self.AsEvent(event);
    if (!protocol || !ev || ev->closed || !registration) return EFI_INVALID_PARAMETER;
    Out(self.machine_, registration, "RegisterProtocolNotify", "Registration");
    // Registering does not make the event pending for interfaces already installed, so a driver
    // has to look for those itself. The registration value handed back is the event's own value.
    self.registrations_.push_back({*protocol, ev});
    *registration = ev->Value();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::LocateProtocolImpl(EFI_GUID *protocol, VOID *registration,
                                              VOID **interface) {
  DxeCore &self = Self();
  uint64_t guidWord = GuidWord(self.machine_, protocol, "LocateProtocol");
  return Serve<services::kLocateProtocol>(self.machine_, {guidWord, registration, interface}, [&]() -> EFI_STATUS {
    if (!protocol || !interface) return EFI_INVALID_PARAMETER;
    Out(self.machine_, interface, "LocateProtocol", "Interface");
    void *found = self.Locate(*protocol);
    // Locate alone cannot tell an absent protocol from one installed with a null interface. The
    // second lookup settles it, and a null interface counts as found.
    if (!found && self.HandlesWith(*protocol).empty()) {
      *interface = nullptr;
      return EFI_NOT_FOUND;
    }
    *interface = found;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::InstallConfigurationTableImpl(EFI_GUID *guid, VOID *table) {
  DxeCore &self = Self();
  uint64_t guidWord = GuidWord(self.machine_, guid, "InstallConfigurationTable");
  return self.machine_.TracedCall("InstallConfigurationTable", {guidWord, table}, [&]() -> EFI_STATUS {
    if (!guid) return EFI_INVALID_PARAMETER;
    // The false of a full table becomes EFI_OUT_OF_RESOURCES, and the table keeps its earlier
    // entries.
    return self.AddConfigurationTable(*guid, table) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  });
}

EFI_STATUS EFIAPI DxeCore::StallImpl(UINTN us) {
  DxeCore &self = Self();
  // The body waits for nothing; the requested time goes into the trace as the call's argument.
  return self.machine_.TracedCall("Stall", {us}, [&]() -> EFI_STATUS {
    return EFI_SUCCESS;
  });
}

// One function without parameters can stand in slots of differing signatures, because in the
// 64-bit UEFI calling convention the caller cleans up its own arguments. The driver gets
// EFI_UNSUPPORTED and runs on, and the count shows that it happened.
EFI_STATUS EFIAPI DxeCore::UnexpectedImpl() {
  DxeCore &self = Self();
  self.unexpectedCalls++;
  return self.machine_.TracedCall("UnexpectedDxeService", {}, [&]() -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI DxeCore::GetVariableImpl(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes,
                                           UINTN *dataSize, VOID *data) {
  DxeCore &self = Self();
  Machine &m = self.machine_;
  const char *service = "GetVariable";
  Name(m, name, service);
  uint64_t guidWord = GuidWord(m, guid, service);
  // Taken before the call, since the same variable also carries the resulting size back to the
  // caller. A null pointer is traced as size 0 and passed on to the store to answer.
  UINTN size = dataSize ? *Out(m, dataSize, service, "DataSize") : 0;
  return Serve<services::kDxeGetVariable>(m, {name, guidWord, attributes, size, data}, [&] {
    Out(m, attributes, service, "Attributes");
    // The data buffer is the size the caller says it is; the store writes no more.
    if (dataSize) Out(m, data, service, "Data", size);
    return self.variables_.Get(name, guid, attributes, dataSize, data);
  });
}

EFI_STATUS EFIAPI DxeCore::SetVariableImpl(CHAR16 *name, EFI_GUID *guid, UINT32 attributes,
                                           UINTN dataSize, VOID *data) {
  DxeCore &self = Self();
  Machine &m = self.machine_;
  const char *service = "SetVariable";
  Name(m, name, service);
  uint64_t guidWord = GuidWord(m, guid, service);
  // The whole buffer is checked for reading before the call is traced, so the store takes its
  // dataSize bytes from memory the module may read.
  In(m, static_cast<const uint8_t *>(data), service, "Data", dataSize);
  return Serve<services::kSetVariable>(m, {name, guidWord, attributes, dataSize, data},
                                       [&] { return self.variables_.Put(name, guid, attributes, dataSize, data); });
}

}  // namespace sim
