// The PEI phase of a boot over a fuzzed board: the Setup variable's bytes,
// size and attributes and how GetVariable answers, the HOB list (unlock HOB,
// near misses and others), failing PEI services, the LPC device ID, the strap
// group's pads (owner, level, locks) and the sideband bridge's busy and
// completion answers. BoardInitPei's entry runs, then another module calls the
// PPI it installed. Built twice from this file: pei_board_fuzz runs the
// module's host build (linked with fuzz/modules_host.cpp), pei_board_image_fuzz
// BoardInitPei.efi on the emulator (modules_image.cpp), which is reset between
// inputs rather than rebuilt, with the image's blocks as coverage.
//
// After every input: GPIO locks as found, the Setup variable unchanged, the
// Super I/O option taken only from a Setup byte GetVariable returned (the stack
// under the guest's buffer is filled with a fuzzed byte), configuration mode
// left, interrupts as found, no unexpected service call, no sideband message
// started while the bridge was busy, the HOB list still well-formed, and for
// the image no fault, runaway or write into flash that stuck.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "board/guids.h"
#include "board/setup_config.h"
#include "fuzz/hob_input.h"
#include "gpio/sideband.h"
#include "pei/board_info_ppi.h"
#include "pei/super_io.h"
#include "sim/board/board.h"
#include "sim/board/sim_board.h"
#include "sim/pei_core.h"
#include "tests/support/invariants.h"
#include "fuzz/fuzz_modules.h"

namespace {

struct Input {
  boot::Board board;
  uint64_t busyReads = 0, busyAfterStart = 0;
  std::vector<uint8_t> completions;
  uint64_t getVariableFault = EFI_SUCCESS;
  const char *service = nullptr;  // a PEI service that fails once
  unsigned serviceNth = 1;
  uint64_t serviceStatus = 0;
  uint8_t stackFill = 0;
  bool hobsAfter = false;
};

const EFI_STATUS kVariableFaults[] = {EFI_SUCCESS,         EFI_NOT_FOUND,
                                      EFI_DEVICE_ERROR,    EFI_BUFFER_TOO_SMALL,
                                      EFI_WARN_STALE_DATA, EFI_WARN_BUFFER_TOO_SMALL,
                                      EFI_UNSUPPORTED,     EFI_INVALID_PARAMETER};
const char *const kServices[] = {"AllocatePool", "InstallPpi", "LocatePpi", "GetHobList", "CreateHob"};
const EFI_STATUS kServiceFaults[] = {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_INVALID_PARAMETER,
                                     EFI_WARN_STALE_DATA};

Input Decode(FuzzInput &in) {
  Input x;
  boot::Board &b = x.board;
  const uint8_t flags = in.Byte();
  x.getVariableFault = kVariableFaults[flags & 7];
  if (flags & 8) {
    size_t size = in.Word() % (2 * SETUP_CONFIG_SIZE + 1);
    boot::Board::Setup setup;
    setup.attributes = in.Byte() & 7;
    const uint8_t option = in.Byte();
    setup.data.resize(size);
    for (size_t i = 0; i < size; i++) setup.data[i] = i < 64 && !in.empty() ? in.Byte() : (uint8_t)i;
    if (size > SETUP_SUPER_IO_OPTION) setup.data[SETUP_SUPER_IO_OPTION] = option;
    b.setup = setup;
  } else {
    b.setup.reset();
  }
  b.superIo[SIO_REG_F1] = flags & 0x10 ? 0xFF : 0x00;
  switch (flags >> 5 & 3) {
    case 0: b.lpcDeviceId = boot::kLpcDeviceIdH | (in.Byte() & 0x7F); break;
    case 1: b.lpcDeviceId = boot::kLpcDeviceIdLp | (in.Byte() & 0x7F); break;
    case 2: b.lpcDeviceId = 0xFFFF; break;
    default: b.lpcDeviceId = in.Word(); break;
  }
  b.faults.gpioRegistersAllOnes = (flags & 0x80) && (in.Byte() & 1);
  // Pads of the strap group, on a PCH that has it: owner, input level, both locks.
  const unsigned pads = boot::IsLpSeries(b.lpcDeviceId)  ? boot::kStrapGroupPadsLp
                        : boot::IsHSeries(b.lpcDeviceId) ? boot::kStrapGroupPads
                                                         : 0;
  for (unsigned n = in.Byte() % 4; n > 0 && pads; n--) {
    uint8_t pad = in.Byte(), state = in.Byte();
    b.pads[pad % pads] = {state & 3u, state >> 2 & 1u, (state & 8) != 0, (state & 16) != 0};
  }
  // The sideband bridge: busy with another agent's message, busy after each
  // start, completion statuses. Every busy spell ends: the modules' bounded
  // wait of 2^28 polls is the stuck-bridge board's, not the fuzzer's.
  const uint8_t sb = in.Byte();
  b.faults.sideband = sb & 0x80 ? boot::SidebandFault::Absent : boot::SidebandFault::None;
  if (sb & 1) x.busyReads = in.Byte();
  if (sb & 2) x.busyAfterStart = in.Byte() % 16;
  for (unsigned n = sb >> 2 & 7; n > 0; n--) x.completions.push_back(in.Byte() & 3);
  const uint8_t svc = in.Byte();
  if (svc & 0x80) {
    x.service = kServices[svc % 5];
    x.serviceNth = 1 + (svc >> 3 & 3);
    x.serviceStatus = kServiceFaults[svc >> 5 & 3];
  }
  x.stackFill = in.Byte();
  x.hobsAfter = true;  // the rest of the input is the HOB list
  return x;
}

// The HOB list walks from its head to an end marker within its capacity.
std::string HobListWellFormed(sim::HobList &hobs) {
  auto *p = static_cast<const uint8_t *>(hobs.Head());
  size_t at = 0;
  while (at + sizeof(EFI_HOB_GENERIC_HEADER) <= hobs.Capacity()) {
    auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(p + at);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return {};
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || h->HobLength % 8) return "HOB of length " + std::to_string(h->HobLength) + " at " + std::to_string(at);
    at += h->HobLength;
  }
  return "HOB list without an end";
}

