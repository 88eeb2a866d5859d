// Runs a host tool's binary as a user does (no shell between), for the tests
// of every tool. The tools are built with the sanitizers, whose report would
// otherwise end the program with a status that looks like a documented
// refusal: each run gives the sanitizers an exit status no tool uses and a
// log file of its own, reads their reports from there and from standard
// error (where the undefined-behaviour sanitizer writes beside the address
// sanitizer), and any report fails the current test, whatever the status.
#pragma once
#include <signal.h>

#include <string>
#include <vector>

namespace tool_test {

// The exit status of a run that a sanitizer ended.
constexpr int SANITIZER_EXIT = 86;

struct ToolOptions {
  double limit = 60;              // seconds before the run is killed
  std::vector<std::string> env;   // NAME=VALUE added to (or replacing in) the environment
  std::string stdinPath;          // standard input; /dev/null when empty
  std::string stdoutPath;         // standard output goes there instead of ToolRun::out
  int signal = 0;                 // sent once `signalWhenExists` exists (or after `signalAfterMs`)
  std::string signalWhenExists;   // a path or a glob pattern (e.g. DIR/.fwpack-*)
  int signalAfterMs = 0;
  long fileSizeLimit = -1;        // RLIMIT_FSIZE in bytes, -1 for none
};

struct ToolRun {
  int exitCode = -1;  // 128+N when ended by signal N; -1 when it was killed at the limit
  std::string out, err;
  double seconds = 0;
  std::string sanitizerReport;  // what the sanitizers wrote; empty when nothing
  bool signalled = false;       // the signal of ToolOptions was sent
};

// Runs `program` with `args`. A sanitizer report is returned and also fails
// the current test (ADD_FAILURE) with the report's text.
ToolRun RunTool(const std::string &program, const std::vector<std::string> &args,
                const ToolOptions &options = {});

// The environment entries that route the sanitizers' reports to files whose
// names start with `logPrefix` and end a reporting program with SANITIZER_EXIT:
// the existing ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS, extended. For
// runners other than RunTool (a script that runs a tool); the caller then
// looks for files `logPrefix`.* itself.
std::vector<std::string> SanitizerEnvironment(const std::string &logPrefix);

}  // namespace tool_test
