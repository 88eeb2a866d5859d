#!/usr/bin/env python3
"""The runner against boots that never report properly: each fails on its own,
QEMU does not outlive it, and the scenarios after it still run."""

import argparse
import io
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import runner  # noqa: E402
from runner import Boot, Machine, Scenario  # noqa: E402
from scenarios import Judge, check_board_facts  # noqa: E402

PATHS = None
TIMEOUT = 30


def check_facts(results, machine, boot):
    judge = Judge(results)
    check_board_facts(judge)
    return judge.failures


def qemu_processes_in(directory):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
        except OSError:
            continue
        if runner.QEMU in cmdline and str(directory) in cmdline:
            found.append(pid)
    return found


class BrokenBoots(unittest.TestCase):
    def test_each_broken_boot_fails_alone(self):
        cases = [
            # (scenario string, failure text, last console line shown)
            ("run=hang", f"timed out after {TIMEOUT} s", "hanging=1"),
            ("run=fault", f"timed out after {TIMEOUT} s", "faulting=1"),
            ("run=silent", "no complete report", "scenario=run=silent"),
        ]
        scenarios = [Scenario(f"broken_{i}", Machine(), [Boot(options, check_facts)])
                     for i, (options, _, _) in enumerate(cases)]
        scenarios.append(Scenario("healthy_after_broken", Machine(),
                                  [Boot("run=boot", check_facts)]))
        out = io.StringIO()
        outcomes = runner.run_set(scenarios, PATHS.app, PATHS.images, PATHS.work,
                                  jobs=2, timeout=TIMEOUT, out=out)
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
    parser.add_argument("--app", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--work", required=True)
    PATHS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