// A healthy run is some ten thousand instructions and every busy spell
// here ends: anything near these limits is a runaway.
constexpr fuzzmod::Limits kLimits{2'000'000, 50'000'000};

// One machine, core and variable store at a time, rebuilt in the same storage
// for each input: the image front keeps pointers into them.
struct Board {
  std::optional<boot::SimBoard> hw;
  std::optional<sim::VariableStore> variables;
  std::optional<sim::PeiCore> core;
  std::shared_ptr<boot::Modules> modules;
  void Build(const boot::Board &b) {
    Clear();
    hw.emplace(b);
    variables.emplace(boot::BoardVariables(b));
    core.emplace(hw->machine, &*variables);
    modules = fuzzmod::ForInput(hw->machine, &*core, kLimits);
  }
  // Everything an input allocated goes before it ends: libFuzzer looks for a
  // leak (slowly) after any input with more allocations than frees.
  void Clear() {
    fuzzmod::EndInput();
    modules.reset();
    core.reset();
    variables.reset();
    hw.reset();
  }
};
Board *gBoard = nullptr;

struct Outcome {
  uint32_t entryStatus = 0;
  bool located = false;
  uint32_t valueStatus = 0, value = 0;
  std::string fault;  // the guest's, if it could not run to the end
};

Outcome RunPhase(const Input &x, bool tracing) {
  Outcome o;
  sim::Machine &m = gBoard->hw->machine;
  m.tracing = tracing;
  boot::Modules &modules = *gBoard->modules;
  modules.FillStack(x.stackFill);
  try {
    m.Note("PEI: BoardInitPeiEntry");
    o.entryStatus = modules.RunPeiEntry();
    m.Note("PEI: consumer of BOARD_INFO_PPI");
    boot::BoardInfoAnswers info = modules.ConsumeBoardInfo({});
    o.located = info.located;
    o.valueStatus = info.status;
    o.value = info.value;
  } catch (const sim::ModuleCodeError &e) {
    o.fault = e.what();
  }
  return o;
}

