// Every simulated service that faults can be armed for, each declared once
// with its warning rule, and Serve, the one wrapper they all run in: it
// traces the call with its arguments and the status its caller gets, asks the
// machine's fault injector and applies an armed error or warning by the
// service's rule (WarningRule, sim/machine.h).
#pragma once
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "sim/machine.h"
#include "sim/table_watch.h"

namespace sim {

namespace services {

using enum WarningRule;

// PEI core (sim/pei_core.cpp). A warning armed on one of the five table
// services replaces the call as an error does: no PPI, HOB or pool comes
// back with it.
inline constexpr Service kInstallPpi{"InstallPpi", InsteadOfTheCall};
inline constexpr Service kLocatePpi{"LocatePpi", InsteadOfTheCall};
inline constexpr Service kGetHobList{"GetHobList", InsteadOfTheCall};
inline constexpr Service kCreateHob{"CreateHob", InsteadOfTheCall};
inline constexpr Service kPeiAllocatePool{"AllocatePool", InsteadOfTheCall};
// The read-only variable PPI: a call through another PPI than the core's is
// refused with its own status.
inline constexpr Service kPeiGetVariable{"GetVariable", WhenDone};

// DXE core (sim/dxe_core.cpp): boot and runtime services.
inline constexpr Service kDxeAllocatePool{"AllocatePool", AfterTheCall};
inline constexpr Service kFreePool{"FreePool", AfterTheCall};
inline constexpr Service kCreateEvent{"CreateEvent", AfterTheCall};
inline constexpr Service kCreateEventEx{"CreateEventEx", AfterTheCall};
inline constexpr Service kSignalEvent{"SignalEvent", AfterTheCall};
inline constexpr Service kCloseEvent{"CloseEvent", AfterTheCall};
inline constexpr Service kInstallProtocolInterface{"InstallProtocolInterface", AfterTheCall};
inline constexpr Service kUninstallProtocolInterface{"UninstallProtocolInterface", AfterTheCall};
inline constexpr Service kHandleProtocol{"HandleProtocol", AfterTheCall};
inline constexpr Service kRegisterProtocolNotify{"RegisterProtocolNotify", AfterTheCall};
inline constexpr Service kLocateProtocol{"LocateProtocol", AfterTheCall};
inline constexpr Service kDxeGetVariable{"GetVariable", AfterTheCall};
inline constexpr Service kSetVariable{"SetVariable", AfterTheCall};

// PCD protocol getters (sim/pcd.cpp): they have no status, so whatever is
// armed is the value read, in place of the call.
inline constexpr Service kPcdGet8{"Pcd.Get8", InsteadOfTheCall};
inline constexpr Service kPcdGet16{"Pcd.Get16", InsteadOfTheCall};
inline constexpr Service kPcdGet32{"Pcd.Get32", InsteadOfTheCall};
inline constexpr Service kPcdGet64{"Pcd.Get64", InsteadOfTheCall};

// SMBIOS protocol and the edit protocol (sim/smbios.cpp): a call that
// refuses its arguments (no record, an unknown handle, a string too long)
// keeps its own status under a warning; one that did its work, or that
// reached the end of the table in GetNext, returns the warning.
inline constexpr Service kSmbiosAdd{"Smbios.Add", WhenDone};
inline constexpr Service kSmbiosUpdateString{"Smbios.UpdateString", WhenDone};
inline constexpr Service kSmbiosRemove{"Smbios.Remove", WhenDone};
inline constexpr Service kSmbiosGetNext{"Smbios.GetNext", WhenDone};
inline constexpr Service kSmbiosEditDeleteRecord{"SmbiosEdit.DeleteRecord", WhenDone};
inline constexpr Service kSmbiosEditGetRecordCopy{"SmbiosEdit.GetRecordCopy", WhenDone};

// Setup-item protocol (sim/setup_item_producer.cpp). The producer records
// every call it receives, a failed one too.
inline constexpr Service kProcessItem{"ProcessItem", AfterTheCall};

// All of the above: the names the fault injector accepts.
inline constexpr const Service *kAll[] = {
    &kInstallPpi, &kLocatePpi, &kGetHobList, &kCreateHob, &kPeiAllocatePool, &kPeiGetVariable,
    &kDxeAllocatePool, &kFreePool, &kCreateEvent, &kCreateEventEx, &kSignalEvent, &kCloseEvent,
    &kInstallProtocolInterface, &kUninstallProtocolInterface, &kHandleProtocol,
    &kRegisterProtocolNotify, &kLocateProtocol, &kDxeGetVariable, &kSetVariable,
    &kPcdGet8, &kPcdGet16, &kPcdGet32, &kPcdGet64,
    &kSmbiosAdd, &kSmbiosUpdateString, &kSmbiosRemove, &kSmbiosGetNext, &kSmbiosEditDeleteRecord,
    &kSmbiosEditGetRecordCopy,
    &kProcessItem,
};

}  // namespace services

// What the body of a WhenDone service is given: its returns that have done
// the call's work go through Done, which applies an armed warning.
class ServiceCall {
 public:
  explicit ServiceCall(std::optional<uint64_t> warning) : warning_(warning) {}
  template <class R>
  R Done(R status) const {
    return warning_ ? (R)*warning_ : status;
  }

 private:
  std::optional<uint64_t> warning_;
};

// A call of service S with `args` (for the trace): `body` does its work and
// returns its status (a WhenDone body takes a const ServiceCall &). An armed
// error, or any armed status of an InsteadOfTheCall service, is returned
// without running the body. The status the caller gets is traced as the
// call's result, in the width the body returns it.
template <const Service &S, class Body>
auto Serve(Machine &machine, const std::vector<CallArg> &args, Body &&body) {
  constexpr bool kDone = S.warning == WarningRule::WhenDone;
  static_assert(kDone == std::is_invocable_v<Body, const ServiceCall &>,
                "a WhenDone service's body takes a const ServiceCall &, the others none");
  auto run = [&](std::optional<uint64_t> warning) {
    if constexpr (kDone) return body(ServiceCall(warning));
    else return body();
  };
  using R = decltype(run(std::nullopt));
  SimulatorScope simulator;
  size_t at = machine.TraceCall(S.name, args);
  ReturnScope returned(machine, at);
  std::optional<uint64_t> fault = machine.faults.Check(S);
  R result;
  if (fault && (S.warning == WarningRule::InsteadOfTheCall || (std::make_signed_t<R>)(R)*fault < 0)) {
    result = (R)*fault;
  } else {
    result = run(fault);
    if (fault && S.warning == WarningRule::AfterTheCall) result = (R)*fault;
  }
  machine.TraceResult(at, (uint64_t)result);
  return result;
}

}  // namespace sim
