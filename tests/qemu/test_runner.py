#!/usr/bin/env python3
"""The runner against boots that never report properly: each fails on its own,
QEMU does not outlive it, and the scenarios after it still run."""

import io
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import broken_boots  # noqa: E402
import runner  # noqa: E402
from runner import Boot, Machine, Scenario  # noqa: E402
from scenarios import Judge, check_board_facts  # noqa: E402

PATHS = None
TIMEOUT = 30


def check_facts(results, machine, boot):
    judge = Judge(results)
    check_board_facts(judge)
    return judge.failures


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
        broken_boots.check_outcomes(self, outcomes, out.getvalue(), cases, TIMEOUT,
                                    runner.QEMU, PATHS.work)


if __name__ == "__main__":
    PATHS, argv = broken_boots.parse_paths(["--app", "--images", "--work"])
    unittest.main(argv=argv)
