#include "sim/setup_item_producer.h"

#include <stdexcept>

#include "board/guids.h"
#include "sim/service.h"

namespace sim {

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
  // Recorded as received, whatever the call then returns.
  self.calls.push_back({VariableName, VariableName ? std::string(VariableName) : std::string(),
                        (uint64_t)ItemNumber});
  return Serve<services::kProcessItem>(self.machine_, {(uint64_t)(uintptr_t)VariableName, (uint64_t)ItemNumber},
                                      [&]() -> EFI_STATUS { return EFI_SUCCESS; });
}

}  // namespace sim
