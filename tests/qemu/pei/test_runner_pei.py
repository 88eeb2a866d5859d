#!/usr/bin/env python3
"""The PEI runner against boots that never report properly: each fails on its
own with the last console lines shown, QEMU does not outlive it, and the
scenarios after it still run."""

import argparse
import io
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import runner_pei  # noqa: E402
from runner_pei import PeiMachine, PeiScenario  # noqa: E402
from scenarios_pei import check_boot  # noqa: E402

PATHS = None
TIMEOUT = 15


def qemu_processes_in(directory):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
        except OSError:
            continue
        if runner_pei.QEMU in cmdline and str(directory) in cmdline:
            found.append(pid)
    return found


class BrokenBoots(unittest.TestCase):
    def test_each_broken_boot_fails_alone(self):
        cases = [
            # (orders to the consumer, failure text, last console line shown)
            ("run=hang", f"timed out after {TIMEOUT} s", "hanging=1"),
            ("run=fault", f"timed out after {TIMEOUT} s", "faulting=1"),
            ("run=silent", "no complete report", "orders=run=silent"),
        ]
        # The in-place form reaches the consumer soonest, before memory.
        scenarios = [PeiScenario(f"broken_{i}", PeiMachine(image="inplace", orders=orders),
                                 check_boot)
                     for i, (orders, _, _) in enumerate(cases)]
        scenarios.append(PeiScenario("healthy_after_broken", PeiMachine(image="inplace"),
                                     check_boot))
        out = io.StringIO()
        outcomes = runner_pei.run_set(scenarios, PATHS.fwpack, PATHS.images, PATHS.files,
                                      PATHS.work, jobs=2, timeout=TIMEOUT, out=out)
        report = out.getvalue()

        for outcome, (_, failure, last_line) in zip(outcomes, cases):
            with self.subTest(outcome.name):
                self.assertFalse(outcome.passed)
                self.assertTrue(any(failure in f for f in outcome.failures), outcome.failures)
                self.assertIn(last_line, outcome.tail)
                self.assertIn(last_line, report)
                self.assertLess(outcome.seconds, TIMEOUT + 15)
        self.assertTrue(outcomes[-1].passed, outcomes[-1].failures)
        self.assertEqual(qemu_processes_in(PATHS.work), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--fwpack", "--images", "--files", "--work"):
        parser.add_argument(option, required=True)
    PATHS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
