// Boots a described board one or more times and reads what happened, as two
// separate steps: BootRunner runs the boots and records what each produced
// (BootRecord); Analyse turns the records into the report. The Setup variable
// persists from one boot to the next; the hardware starts afresh each time.
//
// How a phase runs is the back-end's business (sim/board/backend.h): the host
// builds or the images, read alike.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/variable_store.h"
#include "sim/board/backend.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"
#include "tools/boot/report.h"

namespace boot {

// Everything one boot produced.
struct BootRecord {
  unsigned index = 1;
  Board board;  // as this boot started: the Setup variable as the previous boot left it
  PeiResult pei;
  DxeRecord dxe;
  std::optional<sim::Variable> setupAfter;
  unsigned setupWrites = 0;
};

struct RunRecord {
  Board board;
  std::vector<BootRecord> boots;
  std::string ran;  // BootBackend::Describe
  bool fromFlash = false;
};

class BootRunner {
 public:
  BootRunner(const Board &board, BootBackend &backend);
  RunRecord Run();
  // Told each boot's PEI result as soon as the phase is over (a debugger of
  // the DXE phase looks at PEI's writes); nothing by default.
  std::function<void(const PeiResult &)> afterPei;

 private:
  BootRecord RunOne(unsigned index);

  Board board_;
  BootBackend &backend_;
  sim::VariableStore variables_;
};

// Reads the records: what each phase changed, what the drivers did, what went wrong.
BootReport Analyse(const BootRecord &record);
RunReport Analyse(const RunRecord &run);

}  // namespace boot
