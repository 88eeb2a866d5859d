#include "sim/pei_core.h"

#include <cstring>
#include <stdexcept>

#include "sim/service.h"

namespace sim {

namespace {
PeiCore *gPei = nullptr;
constexpr size_t kIdtEntries = 64;
}  // namespace

PeiCore &PeiCore::Self() {
  if (!gPei) throw std::logic_error("no simulated PEI core");
  return *gPei;
}

// The services pointer and the variable PPI, which calls name, come first
// and at the same offsets in either width.
PeiCore::PeiCore(Machine &machine, VariableStore *variables)
    : machine_(machine),
      variables_(variables),
      cellBlock_(Region::PeiTables, sizeof(void *), kRead),
      variablePpiBlock_(Region::PeiTables, sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI), kRead),
      servicesBlock_(Region::PeiTables, sizeof(EFI_PEI_SERVICES), kRead),
      idtBlock_(Region::PeiTables, (1 + kIdtEntries * 8 / sizeof(UINTN)) * sizeof(UINTN), kRead),
      servicesPtr_(cellBlock_.as<const EFI_PEI_SERVICES *>()),
      variablePpi_(variablePpiBlock_.as<EFI_PEI_READ_ONLY_VARIABLE2_PPI>()),
      services_(servicesBlock_.as<EFI_PEI_SERVICES>()),
      idt_(idtBlock_.as<UINTN>()),
      hobs_(Region::PeiHob),
      previous_(gPei) {
  gPei = this;
  *servicesPtr_ = services_;
  services_->Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  services_->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  // Every slot first points at the trap for services the modules must not use.
  EFI_PEI_UNUSED_SERVICE *first = reinterpret_cast<EFI_PEI_UNUSED_SERVICE *>(
      reinterpret_cast<uint8_t *>(services_) + sizeof(EFI_TABLE_HEADER));
  size_t count = (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  for (size_t i = 0; i < count; i++) first[i] = &UnexpectedImpl;
  services_->CpuIo = nullptr;
  services_->PciCfg = nullptr;
  services_->InstallPpi = &InstallPpiImpl;
  services_->LocatePpi = &LocatePpiImpl;
  services_->GetHobList = &GetHobListImpl;
  services_->CreateHob = &CreateHobImpl;
  services_->AllocatePool = &AllocatePoolImpl;

  // The IA32 PEI core keeps the services pointer in the word below the IDT.
  idt_[0] = reinterpret_cast<UINTN>(servicesPtr_);
  machine.idtBase = reinterpret_cast<uintptr_t>(&idt_[1]);
  machine.idtLimit = kIdtEntries * 8 - 1;

  variablePpi_->GetVariable = &GetVariableImpl;
  variablePpi_->NextVariableName = &NextVariableNameImpl;
  if (variables_) InstallVariablePpi();
}

PeiCore::~PeiCore() {
  if (gPei == this) gPei = previous_;
  if (machine_.idtBase == reinterpret_cast<uintptr_t>(&idt_[1])) machine_.idtBase = 0;
}

void PeiCore::InstallVariablePpi() { AddPpi(gEfiPeiReadOnlyVariable2PpiGuid, variablePpi_); }

void PeiCore::AddPpi(const EFI_GUID &guid, void *ppi) { ppis_.push_back({guid, ppi, nullptr}); }

void *PeiCore::FindPpi(const EFI_GUID &guid, unsigned instance) const {
  for (auto &p : ppis_)
    if (p.guid == guid && instance-- == 0) return p.ppi;
  return nullptr;
}

EFI_STATUS EFIAPI PeiCore::InstallPpiImpl(const EFI_PEI_SERVICES **ps,
                                          const EFI_PEI_PPI_DESCRIPTOR *list) {
  PeiCore &self = Self();
  return Serve<services::kInstallPpi>(self.machine_, {ps, list}, [&]() -> EFI_STATUS {
    if (ps != self.Services() || !list) return EFI_INVALID_PARAMETER;
    for (const EFI_PEI_PPI_DESCRIPTOR *d = list;; d++) {
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || !d->Guid) return EFI_INVALID_PARAMETER;
      self.ppis_.push_back({*d->Guid, d->Ppi, d});
      if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI PeiCore::LocatePpiImpl(const EFI_PEI_SERVICES **ps, const EFI_GUID *guid,
                                         UINTN instance, EFI_PEI_PPI_DESCRIPTOR **desc,
                                         VOID **ppi) {
  PeiCore &self = Self();
  return Serve<services::kLocatePpi>(self.machine_, {ps, guid ? guid->Data1 : 0, instance, desc},
                                     [&]() -> EFI_STATUS {
    if (!guid || !ppi) return EFI_INVALID_PARAMETER;
    UINTN n = instance;
    for (auto &p : self.ppis_)
      if (p.guid == *guid && n-- == 0) {
        *ppi = p.ppi;
        if (desc) *desc = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(p.descriptor);
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  });
}

EFI_STATUS EFIAPI PeiCore::GetHobListImpl(const EFI_PEI_SERVICES **ps, VOID **list) {
  PeiCore &self = Self();
  return Serve<services::kGetHobList>(self.machine_, {ps}, [&]() -> EFI_STATUS {
    if (!list) return EFI_INVALID_PARAMETER;
    *list = self.hobListMissing ? nullptr : self.hobs_.Head();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI PeiCore::CreateHobImpl(const EFI_PEI_SERVICES **ps, UINT16 type,
                                         UINT16 length, VOID **hob) {
  PeiCore &self = Self();
  return Serve<services::kCreateHob>(self.machine_, {ps, type, length}, [&]() -> EFI_STATUS {
    if (!hob) return EFI_INVALID_PARAMETER;
    void *p = self.hobs_.Create(type, length);
    if (!p) return EFI_OUT_OF_RESOURCES;
    *hob = p;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI PeiCore::AllocatePoolImpl(const EFI_PEI_SERVICES **ps, UINTN size,
                                            VOID **buffer) {
  PeiCore &self = Self();
  return Serve<services::kPeiAllocatePool>(self.machine_, {ps, size}, [&]() -> EFI_STATUS {
    if (!buffer) return EFI_INVALID_PARAMETER;
    // Pool is not zeroed by a PEI core; fill it so that unset bytes show.
    CoreBlock block = CoreBlock::Try(Region::PeiPool, size, kReadWrite, 8, 0xA5);
    if (!block) return EFI_OUT_OF_RESOURCES;
    *buffer = block.get();
    self.pool_.push_back(std::move(block));
    self.poolBytes += size;
    self.poolAllocations++;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI PeiCore::UnexpectedImpl(const EFI_PEI_SERVICES **) {
  PeiCore &self = Self();
  self.unexpectedCalls++;
  return self.machine_.TracedCall("UnexpectedPeiService", {}, [&]() -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI PeiCore::GetVariableImpl(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *self_,
                                           const CHAR16 *name, const EFI_GUID *guid,
                                           UINT32 *attributes, UINTN *dataSize, VOID *data) {
  PeiCore &self = Self();
  return Serve<services::kPeiGetVariable>(self.machine_, {self_, guid ? guid->Data1 : 0, attributes,
                                                          dataSize ? (uint64_t)*dataSize : 0},
                                          [&](const ServiceCall &call) -> EFI_STATUS {
    if (self_ != self.variablePpi_) return EFI_INVALID_PARAMETER;
    return call.Done(self.variables_ ? self.variables_->Get(name, guid, attributes, dataSize, data)
                                     : EFI_NOT_FOUND);
  });
}

EFI_STATUS EFIAPI PeiCore::NextVariableNameImpl(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *, UINTN *,
                                                CHAR16 *, EFI_GUID *) {
  PeiCore &self = Self();
  self.unexpectedCalls++;
  return self.machine_.TracedCall("UnexpectedNextVariableName", {}, [&]() -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  });
}

}  // namespace sim
