// The n-th-call fault sweep: a clean run finds every firmware service the code
// calls and how often; then one run per (service, call index, status) with
// that call failing. The caller's run function checks what must hold and
// returns what broke, or an empty string.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "uefi/base.h"

struct SweepFault {
  std::string service;  // empty: a clean run
  unsigned nth = 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::string ToString() const {
    if (service.empty()) return "clean run";
    char text[160];
    std::snprintf(text, sizeof text, "%s call %u -> 0x%llx", service.c_str(), nth,
                  (unsigned long long)status);
    return text;
  }
};

// Statuses each service may return besides success, and a warning (the call
// runs, its status replaced) where code might take a warning for success or
// for failure; GetVariable also a too-small buffer. The PCD members return a
// value, not a status: their faults are the values a database lacking the
// token, or a damaged one, would give.
inline std::vector<EFI_STATUS> SweepStatuses(const std::string &service) {
  static const std::map<std::string, std::vector<EFI_STATUS>> kByService = {
      {"InstallPpi", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"LocatePpi", {EFI_NOT_FOUND}},
      {"AllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"GetHobList", {EFI_NOT_FOUND}},
      {"CreateHob", {EFI_OUT_OF_RESOURCES}},
      {"GetVariable",
       {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
        EFI_WARN_STALE_DATA}},
      {"SetVariable",
       {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED,
        EFI_WARN_WRITE_FAILURE}},
      {"InstallProtocolInterface", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA}},
      {"CreateEvent", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA}},
      {"CreateEventEx", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA}},
      {"RegisterProtocolNotify", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA}},
      {"LocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_WARN_STALE_DATA}},
      {"CloseEvent", {EFI_INVALID_PARAMETER}},
      {"FreePool", {EFI_INVALID_PARAMETER}},
      {"Smbios.GetNext", {EFI_NOT_FOUND}},
      {"Smbios.UpdateString", {EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_WARN_STALE_DATA}},
      {"SmbiosEdit.GetRecordCopy", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA}},
      {"SmbiosEdit.DeleteRecord", {EFI_NOT_FOUND}},
      {"Pcd.Get32", {0, 0xFFFFFFFF}},
  };
  auto it = kByService.find(service);
  if (it != kByService.end()) return it->second;
  return {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_WARN_STALE_DATA};
}

struct SweepFigures {
  unsigned sites = 0;
  unsigned runs = 0;
  unsigned survived = 0;
};

// run(fault, calls): one run with fault armed; calls receives the machine's
// call counts. Returns what broke, or empty.
using SweepRun =
    std::function<std::string(const SweepFault &, std::map<std::string, unsigned> &calls)>;

inline SweepFigures RunSweep(const char *what, const SweepRun &run) {
  SweepFigures figures;
  std::map<std::string, unsigned> sites;
  std::string clean = run(SweepFault{}, sites);
  EXPECT_EQ(clean, "") << what << ": clean run";
  for (auto &[service, count] : sites) {
    for (unsigned nth = 1; nth <= count; nth++) {
      figures.sites++;
      for (EFI_STATUS status : SweepStatuses(service)) {
        SweepFault fault{service, nth, status};
        std::map<std::string, unsigned> calls;
        std::string broke = run(fault, calls);
        figures.runs++;
        if (broke.empty()) figures.survived++;
        EXPECT_EQ(broke, "") << what << ": " << fault.ToString();
      }
    }
  }
  std::printf("%s: %u call sites found, %u runs, %u survived\n", what, figures.sites,
              figures.runs, figures.survived);
  return figures;
}
