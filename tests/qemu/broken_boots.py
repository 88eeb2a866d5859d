"""What both runners' broken-boot tests check: each broken boot fails on its
own with its failure and the last console line shown, within the time-out,
the healthy boot after them passes, and no QEMU outlives the set."""

import argparse
import os
import sys
from pathlib import Path


def qemu_processes_in(qemu, directory):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
        except OSError:
            continue
        if qemu in cmdline and str(directory) in cmdline:
            found.append(pid)
    return found


def check_outcomes(test, outcomes, report, cases, timeout, qemu, work):
    """cases: (orders, failure text, last console line) of each broken boot,
    in the order of outcomes; the outcome after them is the healthy boot."""
    for outcome, (_, failure, last_line) in zip(outcomes, cases):
        with test.subTest(outcome.name):
            test.assertFalse(outcome.passed)
            test.assertTrue(any(failure in f for f in outcome.failures), outcome.failures)
            test.assertIn(last_line, outcome.tail)
            test.assertIn(last_line, report)
            test.assertLess(outcome.seconds, timeout + 15)
    test.assertEqual(len(outcomes), len(cases) + 1)
    test.assertTrue(outcomes[-1].passed, outcomes[-1].failures)
    test.assertEqual(qemu_processes_in(qemu, work), [])


def parse_paths(options):
    """The runner's inputs (each a required option) and unittest's own arguments."""
    parser = argparse.ArgumentParser()
    for option in options:
        parser.add_argument(option, required=True)
    paths, rest = parser.parse_known_args()
    return paths, [sys.argv[0]] + rest
