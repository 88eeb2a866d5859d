#include "sim/setup_item_producer.h"

#include <stdexcept>

#include "board/guids.h"
#include "sim/module_call.h"
#include "sim/service.h"

namespace sim {

namespace {
SetupItemProducer *gProducer = nullptr;
}

SetupItemProducer::SetupItemProducer(Machine &machine)
    : machine_(machine), protocol_(Region::Protocols, sizeof(SETUP_ITEM_PROTOCOL), kRead), previous_(gProducer) {
  gProducer = this;
  CoreMemory::Get().Mark(protocol_.get(), false, true);
  Interface()->ProcessItem = &ProcessItemImpl;
}

SetupItemProducer::~SetupItemProducer() {
  if (gProducer == this) gProducer = previous_;
}

EFI_STATUS SetupItemProducer::Install(DxeCore &core) {
  return core.Install(gSetupItemProtocolGuid, Interface());
}

// The interface pointer is not an argument, so the call finds its producer here.
EFI_STATUS EFIAPI SetupItemProducer::ProcessItemImpl(CHAR8 *VariableName, UINTN ItemNumber) {
  if (!gProducer) throw std::logic_error("no Setup-item producer");
  SetupItemProducer &self = *gProducer;
  // Recorded as received, whatever the call then returns.
  std::string text;
  for (size_t i = 0; VariableName && i < 256; i++) {
    CheckModuleMemory(self.machine_, VariableName + i, 1, false, "ProcessItem", "VariableName");
    if (VariableName[i] == 0) break;
    text.push_back(VariableName[i]);
  }
  self.calls.push_back({VariableName, text, (uint64_t)ItemNumber});
  return Serve<services::kProcessItem>(self.machine_, {VariableName, ItemNumber},
                                      [&]() -> EFI_STATUS { return EFI_SUCCESS; });
}

}  // namespace sim
