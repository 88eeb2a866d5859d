#include "sim/setup_item_producer.h"

#include <stdexcept>

#include "board/guids.h"

namespace sim {

namespace {
// The setup item protocol that faults can be armed for.
[[maybe_unused]] const bool kServicesDeclared = FaultInjector::DeclareServices({
    "ProcessItem"});
}  // namespace

namespace {
SetupItemProducer *gProducer = nullptr;
}

SetupItemProducer::SetupItemProducer(Machine &machine) : machine_(machine), previous_(gProducer) {
  gProducer = this;
  protocol_.ProcessItem = &ProcessItemImpl;
}

SetupItemProducer::~SetupItemProducer() {
  if (gProducer == this) gProducer = previous_;
}

EFI_STATUS SetupItemProducer::Install(DxeCore &core) {
  return core.Install(gSetupItemProtocolGuid, &protocol_);
}

// The interface pointer is not an argument, so the call finds its producer here.
EFI_STATUS EFIAPI SetupItemProducer::ProcessItemImpl(CHAR8 *VariableName, UINTN ItemNumber) {
  if (!gProducer) throw std::logic_error("no Setup-item producer");
  SetupItemProducer &self = *gProducer;
  return self.machine_.TracedCall("ProcessItem", {(uint64_t)(uintptr_t)VariableName, (uint64_t)ItemNumber}, [&]() -> EFI_STATUS {
    self.calls.push_back({VariableName, VariableName ? std::string(VariableName) : std::string(),
                          (uint64_t)ItemNumber});
    auto fault = self.machine_.faults.Check("ProcessItem");
    return fault ? (EFI_STATUS)*fault : EFI_SUCCESS;
  });
}

}  // namespace sim
