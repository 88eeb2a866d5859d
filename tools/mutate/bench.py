#!/usr/bin/python3
"""The mutation run's goals, measured in one run (a benchmark, not a test):

    /usr/bin/python3 tools/mutate/bench.py --build build [--seed 7] [--count 40]

1. the same sample scored the fast way (mutate.py: the cases that executed the
   mutant, guest budgets) on the processors of --cpus, timed, and the way of
   the earlier tool (--reference: every entry that runs the image, whole, with
   wall-clock limits), and the verdicts compared (caught or timed out against
   survived or not executed);
2. the slowest mutant of the sample once more, alone on those processors;
3. the test command's part (mutate.py --ci) on the same processors, timed.

Then one table: same verdicts, the fast way's whole time and its slowest
mutant, the test command's part, each against its goal. The index of which
case ran what is brought up to date first, untimed (the test command leaves
it fresh). Exit status: 0 every goal met; 1 one missed; 2 bad usage; 3 a run
could not be carried out.
"""

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MUTATE = HERE / "mutate.py"
GOAL_FAST, GOAL_ONE, GOAL_CI = 600.0, 60.0, 180.0
CAUGHT = {"caught", "timed out"}


def run(label, command, log):
    print(f"bench: {label}: {' '.join(map(str, command))}", file=sys.stderr)
    start = time.monotonic()
    with open(log, "w") as out:
        rc = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode
    seconds = time.monotonic() - start
    if rc not in (0, 1):
        print(f"bench: {label} exited {rc}; see {log}", file=sys.stderr)
        sys.exit(3)
    print(f"bench: {label}: {seconds:.0f} s", file=sys.stderr)
    return seconds


def seconds_per_mutant(table):
    """{mutant + kind: seconds} from mutate.py's table."""
    out = {}
    for line in Path(table).read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 6 and cells[0].isdigit():
            kind = cells[3].split(":", 1)[0]
            out[f"{cells[1]}/{kind}"] = float(cells[5] or 0)
    return out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--count", type=int, default=40)
    p.add_argument("--cpus", default="0,1", help="processors for the timed runs (taskset -c; default 0,1)")
    p.add_argument("--reference-jobs", type=int, default=4, help="mutants side by side in the reference run")
    p.add_argument("--skip-reference", action="store_true", help="time the fast way only")
    a = p.parse_args(argv)
    build = Path(a.build).resolve()
    jobs = len(a.cpus.split(","))
    pin = ["taskset", "-c", a.cpus]
    work = build / "mutate-bench"
    work.mkdir(exist_ok=True)
    base = [sys.executable, str(MUTATE), "--build", str(build)]
    sample = ["--seed", str(a.seed), "--count", str(a.count)]

    # The index first, untimed: one mutant refreshes what is stale.
    first = subprocess.run(base + ["--list"], capture_output=True, text=True).stdout.split("\t", 1)[0]
    run("index", base + ["--mutant", first, "--work", str(work / "index")], work / "index.log")

    fast = run("fast way", pin + base + sample + ["--jobs", str(jobs), "--work", str(work / "fast"),
                                                  "--json", str(work / "fast.json")], work / "fast.log")
    ci = run("test command's part", pin + base + ["--ci", "--jobs", str(jobs), "--work", str(work / "ci")],
             work / "ci.log")
    verdicts = {m["id"]: m["status"] for m in json.loads((work / "fast.json").read_text())["mutants"]}
    times = seconds_per_mutant(work / "fast" / "mutants.md")
    slowest = max(times.items(), key=lambda kv: kv[1]) if times else ("-", 0.0)
    # The slowest again, alone: what scoring one mutant takes when it has the processors to itself.
    alone = run("slowest mutant alone", pin + base + ["--mutant", slowest[0], "--jobs", str(jobs),
                                                      "--work", str(work / "alone")], work / "alone.log")
    rows = []
    if not a.skip_reference:
        reference = run("reference", base + sample + ["--reference", "--jobs", str(a.reference_jobs),
                                                      "--work", str(work / "reference"),
                                                      "--json", str(work / "reference.json")], work / "reference.log")
        ref = {m["id"]: m["status"] for m in json.loads((work / "reference.json").read_text())["mutants"]}
        differ = [i for i in verdicts if (verdicts[i] in CAUGHT) != (ref.get(i) in CAUGHT)]
        rows.append(("same verdicts as the reference", f"{len(verdicts) - len(differ)} of {len(verdicts)}",
                     "all", not differ))
        for i in differ:
            print(f"bench: {i}: fast way {verdicts[i]}, reference {ref.get(i)}", file=sys.stderr)
        rows.append(("reference, for comparison", f"{reference:.0f} s with {a.reference_jobs} side by side", "-", True))
    rows += [(f"fast way, {len(verdicts)} mutants on {jobs} processors", f"{fast:.0f} s", f"{GOAL_FAST:.0f} s",
              fast <= GOAL_FAST),
             ("slowest single mutant, alone", f"{alone:.1f} s ({slowest[0]})", f"{GOAL_ONE:.0f} s", alone <= GOAL_ONE),
             ("the same within the run", f"{slowest[1]:.1f} s", "-", True),
             (f"test command's part on {jobs} processors", f"{ci:.0f} s", f"{GOAL_CI:.0f} s", ci <= GOAL_CI)]
    counts = {s: sum(1 for v in verdicts.values() if v == s) for s in sorted(set(verdicts.values()))}
    print(f"Sample: seed {a.seed}, {len(verdicts)} mutants: " + ", ".join(f"{n} {s}" for s, n in counts.items()))
    print(f"{'goal':<44} {'measured':<48} {'limit':<8} met")
    for what, got, limit, ok in rows:
        print(f"{what:<44} {got:<48} {limit:<8} {'yes' if ok else 'NO'}")
    return 0 if all(ok for *_, ok in rows) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
