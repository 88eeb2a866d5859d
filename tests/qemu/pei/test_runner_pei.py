#!/usr/bin/env python3
"""The PEI runner against boots that never report properly: each fails on its
own with the last console lines shown, QEMU does not outlive it, and the
scenarios after it still run."""

import io
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))
import broken_boots  # noqa: E402
import runner_pei  # noqa: E402
from runner_pei import PeiMachine, PeiScenario  # noqa: E402
from scenarios_pei import check_boot  # noqa: E402

PATHS = None
TIMEOUT = 15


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
        broken_boots.check_outcomes(self, outcomes, out.getvalue(), cases, TIMEOUT,
                                    runner_pei.QEMU, PATHS.work)


if __name__ == "__main__":
    PATHS, argv = broken_boots.parse_paths(["--fwpack", "--images", "--files", "--work"])
    unittest.main(argv=argv)
