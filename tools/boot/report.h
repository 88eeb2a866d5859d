// The report of a simulated boot: one structure, built by Analyse (run.h)
// from what the boot recorded, rendered to text (ReportText) and to JSON (its
// to_json; schema in docs/report-schema.md).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"
#include "sim/board/lock_registers.h"
#include "tools/boot/lock_audit.h"

namespace boot {

struct RegisterChange {
  sim::TraceKind kind;  // IoWrite or MmioWrite
  uint64_t address = 0;
  unsigned width = 0;
  uint64_t before = 0, after = 0;
  unsigned writes = 0;
  std::string name;
  std::string meaning;  // "" where unknown
};

struct SuperIoRegister {
  uint8_t reg = 0, before = 0, after = 0;
};

struct SmbiosSummary {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::string label;  // first string of the record, if any
};

// A stretch of virtual time (sim/clock.h), in ns since the boot began.
struct Interval {
  uint64_t start = 0, end = 0;
  uint64_t Ns() const { return end - start; }
};

// The virtual time a module's code ran in a phase: its calls (entry point,
// notification functions, PPI and protocol functions) less what other
// modules' code ran under them.
struct ModuleTime {
  std::string module;
  unsigned calls = 0;
  uint64_t ns = 0;
};

// A wait on hardware: the sideband bridge's status polled around a message
// (PEI), the PM timer read through a driver's start-up wait (DXE).
struct WaitTime {
  std::string kind;    // "sideband" or "startup"
  std::string module;  // whose code waited, "" for none
  Interval time;
  uint64_t reads = 0;
  std::optional<bool> timedOut;  // sideband waits: it read busy as often as the module polls at most
};

struct NotificationState {
  std::string function;
  std::string module;
  unsigned runs = 0;
  bool closed = false;
  uint64_t ns = 0;  // virtual time of its runs, what they called included
  std::optional<sim::Origin::Source> definition;  // images with their twins only: where the function is
};

struct PeiReport {
  uint32_t entryStatus = 0;
  std::vector<SuperIoRegister> superIo;  // logical device 8
  bool ppiLocated = false;
  uint32_t boardValueStatus = 0, boardValue = 0;
  uint8_t boardFlag = 0, variantStrap = 0;
  std::vector<RegisterChange> registers;
  // Group 0x080F lock registers (configuration, output), which change only by sideband message.
  uint32_t locksBefore[2] = {0, 0}, locksAfter[2] = {0, 0};
  unsigned sidebandMessages = 0;
  // Waits for the bridge's busy bit that read it set as often as the module
  // polls at most, and so timed out; and the status reads of the phase in all.
  unsigned sidebandTimeouts = 0;
  uint64_t sidebandStatusReads = 0;
  std::vector<GuidHob> guidHobs;
  std::optional<unsigned> flashWritesDropped;  // images only: writes into BoardInitPei.efi lost
  Interval time;
  std::vector<ModuleTime> modules;
  std::vector<WaitTime> waits;
  sim::Trace trace;  // with the images, where in the image each entry came from (Trace::origins)
};

struct StrapReport {
  unsigned peiPadLevel = 0, dxePadLevel = 0;  // as the board drives them
  std::optional<unsigned> peiStrapAnswer;      // GetVariantStrap, if the PPI was found
  std::optional<unsigned> dxeStrapRead;        // level BoardInitDxe read, if it read the pad
  std::string variant;                         // model the DXE driver acted on, "" for none
};

struct LanReport {
  bool found = false;
  uint64_t status = 0;
  std::vector<std::string> first, second;     // MAC addresses as the consumer reads them
  std::vector<uint8_t> buffer1, list2;        // as the consumer's memory ended up
};

// A Setup byte the modules use.
struct SetupByteChange {
  size_t offset = 0;
  std::string use;
  std::optional<uint8_t> before, after;  // empty: no variable, or beyond its end
};

struct SetupReport {
  bool presentBefore = false, presentAfter = false;
  size_t sizeBefore = 0, sizeAfter = 0;
  uint32_t attributesBefore = 0, attributesAfter = 0;
  std::vector<SetupByteChange> bytes;
  std::vector<size_t> otherChanged;  // offsets of other bytes that changed
  unsigned writes = 0;               // SetVariable calls
};

struct DxeReport {
  uint64_t boardInitDxeStatus = 0, setupItemDxeStatus = 0;
  unsigned startupWaitTimerReads[2] = {0, 0};
  std::vector<NotificationState> notifications;
  std::optional<std::string> product1Before, product1After, product2Before, product2After;
  std::vector<SmbiosSummary> smbiosDeleted;  // in the order the driver deleted them
  std::vector<SmbiosSummary> smbiosAfter;
  LanReport lan;
  SetupReport setup;
  std::optional<std::vector<uint8_t>> flagsBefore, flagsAfter;  // no flags protocol: empty
  std::vector<std::pair<std::string, uint64_t>> setupItems;     // (variable name, item number)
  std::vector<RegisterChange> registers;
  Interval time;
  std::vector<ModuleTime> modules;
  std::vector<WaitTime> waits;
  sim::Trace trace;
};

// One piece of evidence: what it shows and, where it is an access or call of
// the boot, that trace entry and (with the images) where it came from.
struct Evidence {
  std::string text;
  std::string entry;                 // "" when the evidence is no single entry
  std::optional<sim::Origin> origin;  // none for host code and host builds
  bool call = false;                  // the entry is a call: its origin's line is the call's
};

// Something that went wrong on the board and that the modules survived.
struct BoardFinding {
  std::string kind;   // "sideband_wait_timed_out", "strap_pad_unconfigured", ...
  std::string phase;  // "pei" or "dxe"
  std::string finding;
  std::vector<Evidence> evidence;
};

struct BootReport {
  unsigned index = 1;
  PeiReport pei;
  StrapReport straps;
  DxeReport dxe;
  LockAudit locks;
  std::vector<std::string> failures;        // what the modules got wrong
  std::vector<BoardFinding> boardFindings;  // what went wrong on the board
  // The lock registers and the sideband bridge through each phase, for the timeline.
  LockHistory peiLocks, dxeLocks;
};

struct RunReport {
  Board board;
  std::vector<BootReport> boots;
  std::string ran;  // "host build", or the images booted and their sizes
};

// Readable status name ("EFI_SUCCESS", "EFI_NOT_FOUND", ...); 32- or 64-bit.
std::string StatusName(uint64_t status, unsigned bits);
// An origin's parts: image, offset, function, function_offset (the offsets as
// numbers) and its source file, line and inlined function, a call's as a call's.
nlohmann::json OriginJson(const sim::Origin &o, bool call = false);
// A register an access reached, as the JSON trace gives it: {"device", "name",
// "fields": {FIELD: number}}, the fields within the bytes the access covered.
nlohmann::json RegisterJson(const sim::RegisterRef &reg, unsigned width, uint64_t value);
// A stretch of virtual time as the text report shows it: "850 ns", "101.750 µs", "1.001 s".
std::string Duration(uint64_t ns);

std::string ReportText(const RunReport &run, bool withTrace);
// The JSON form; the trace only when asked for.
nlohmann::json ReportJson(const RunReport &run, bool withTrace);

void to_json(nlohmann::json &j, const RegisterChange &c);
void to_json(nlohmann::json &j, const SmbiosSummary &s);
void to_json(nlohmann::json &j, const NotificationState &n);
void to_json(nlohmann::json &j, const Interval &t);
void to_json(nlohmann::json &j, const ModuleTime &m);
void to_json(nlohmann::json &j, const WaitTime &w);
void to_json(nlohmann::json &j, const SuperIoRegister &r);
void to_json(nlohmann::json &j, const PeiReport &r);
void to_json(nlohmann::json &j, const StrapReport &r);
void to_json(nlohmann::json &j, const LanReport &r);
void to_json(nlohmann::json &j, const SetupReport &r);
void to_json(nlohmann::json &j, const DxeReport &r);
void to_json(nlohmann::json &j, const BoardFinding &f);
void to_json(nlohmann::json &j, const BootReport &r);  // without the trace

}  // namespace boot
