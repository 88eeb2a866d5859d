// Simulated PEI core: a real EFI_PEI_SERVICES table handed over as a PEI core
// does (also through the word below the IDT base), a PPI database, pool, a HOB
// list and the read-only variable PPI over a variable store. Every service
// call is traced and can be failed through the machine's fault injector under
// the service's name ("InstallPpi", "LocatePpi", "GetHobList", "CreateHob",
// "AllocatePool", "GetVariable"), by the rules sim/service.h declares. Its
// tables, pool and HOB list lie in core memory (sim/core_memory.h): the
// services pointer first and the variable PPI next in the PEI tables region,
// the same addresses in a 32-bit and a 64-bit process.
#pragma once
#include <memory>
#include <vector>

#include "sim/core_memory.h"
#include "sim/hob_list.h"
#include "sim/machine.h"
#include "sim/variable_store.h"
#include "uefi/pei.h"

namespace sim {

class PeiCore {
 public:
  // variables may be null; the read-only variable PPI is then never installed.
  PeiCore(Machine &machine, VariableStore *variables);
  ~PeiCore();
  PeiCore(const PeiCore &) = delete;
  PeiCore &operator=(const PeiCore &) = delete;

  const EFI_PEI_SERVICES **Services() { return servicesPtr_; }
  HobList &Hobs() { return hobs_; }

  void InstallVariablePpi();
  // Another PEIM's PPI, installed without going through the traced service.
  void AddPpi(const EFI_GUID &guid, void *ppi);

  struct InstalledPpi {
    EFI_GUID guid;
    void *ppi;
    const EFI_PEI_PPI_DESCRIPTOR *descriptor;
  };
  const std::vector<InstalledPpi> &Ppis() const { return ppis_; }
  void *FindPpi(const EFI_GUID &guid, unsigned instance = 0) const;

  // Pool handed out so far, in bytes and allocations.
  size_t poolBytes = 0;
  size_t poolAllocations = 0;
  // Make GetHobList succeed but store a null list.
  bool hobListMissing = false;
  // Calls of services the modules must never use.
  unsigned unexpectedCalls = 0;

  VariableStore *variables() { return variables_; }
  Machine &machine() { return machine_; }

 private:
  static EFI_STATUS EFIAPI InstallPpiImpl(const EFI_PEI_SERVICES **ps,
                                          const EFI_PEI_PPI_DESCRIPTOR *list);
  static EFI_STATUS EFIAPI LocatePpiImpl(const EFI_PEI_SERVICES **ps, const EFI_GUID *guid,
                                         UINTN instance, EFI_PEI_PPI_DESCRIPTOR **desc,
                                         VOID **ppi);
  static EFI_STATUS EFIAPI GetHobListImpl(const EFI_PEI_SERVICES **ps, VOID **list);
  static EFI_STATUS EFIAPI CreateHobImpl(const EFI_PEI_SERVICES **ps, UINT16 type, UINT16 length,
                                         VOID **hob);
  static EFI_STATUS EFIAPI AllocatePoolImpl(const EFI_PEI_SERVICES **ps, UINTN size,
                                            VOID **buffer);
  static EFI_STATUS EFIAPI UnexpectedImpl(const EFI_PEI_SERVICES **ps);
  static EFI_STATUS EFIAPI GetVariableImpl(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *self,
                                           const CHAR16 *name, const EFI_GUID *guid,
                                           UINT32 *attributes, UINTN *dataSize, VOID *data);
  static EFI_STATUS EFIAPI NextVariableNameImpl(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *self,
                                                UINTN *, CHAR16 *, EFI_GUID *);
  static PeiCore &Self();

  Machine &machine_;
  VariableStore *variables_;
  CoreBlock cellBlock_, variablePpiBlock_, servicesBlock_, idtBlock_;
  const EFI_PEI_SERVICES **servicesPtr_;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *variablePpi_;
  EFI_PEI_SERVICES *services_;
  UINTN *idt_;
  HobList hobs_;
  std::vector<InstalledPpi> ppis_;
  std::vector<CoreBlock> pool_;
  PeiCore *previous_;
};

}  // namespace sim
