// The platform driver that produces SETUP_ITEM_PROTOCOL, as far as the board
// code sees it: ProcessItem records each call and answers EFI_SUCCESS unless
// the fault injector says otherwise (service name "ProcessItem").
#pragma once
#include <string>
#include <vector>

#include "dxe/setup_item/setup_item_protocol.h"
#include "sim/core_memory.h"
#include "sim/dxe_core.h"

namespace sim {

class SetupItemProducer {
 public:
  explicit SetupItemProducer(Machine &machine);
  ~SetupItemProducer();
  SetupItemProducer(const SetupItemProducer &) = delete;
  SetupItemProducer &operator=(const SetupItemProducer &) = delete;

  SETUP_ITEM_PROTOCOL *Interface() { return protocol_.as<SETUP_ITEM_PROTOCOL>(); }
  // Installs the interface on a new handle, as the producer's entry would.
  EFI_STATUS Install(DxeCore &core);

  struct Call {
    const CHAR8 *name;  // the pointer passed
    std::string text;   // what it pointed to
    uint64_t item;      // the whole argument register
  };
  std::vector<Call> calls;

 private:
  static EFI_STATUS EFIAPI ProcessItemImpl(CHAR8 *VariableName, UINTN ItemNumber);

  Machine &machine_;
  CoreBlock protocol_;  // in core memory, as module code reads it
  SetupItemProducer *previous_;
};

}  // namespace sim
