// PCD_PROTOCOL over a token database. Get8/16/32/64 return the token's value
// cut to their width; an unknown token reads 0, as a database built without it
// would. Calls are traced as "Pcd.Get32" and so on; other members trap. The
// members have no status to fail with: a fault armed on one replaces the value
// it returns by the fault's value.
#pragma once
#include <cstdint>
#include <map>

#include "sim/dxe_core.h"
#include "uefi/pcd.h"

namespace sim {

class PcdDatabase {
 public:
  explicit PcdDatabase(Machine &machine);
  ~PcdDatabase();
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  std::map<UINTN, uint64_t> tokens;
  unsigned unexpectedCalls = 0;

  PCD_PROTOCOL *Protocol() { return protocol_; }
  // Installs the protocol on a new handle, as the PCD driver would.
  EFI_STATUS Install(DxeCore &dxe) { return dxe.Install(gPcdProtocolGuid, protocol_); }

 private:
  static PcdDatabase &Self();
  template <const Service &S>
  uint64_t Get(UINTN token);
  static UINT8 EFIAPI Get8Impl(UINTN);
  static UINT16 EFIAPI Get16Impl(UINTN);
  static UINT32 EFIAPI Get32Impl(UINTN);
  static UINT64 EFIAPI Get64Impl(UINTN);
  static VOID EFIAPI SetSkuImpl(UINTN);
  static VOID *EFIAPI GetPtrImpl(UINTN);
  static BOOLEAN EFIAPI GetBoolImpl(UINTN);
  static UINTN EFIAPI GetSizeImpl(UINTN);

  Machine &machine_;
  CoreBlock protocolBlock_;  // in core memory, as module code reads it
  PCD_PROTOCOL *protocol_;
  PcdDatabase *previous_;
};

}  // namespace sim
