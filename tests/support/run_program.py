"""Runs a host tool's binary for a test script, as run_program.h does for the
C++ tests: the tools are built with the sanitizers, so each run gives them an
exit status no tool uses and a log file of its own, and a report there or on
standard error (where the undefined-behaviour sanitizer writes beside the
address sanitizer) is returned, whatever the exit status."""

import os
import subprocess
import tempfile
from pathlib import Path

SANITIZER_EXIT = 86
_MARKS = (": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer")


def sanitizer_environment(log_prefix, environ=None):
    """The environment with the sanitizers' reports sent to files that start
    with log_prefix, and SANITIZER_EXIT as their exit status."""
    env = dict(os.environ if environ is None else environ)
    ours = f"exitcode={SANITIZER_EXIT}:log_path={log_prefix}"
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        env[name] = f"{env[name]}:{ours}" if env.get(name) else ours
    env["UBSAN_OPTIONS"] += ":print_stacktrace=1"
    return env


def sanitizer_report_in(stderr):
    """A sanitizer's report on a standard error stream, from its first line on; "" for none."""
    for mark in _MARKS:
        at = stderr.find(mark)
        if at >= 0:
            return stderr[stderr.rfind("\n", 0, at) + 1:]
    return ""


def run_tool(args, timeout=60, **kwargs):
    """subprocess.run(args) with text output captured; returns (result,
    report), report being what the sanitizers said ("" for nothing)."""
    with tempfile.TemporaryDirectory(prefix="tool-run.") as scratch:
        prefix = str(Path(scratch) / "sanitizer")
        done = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                              env=sanitizer_environment(prefix), **kwargs)
        report = "".join(p.read_text(errors="replace") for p in Path(scratch).glob("sanitizer*"))
    report += sanitizer_report_in(done.stderr)
    if not report and done.returncode == SANITIZER_EXIT:
        report = f"exit status {SANITIZER_EXIT}, the sanitizers': {done.stderr}"
    return done, report
