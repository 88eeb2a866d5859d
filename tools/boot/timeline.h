// The boot on a timeline, in Chrome's trace-event JSON (the object form:
// "traceEvents" and "otherData"), which Perfetto UI, chrome://tracing and
// speedscope open. Built from the report of a run (its traces and the lock
// registers' history), on the virtual clock:
//
//   - a process per phase of each boot ("Boot 1: PEI"), boots one after the
//     other; a track (thread) per module, and one for the core and the
//     platform's own code (the other PEI module, the producers);
//   - slices ("X") for each call into module code (entry points,
//     notification functions, PPI and protocol functions) and each service
//     call, on the track of the module whose code made it;
//   - instants ("i") for each device access with its register's decoded
//     fields and its origin, for the processor instructions traced as calls
//     and for the phase's notes; a folded run of one access is one slice with
//     its count;
//   - counters ("C") for every lock register the phase read, messaged or
//     changed, and for the sideband bridge's busy state.
//
// Timestamps are microseconds (the format's unit) with the nanoseconds of the
// virtual clock as decimals. Arguments show addresses and values in hex, as
// the text report does.
#pragma once
#include <nlohmann/json.hpp>

#include "tools/boot/report.h"

namespace boot {

nlohmann::json TimelineJson(const RunReport &run);

}  // namespace boot