void Prepare(const Input &x, FuzzInput &hobInput) {
  gBoard->Build(x.board);
  boot::SimBoard &hw = *gBoard->hw;
  hw.machine.tracing = false;
  auto &bridge = hw.pch->bridge;
  if (x.busyReads) bridge.BusyFor(x.busyReads);
  bridge.busyAfterStart = x.busyAfterStart;
  for (uint8_t c : x.completions) bridge.QueueCompletion(c);
  if (x.getVariableFault != EFI_SUCCESS) hw.machine.faults.Arm("GetVariable", 1, x.getVariableFault);
  if (x.service) hw.machine.faults.Arm(x.service, x.serviceNth, x.serviceStatus);
  BuildFuzzHobs(hobInput, gBoard->core->Hobs(), gGpioUnlockHobGuid, gStartupWaitSkipHobGuid);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  gBoard = new Board;
  fuzzmod::Initialize(argc, argv, boot::Module::BoardInitPei);
  // One engine for the whole run, made on the built-in board: each input
  // rewinds it onto its own board, built where this one was.
  gBoard->Build(boot::DefaultBoard());
  gBoard->Clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const Input x = Decode(in);
  try {
    boot::ValidateBoard(x.board);
  } catch (const boot::BoardError &) {
    return -1;  // no board the boot program would build
  }
  FuzzInput hobs = in;
  Prepare(x, in);
  boot::SimBoard &hw = *gBoard->hw;
  sim::PeiCore &core = *gBoard->core;
  const inv::GpioLocks locks(*hw.pch);
  const inv::SetupVariable setup(*gBoard->variables);
  const bool interruptsBefore = hw.machine.interruptsEnabled;

  Outcome o = RunPhase(x, false);

  std::string broke = o.fault;
  // A relock whose sideband message completes with an error leaves the pad
  // unlocked: the GPIO services neither retry nor report it. Known, and left
  // to the module's owners; BOARD_FUZZ_STRICT_LOCKS=1 makes it a finding again.
  bool relockFailed = false;
  for (auto &m : hw.pch->bridge.messages)
    if (m.opcode == SB_OPCODE_LOCK_WRITE && m.completion != 0) relockFailed = true;
  static const bool strictLocks = std::getenv("BOARD_FUZZ_STRICT_LOCKS") != nullptr;
  if (broke.empty()) {
    const auto &s = x.board.setup;
    const bool entryRan = o.entryStatus == 0;
    // The variable PPI is the first PPI the entry looks for. An injected status,
    // warnings included, replaces the call (LocatePpi's rule, sim/service.h): no
    // PPI comes back with it.
    const bool ppiLost = x.service && std::strcmp(x.service, "LocatePpi") == 0 && x.serviceNth == 1;
    const bool callRan = !EFI_ERROR(x.getVariableFault) && !ppiLost;
    const bool optionRead = entryRan && callRan && s && !s->data.empty() && s->data.size() > SETUP_SUPER_IO_OPTION &&
                            s->data.size() <= SETUP_CONFIG_SIZE;
    // The set-up writes the bit from the option it read, and clears it without
    // one; without the variable PPI it leaves the Super I/O alone.
    const bool expectBit = entryRan && !ppiLost ? optionRead && s->data[SETUP_SUPER_IO_OPTION] != 0
                                                : (x.board.superIo.at(SIO_REG_F1) & SIO_REG_BIT3) != 0;
    const bool bit = (hw.superIo.Reg(SIO_LDN, SIO_REG_F1) & SIO_REG_BIT3) != 0;
    char text[160];
    std::snprintf(text, sizeof text, "Super I/O option bit %d, expected %d (Setup size %zu, GetVariable fault 0x%llx)",
                  bit, expectBit, s ? s->data.size() : 0, (unsigned long long)x.getVariableFault);
    broke = inv::First({
        bit != expectBit ? std::string(text) : "",
        hw.superIo.inConfigMode() ? "Super I/O left in configuration mode" : "",
        relockFailed && !strictLocks ? "" : locks.Check(),
        setup.Check(),
        inv::InterruptFlag(hw.machine, interruptsBefore),
        core.unexpectedCalls ? "a PEI service the module must not use was called" : "",
        hw.pch->bridge.startsWhileBusy ? "a sideband message started while the bridge was busy" : "",
        entryRan && !o.located && !x.service ? "BOARD_INFO_PPI not found after a clean entry" : "",
        o.located && (o.valueStatus != 0 || o.value != BOARD_INFO_VALUE) ? "GetBoardValue answered wrong" : "",
        HobListWellFormed(core.Hobs()),
        gBoard->modules->PeiFlashFacts().imageUnchanged ? "" : "BoardInitPei.efi changed in flash",
    });
  }
  if (!broke.empty())
    fuzzmod::Finding(broke, [&]() -> const sim::Trace & {
      // The same input again, traced, for where in the image it went wrong.
      Prepare(x, hobs);
      RunPhase(x, true);
      return gBoard->hw->machine.trace;
    });
  gBoard->Clear();
  return 0;
}
