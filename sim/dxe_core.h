// Simulated DXE core: a system table with real boot-services and
// runtime-services tables, a protocol database with handles, events with
// notification at TPL_CALLBACK, event groups, protocol-notify registrations,
// tracked pool, a configuration table carrying the HOB list, and the
// variable services over a variable store. Every call is traced under its
// service name and can be failed through the machine's fault injector, by the
// rules sim/service.h declares.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/hob_list.h"
#include "sim/machine.h"
#include "sim/variable_store.h"
#include "uefi/dxe.h"

namespace sim {

class DxeCore {
 public:
  DxeCore(Machine &machine, VariableStore &variables, bool withHobList = true);
  ~DxeCore();
  DxeCore(const DxeCore &) = delete;
  DxeCore &operator=(const DxeCore &) = delete;

  EFI_SYSTEM_TABLE *SystemTable() { return &system_; }
  HobList &Hobs() { return hobs_; }
  // Adds a configuration-table entry (the HOB list is entry 0 when present).
  void AddConfigurationTable(const EFI_GUID &guid, void *table);
  void ClearConfigurationTable();

  // Starts a driver image: a new image handle, the entry called at
  // TPL_APPLICATION. An error result unloads the image; any later callback
  // into it is counted in callbacksIntoUnloadedImages instead of being run.
  typedef EFI_STATUS(EFIAPI *ImageEntry)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  EFI_STATUS StartImage(const std::string &name, ImageEntry entry);

  // Installs an interface as another driver would (traced, may notify).
  EFI_STATUS Install(const EFI_GUID &guid, void *interface, EFI_HANDLE *handle = nullptr);
  // Signals the ready-to-boot event group as the boot manager does.
  void SignalReadyToBoot();
  void *Locate(const EFI_GUID &guid) const;
  // Handles that carry this protocol, in installation order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &guid) const;

  // State that tests examine.
  EFI_TPL currentTpl = TPL_APPLICATION;
  size_t OpenEvents() const;
  size_t OutstandingPool() const { return pool_.size(); }
  unsigned badFrees = 0;  // frees of memory the pool never handed out, or twice
  unsigned callbacksIntoUnloadedImages = 0;
  unsigned unexpectedCalls = 0;
  // Notify functions run so far, by event, in order.
  std::vector<EFI_EVENT> notificationsRun;

  // Hand out pool memory to a producer inside the simulator (e.g. a record copy).
  void *AllocatePoolFor(size_t size);
  bool IsPool(const void *p) const { return pool_.count(const_cast<void *>(p)) != 0; }

  Machine &machine() { return machine_; }
  VariableStore &variables() { return variables_; }

 private:
  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    VOID *context;
    bool hasGroup = false;
    EFI_GUID group{};
    bool closed = false;
    bool pending = false;
    int image = -1;
  };
  struct Registration {
    EFI_GUID protocol;
    Event *event;
  };
  struct Handle {
    std::vector<std::pair<EFI_GUID, void *>> interfaces;
    int image = -1;
  };
  struct Image {
    std::string name;
    bool unloaded = false;
  };

  void Signal(Event *ev);
  bool Runnable(const Event &e) const;
  EFI_STATUS NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                      const EFI_GUID *group, EFI_EVENT *event);
  void DispatchPending();
  Event *AsEvent(EFI_EVENT e);
  static DxeCore &Self();

  static EFI_TPL EFIAPI RaiseTplImpl(EFI_TPL);
  static VOID EFIAPI RestoreTplImpl(EFI_TPL);
  static EFI_STATUS EFIAPI AllocatePoolImpl(UINT32, UINTN, VOID **);
  static EFI_STATUS EFIAPI FreePoolImpl(VOID *);
  static EFI_STATUS EFIAPI CreateEventImpl(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *);
  static EFI_STATUS EFIAPI CreateEventExImpl(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *,
                                             const EFI_GUID *, EFI_EVENT *);
  static EFI_STATUS EFIAPI SignalEventImpl(EFI_EVENT);
  static EFI_STATUS EFIAPI CloseEventImpl(EFI_EVENT);
  static EFI_STATUS EFIAPI InstallProtocolInterfaceImpl(EFI_HANDLE *, EFI_GUID *,
                                                        EFI_INTERFACE_TYPE, VOID *);
  static EFI_STATUS EFIAPI UninstallProtocolInterfaceImpl(EFI_HANDLE, EFI_GUID *, VOID *);
  static EFI_STATUS EFIAPI HandleProtocolImpl(EFI_HANDLE, EFI_GUID *, VOID **);
  static EFI_STATUS EFIAPI RegisterProtocolNotifyImpl(EFI_GUID *, EFI_EVENT, VOID **);
  static EFI_STATUS EFIAPI LocateProtocolImpl(EFI_GUID *, VOID *, VOID **);
  static EFI_STATUS EFIAPI InstallConfigurationTableImpl(EFI_GUID *, VOID *);
  static EFI_STATUS EFIAPI StallImpl(UINTN);
  static EFI_STATUS EFIAPI UnexpectedImpl();
  static EFI_STATUS EFIAPI GetVariableImpl(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *, VOID *);
  static EFI_STATUS EFIAPI SetVariableImpl(CHAR16 *, EFI_GUID *, UINT32, UINTN, VOID *);

  EFI_STATUS InstallInternal(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);

  Machine &machine_;
  VariableStore &variables_;
  HobList hobs_;
  EFI_SYSTEM_TABLE system_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<std::unique_ptr<Event>> events_;
  std::vector<Registration> registrations_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<Image> images_;
  int currentImage_ = -1;
  std::map<void *, std::unique_ptr<uint64_t[]>> pool_;
  DxeCore *previous_;
};

}  // namespace sim
