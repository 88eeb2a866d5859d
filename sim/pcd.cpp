/*
 * Serves PCD token lookups through a protocol table of plain static functions. They receive no
 * context pointer, so each finds its database through gPcd, which the constructor points at the
 * new object and the destructor sets back to the previous one. The width getters share Get, which
 * runs the lookup under Serve so that a fault can replace it; the other members count and trace
 * the call and return a neutral value.
 */
#include "sim/pcd.h"

#include <stdexcept>

#include "sim/service.h"

namespace sim {

namespace {
PcdDatabase *gPcd = nullptr;
}

PcdDatabase::PcdDatabase(Machine &machine)
    : machine_(machine),
      protocolBlock_(Region::Protocols, sizeof(PCD_PROTOCOL), kRead),
      protocol_(protocolBlock_.as<PCD_PROTOCOL>()),
      previous_(gPcd) {
  gPcd = this;
  CoreMemory::Get().Mark(protocol_, false, true);
  protocol_->SetSku = &SetSkuImpl;
  protocol_->Get8 = &Get8Impl;
  protocol_->Get16 = &Get16Impl;
  protocol_->Get32 = &Get32Impl;
  protocol_->Get64 = &Get64Impl;
  protocol_->GetPtr = &GetPtrImpl;
  protocol_->GetBool = &GetBoolImpl;
  protocol_->GetSize = &GetSizeImpl;
}

PcdDatabase::~PcdDatabase() {
  if (gPcd == this) gPcd = previous_;
}

PcdDatabase &PcdDatabase::Self() {
  if (!gPcd) throw std::logic_error("no simulated PCD database");
  return *gPcd;
}

template <const Service &S>
uint64_t PcdDatabase::Get(UINTN token) {
  // The getters cut this result to their width, an injected status included: 0x8000000000000003
  // armed on Get8 reaches the caller as 0x03.
  return Serve<S>(machine_, {token}, [&]() -> uint64_t {
    auto it = tokens.find(token);
    return it == tokens.end() ? 0 : it->second;
  });
}

UINT8 EFIAPI PcdDatabase::Get8Impl(UINTN token) { return (UINT8)Self().Get<services::kPcdGet8>(token); }
UINT16 EFIAPI PcdDatabase::Get16Impl(UINTN token) { return (UINT16)Self().Get<services::kPcdGet16>(token); }
UINT32 EFIAPI PcdDatabase::Get32Impl(UINTN token) { return (UINT32)Self().Get<services::kPcdGet32>(token); }
UINT64 EFIAPI PcdDatabase::Get64Impl(UINTN token) { return Self().Get<services::kPcdGet64>(token); }

VOID EFIAPI PcdDatabase::SetSkuImpl(UINTN sku) {
  // Goes to TraceCall directly and not through Serve, so no armed fault applies here.
  Self().unexpectedCalls++;
  Self().machine_.TraceCall("Pcd.SetSku", {sku});
}
VOID *EFIAPI PcdDatabase::GetPtrImpl(UINTN token) {
  Self().unexpectedCalls++;
  Self().machine_.TraceCall("Pcd.GetPtr", {token});
  return nullptr;
}
BOOLEAN EFIAPI PcdDatabase::GetBoolImpl(UINTN token) {
  Self().unexpectedCalls++;
  Self().machine_.TraceCall("Pcd.GetBool", {token});
  return FALSE;
}
UINTN EFIAPI PcdDatabase::GetSizeImpl(UINTN token) {
  Self().unexpectedCalls++;
  Self().machine_.TraceCall("Pcd.GetSize", {token});
  return 0;
}

}  // namespace sim
