// Simulated DXE core: a system table with real boot-services and
// runtime-services tables, a protocol database with handles, events with
// notification at TPL_CALLBACK, event groups, protocol-notify registrations,
// tracked pool, a configuration table carrying the HOB list, and the
// variable services over a variable store. Every call is traced under its
// service name and can be failed through the machine's fault injector, by the
// rules sim/service.h declares. Its tables, HOB list, pool, handles and events
// lie in core memory (sim/core_memory.h), at the same addresses on every run;
// module code may only read the tables (its reads of the system table, the
// configuration table and the HOB list are traced) and use the pool it was
// given, and a pointer it hands a service must be memory it may use
// (sim/module_call.h).
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/core_memory.h"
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

  EFI_SYSTEM_TABLE *SystemTable() { return system_; }
  HobList &Hobs() { return hobs_; }
  // Another HOB list in core memory that the core keeps, e.g. to stand behind
  // a configuration-table entry of its own.
  HobList &OtherHobList();
  // Adds a configuration-table entry (the HOB list is entry 1 when present,
  // behind another table); false when the table is full.
  bool AddConfigurationTable(const EFI_GUID &guid, void *table);
  void ClearConfigurationTable();
  static constexpr size_t kConfigurationTableCapacity = 64;

  // Starts a driver image: a new image handle, the entry called at
  // TPL_APPLICATION. An error result unloads the image; any later callback
  // into it is counted in callbacksIntoUnloadedImages instead of being run.
  typedef EFI_STATUS(EFIAPI *ImageEntry)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  EFI_STATUS StartImage(const std::string &name, ImageEntry entry);

  // Installs an interface as another driver would (traced, may notify).
  EFI_STATUS Install(const EFI_GUID &guid, void *interface, EFI_HANDLE *handle = nullptr);
  // Signals the ready-to-boot event group as the boot manager does.
  void SignalReadyToBoot();
  // LocateProtocol as another driver calls it (traced), through the core's own
  // service, not through a table module code may have damaged.
  EFI_STATUS LocateProtocol(const EFI_GUID &guid, void **interface);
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
  // What differs in the system table and the boot- and runtime-services
  // tables from what the core wrote there, one line per field: module code
  // that wrote into them (a host build can; an image's write is refused).
  std::vector<std::string> DamagedTables() const;

  // Hand out pool memory to a producer inside the simulator (e.g. a record
  // copy), or to another driver's buffers; nullptr when the pool is full.
  void *AllocatePoolFor(size_t size);
  bool IsPool(const void *p) const { return pool_.count(const_cast<void *>(p)) != 0; }

  Machine &machine() { return machine_; }
  const Machine &machine() const { return machine_; }
  VariableStore &variables() { return variables_; }

 private:
  struct Event {
    CoreBlock handle;  // the EFI_EVENT module code is given: an address in core memory
    EFI_EVENT Value() const { return handle.get(); }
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
    CoreBlock block;  // the EFI_HANDLE: an address in core memory
    EFI_HANDLE Value() const { return block.get(); }
    std::vector<std::pair<EFI_GUID, void *>> interfaces;
    int image = -1;
  };
  struct Image {
    std::string name;
    bool unloaded = false;
  };

  Handle *NewHandle();
  Handle *AsHandle(EFI_HANDLE h);
  void KeepTables();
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
  CoreBlock systemBlock_, bootBlock_, runtimeBlock_, configBlock_, otherTableBlock_;
  // Where Install, as another driver, keeps the handle it is given when its caller keeps none.
  CoreBlock installerHandle_;
  EFI_SYSTEM_TABLE *system_;
  EFI_BOOT_SERVICES *boot_;
  EFI_RUNTIME_SERVICES *runtime_;
  EFI_CONFIGURATION_TABLE *config_;
  size_t configCount_ = 0;
  // The three tables as the core last wrote them.
  std::vector<uint8_t> tablesKept_;
  HobList hobs_;
  std::vector<std::unique_ptr<HobList>> otherHobLists_;
  std::vector<std::unique_ptr<Event>> events_;
  std::vector<Registration> registrations_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<Image> images_;
  int currentImage_ = -1;
  std::map<void *, CoreBlock> pool_;
  // Freed pool stays out of use while the core lives: a later access to it is caught.
  std::vector<CoreBlock> freedPool_;
  DxeCore *previous_;
};

}  // namespace sim
