#include "sim/dxe_core.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/module_call.h"
#include "sim/service.h"

namespace sim {

namespace {
DxeCore *gDxe = nullptr;

// Some other table ahead of the HOB list, so that a scan has to look.
constexpr EFI_GUID kOtherTableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
UINT64 gOtherTable[4] = {};

uint64_t P(const void *p) { return (uint64_t)(uintptr_t)p; }

}  // namespace

DxeCore &DxeCore::Self() {
  if (!gDxe) throw std::logic_error("no simulated DXE core");
  return *gDxe;
}

DxeCore::DxeCore(Machine &machine, VariableStore &variables, bool withHobList)
    : machine_(machine), variables_(variables), previous_(gDxe) {
  gDxe = this;
  // Every member a driver must not use traps.
  auto trap = [](auto &table) {
    using T = std::remove_reference_t<decltype(table)>;
    auto *first = reinterpret_cast<EFI_UNUSED_SERVICE *>(reinterpret_cast<uint8_t *>(&table) +
                                                         sizeof(EFI_TABLE_HEADER));
    size_t count = (sizeof(T) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
    for (size_t i = 0; i < count; i++) first[i] = &DxeCore::UnexpectedImpl;
  };
  trap(boot_);
  trap(runtime_);
  boot_.Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  boot_.Hdr.HeaderSize = sizeof(boot_);
  boot_.RaiseTPL = &RaiseTplImpl;
  boot_.RestoreTPL = &RestoreTplImpl;
  boot_.AllocatePool = &AllocatePoolImpl;
  boot_.FreePool = &FreePoolImpl;
  boot_.CreateEvent = &CreateEventImpl;
  boot_.SignalEvent = &SignalEventImpl;
  boot_.CloseEvent = &CloseEventImpl;
  boot_.InstallProtocolInterface = &InstallProtocolInterfaceImpl;
  boot_.UninstallProtocolInterface = &UninstallProtocolInterfaceImpl;
  boot_.HandleProtocol = &HandleProtocolImpl;
  boot_.Reserved = nullptr;
  boot_.RegisterProtocolNotify = &RegisterProtocolNotifyImpl;
  boot_.InstallConfigurationTable = &InstallConfigurationTableImpl;
  boot_.Stall = &StallImpl;
  boot_.LocateProtocol = &LocateProtocolImpl;
  boot_.CreateEventEx = &CreateEventExImpl;

  runtime_.Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  runtime_.Hdr.HeaderSize = sizeof(runtime_);
  runtime_.GetVariable = &GetVariableImpl;
  runtime_.SetVariable = &SetVariableImpl;

  system_.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  system_.Hdr.HeaderSize = sizeof(system_);
  system_.BootServices = &boot_;
  system_.RuntimeServices = &runtime_;
  config_.reserve(16);
  AddConfigurationTable(kOtherTableGuid, gOtherTable);
  if (withHobList) AddConfigurationTable(gEfiHobListGuid, hobs_.Head());
}

DxeCore::~DxeCore() {
  if (gDxe == this) gDxe = previous_;
}

void DxeCore::AddConfigurationTable(const EFI_GUID &guid, void *table) {
  config_.push_back({guid, table});
  system_.NumberOfTableEntries = config_.size();
  system_.ConfigurationTable = config_.data();
}

void DxeCore::ClearConfigurationTable() {
  config_.clear();
  system_.NumberOfTableEntries = 0;
  system_.ConfigurationTable = config_.data();
}

EFI_STATUS DxeCore::StartImage(const std::string &name, ImageEntry entry) {
  images_.push_back({name, false});
  int idx = (int)images_.size() - 1;
  handles_.push_back(std::make_unique<Handle>());
  handles_.back()->image = idx;
  ReturnScope started(machine_, machine_.TraceCall("StartImage:" + name));
  EFI_HANDLE imageHandle = handles_.back().get();
  int savedImage = currentImage_;
  EFI_TPL savedTpl = currentTpl;
  currentImage_ = idx;
  currentTpl = TPL_APPLICATION;
  EFI_STATUS st;
  try {
    st = CallModule(machine_, entry, imageHandle, &system_);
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
  if (EFI_ERROR(st)) images_[idx].unloaded = true;
  return st;
}

EFI_STATUS DxeCore::Install(const EFI_GUID &guid, void *interface, EFI_HANDLE *handle) {
  EFI_HANDLE local = nullptr;
  return InstallProtocolInterfaceImpl(handle ? handle : &local, const_cast<EFI_GUID *>(&guid),
                                      EFI_NATIVE_INTERFACE, interface);
}

void DxeCore::SignalReadyToBoot() {
  ReturnScope signalled(machine_, machine_.TraceCall("SignalReadyToBoot"));
  for (auto &e : events_)
    if (!e->closed && e->hasGroup && e->group == gEfiEventReadyToBootGuid) e->pending = true;
  DispatchPending();
}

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
      if (i.first == guid) out.push_back(h.get());
  return out;
}

size_t DxeCore::OpenEvents() const {
  return std::count_if(events_.begin(), events_.end(), [](auto &e) { return !e->closed; });
}

void *DxeCore::AllocatePoolFor(size_t size) {
  size_t words = (size + 7) / 8;
  std::unique_ptr<uint64_t[]> block(new uint64_t[words ? words : 1]);
  std::memset(block.get(), 0xAF, (words ? words : 1) * 8);
  void *p = block.get();
  pool_[p] = std::move(block);
  return p;
}

DxeCore::Event *DxeCore::AsEvent(EFI_EVENT e) {
  for (auto &ev : events_)
    if (ev.get() == e) return ev.get();
  return nullptr;
}

void DxeCore::Signal(Event *ev) {
  if (!ev || ev->closed) return;
  if (ev->hasGroup) {
    for (auto &e : events_)
      if (!e->closed && e->hasGroup && e->group == ev->group) e->pending = true;
  } else {
    ev->pending = true;
  }
  DispatchPending();
}

bool DxeCore::Runnable(const Event &e) const {
  return e.pending && !e.closed && (e.type & EVT_NOTIFY_SIGNAL) && e.notify;
}

// Runs pending notifications whose TPL is above the current one, as a DXE core
// does when the TPL drops: within the signalling call when it came from below
// TPL_CALLBACK, later otherwise.
void DxeCore::DispatchPending() {
  while (true) {
    Event *next = nullptr;
    for (auto &e : events_)
      if (Runnable(*e) && e->tpl > currentTpl && (!next || e->tpl > next->tpl))
        next = e.get();
    if (!next) return;
    next->pending = false;
    if (next->image >= 0 && images_[next->image].unloaded) {
      callbacksIntoUnloadedImages++;
      continue;
    }
    EFI_TPL savedTpl = currentTpl;
    int savedImage = currentImage_;
    currentTpl = next->tpl;
    currentImage_ = next->image;
    notificationsRun.push_back(next);
    ReturnScope notified(machine_, machine_.TraceCall("Notify", {P(next), P((void *)next->notify)}));
    try {
      CallModule(machine_, next->notify, (EFI_EVENT)next, next->context);
    } catch (...) {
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
  self.DispatchPending();
}

EFI_STATUS EFIAPI DxeCore::AllocatePoolImpl(UINT32 type, UINTN size, VOID **buffer) {
  DxeCore &self = Self();
  return Serve<services::kDxeAllocatePool>(self.machine_, {type, size}, [&]() -> EFI_STATUS {
    if (!buffer) return EFI_INVALID_PARAMETER;
    *buffer = self.AllocatePoolFor(size);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::FreePoolImpl(VOID *buffer) {
  DxeCore &self = Self();
  return Serve<services::kFreePool>(self.machine_, {P(buffer)}, [&]() -> EFI_STATUS {
    auto it = self.pool_.find(buffer);
    if (it == self.pool_.end()) {
      self.badFrees++;
      return EFI_INVALID_PARAMETER;
    }
    self.pool_.erase(it);
    return EFI_SUCCESS;
  });
}

EFI_STATUS DxeCore::NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                             const EFI_GUID *group, EFI_EVENT *event) {
  if (!event) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_SIGNAL) && (!notify || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL))
    return EFI_INVALID_PARAMETER;
  auto ev = std::make_unique<Event>();
  ev->type = type;
  ev->tpl = tpl;
  ev->notify = notify;
  ev->context = context;
  ev->image = currentImage_;
  if (group) {
    ev->hasGroup = true;
    ev->group = *group;
  }
  *event = ev.get();
  events_.push_back(std::move(ev));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCore::CreateEventImpl(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                           VOID *context, EFI_EVENT *event) {
  DxeCore &self = Self();
  return Serve<services::kCreateEvent>(self.machine_, {type, tpl, P((void *)notify), P(context)}, [&] {
    return self.NewEvent(type, tpl, notify, context, nullptr, event);
  });
}

EFI_STATUS EFIAPI DxeCore::CreateEventExImpl(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                             const VOID *context, const EFI_GUID *group,
                                             EFI_EVENT *event) {
  DxeCore &self = Self();
  return Serve<services::kCreateEventEx>(self.machine_, {type, tpl, P((void *)notify), P(context),
                                            group ? group->Data1 : 0}, [&] {
    return self.NewEvent(type, tpl, notify, const_cast<VOID *>(context), group, event);
  });
}

EFI_STATUS EFIAPI DxeCore::SignalEventImpl(EFI_EVENT event) {
  DxeCore &self = Self();
  return Serve<services::kSignalEvent>(self.machine_, {P(event)}, [&]() -> EFI_STATUS {
    Event *ev = self.AsEvent(event);
    if (!ev || ev->closed) return EFI_INVALID_PARAMETER;
    self.Signal(ev);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::CloseEventImpl(EFI_EVENT event) {
  DxeCore &self = Self();
  return Serve<services::kCloseEvent>(self.machine_, {P(event)}, [&]() -> EFI_STATUS {
    Event *ev = self.AsEvent(event);
    if (!ev || ev->closed) return EFI_INVALID_PARAMETER;
    ev->closed = true;
    ev->pending = false;
    auto &regs = self.registrations_;
    regs.erase(std::remove_if(regs.begin(), regs.end(), [&](auto &r) { return r.event == ev; }),
               regs.end());
    return EFI_SUCCESS;
  });
}

EFI_STATUS DxeCore::InstallInternal(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  Handle *h = nullptr;
  if (*handle == nullptr) {
    handles_.push_back(std::make_unique<Handle>());
    handles_.back()->image = currentImage_;
    h = handles_.back().get();
  } else {
    for (auto &x : handles_)
      if (x.get() == *handle) h = x.get();
    if (!h) return EFI_INVALID_PARAMETER;
    for (auto &i : h->interfaces)
      if (i.first == guid) return EFI_INVALID_PARAMETER;
  }
  h->interfaces.push_back({guid, interface});
  *handle = h;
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
  return Serve<services::kInstallProtocolInterface>(self.machine_, {P(handle), handle ? P(*handle) : 0, protocol ? protocol->Data1 : 0,
                           (uint64_t)type, P(interface)}, [&]() -> EFI_STATUS {
    if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return self.InstallInternal(handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI DxeCore::UninstallProtocolInterfaceImpl(EFI_HANDLE handle, EFI_GUID *protocol,
                                                          VOID *interface) {
  DxeCore &self = Self();
  return Serve<services::kUninstallProtocolInterface>(self.machine_, {P(handle), protocol ? protocol->Data1 : 0, P(interface)}, [&]() -> EFI_STATUS {
    for (auto &h : self.handles_)
      if (h.get() == handle)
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
  return Serve<services::kHandleProtocol>(self.machine_, {P(handle), protocol ? protocol->Data1 : 0}, [&]() -> EFI_STATUS {
    if (!protocol || !interface) return EFI_INVALID_PARAMETER;
    for (auto &h : self.handles_)
      if (h.get() == handle)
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
  return Serve<services::kRegisterProtocolNotify>(self.machine_, {protocol ? protocol->Data1 : 0, P(event), P(registration)}, [&]() -> EFI_STATUS {
    Event *ev = self.AsEvent(event);
    if (!protocol || !ev || ev->closed || !registration) return EFI_INVALID_PARAMETER;
    self.registrations_.push_back({*protocol, ev});
    *registration = ev;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::LocateProtocolImpl(EFI_GUID *protocol, VOID *registration,
                                              VOID **interface) {
  DxeCore &self = Self();
  return Serve<services::kLocateProtocol>(self.machine_, {protocol ? protocol->Data1 : 0, P(registration), P(interface)}, [&]() -> EFI_STATUS {
    if (!protocol || !interface) return EFI_INVALID_PARAMETER;
    void *found = self.Locate(*protocol);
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
  return self.machine_.TracedCall("InstallConfigurationTable", {guid ? guid->Data1 : 0, P(table)}, [&]() -> EFI_STATUS {
    if (!guid) return EFI_INVALID_PARAMETER;
    self.AddConfigurationTable(*guid, table);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI DxeCore::StallImpl(UINTN us) {
  DxeCore &self = Self();
  return self.machine_.TracedCall("Stall", {us}, [&]() -> EFI_STATUS {
    return EFI_SUCCESS;
  });
}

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
  return Serve<services::kDxeGetVariable>(self.machine_, {P(name), guid ? guid->Data1 : 0, P(attributes),
                                          dataSize ? (uint64_t)*dataSize : 0, P(data)},
                    [&] { return self.variables_.Get(name, guid, attributes, dataSize, data); });
}

EFI_STATUS EFIAPI DxeCore::SetVariableImpl(CHAR16 *name, EFI_GUID *guid, UINT32 attributes,
                                           UINTN dataSize, VOID *data) {
  DxeCore &self = Self();
  return Serve<services::kSetVariable>(self.machine_, {P(name), guid ? guid->Data1 : 0, attributes, dataSize, P(data)},
                    [&] { return self.variables_.Put(name, guid, attributes, dataSize, data); });
}

}  // namespace sim
