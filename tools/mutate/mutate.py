#!/usr/bin/python3
"""Mutation testing of the firmware images: single-instruction mutants, each run
against the tests that run that image, and a table of which test caught it.

    /usr/bin/python3 tools/mutate/mutate.py --build build --seed 1 --count 30 --out build/mutants.md

While a mutant is under test it stands in the build tree's images/ folder in place
of the image (the tests take their images from there, compiled in); the original
is put back after each mutant, on Ctrl-C and on SIGTERM, and at the start of the
next run should this one have been killed outright.

Exit status: 0 every mutant caught; 1 some survived or could not be loaded;
2 bad input (one line naming the option or file and field); 3 the run could not
be carried out (a test missing or failing on the real images, a tool not built,
the images not restorable); 128+N stopped by signal N (originals restored).
"""

import argparse
import fcntl
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mutants as mm  # noqa: E402

IMAGES = ("BoardInitPei", "BoardInitDxe", "SetupItemDxe")
DXE = ("BoardInitDxe", "SetupItemDxe")

# The ctest entries that run an image, and which images each runs.
IMAGE_TESTS = {
    "pei_entry_image_test": ("BoardInitPei",),
    "gpio_pei_image_test": ("BoardInitPei",),
    "gpio_pei_wait_image_test": ("BoardInitPei",),
    "board_dxe_image_test": ("BoardInitDxe",),
    "setup_item_image_test": ("SetupItemDxe",),
    "emu_image_test": IMAGES,
    "boot_image_mode_test": IMAGES,
    "boot_fault_sweep_test_1of2": IMAGES,
    "boot_fault_sweep_test_2of2": IMAGES,
    "qemu_dxe_scenarios": DXE,
}
QEMU_TESTS = {"qemu_dxe_scenarios"}
# The build target that makes each entry's program.
TARGETS = {"board_dxe_image_test": "board_dxe_test", "setup_item_image_test": "setup_item_test",
           "boot_fault_sweep_test_1of2": "boot_fault_sweep_test",
           "boot_fault_sweep_test_2of2": "boot_fault_sweep_test", "qemu_dxe_scenarios": "QemuProbe_image"}
# Entries that read the images but are not run against mutants, and why.
NOT_RUN = {
    "qemu_pei_scenarios": "boots BoardInitPei's .ffs files, packed from the image at build time: they never hold the mutant",
    "qemu_pei_runner_broken_boots": "checks the PEI runner on boots it breaks itself; packed .ffs files as above",
    "qemu_runner_broken_boots": "checks the DXE runner on boots it breaks itself, not the drivers",
    "image_checks_test": "compares each image byte for byte with a second link at another base: "
                         "it flags every changed byte, whatever the change does",
    "image_size_goals_test": "file sizes only, which a mutant keeps",
}

# A test may take this many times its run on the real images (plus the slack) before
# the mutant counts as caught by a timeout: a mutant can make a boot loop.
TIMEOUT_FACTOR, TIMEOUT_SLACK = 4.0, 30.0
LOAD_TIMEOUT = 120.0


class RunError(Exception):
    """The run cannot be carried out (exit status 3)."""


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        print(f"mutate.py: {message}", file=sys.stderr)
        sys.exit(2)


# ---- the ctest entries

@dataclass
class TestEntry:
    name: str
    command: list
    cwd: str
    env: dict
    timeout: float = 1500.0  # ctest's TIMEOUT, for the run on the real images
    baseline: float = 0.0


def ctest_entries(build):
    r = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RunError(f"ctest cannot list the tests of {build}: {r.stderr.strip().splitlines()[-1:]}")
    out = {}
    for t in json.loads(r.stdout)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        env = dict(e.split("=", 1) for e in props.get("ENVIRONMENT", []))
        out[t["name"]] = TestEntry(t["name"], t.get("command") or [],
                                   props.get("WORKING_DIRECTORY", str(build)), env,
                                   float(props.get("TIMEOUT", 1500.0)))
    return out


@dataclass
class Outcome:
    passed: bool
    seconds: float
    timed_out: bool = False
    detail: str = ""  # the first failing case


_FAILED_CASE = re.compile(r"^\[  FAILED  \] ([^\s,]+)", re.M)


def run_test(entry, timeout, log):
    env = dict(os.environ, **entry.env, GTEST_FAIL_FAST="1")
    start = time.monotonic()
    with open(log, "w") as out:
        proc = subprocess.Popen(entry.command, cwd=entry.cwd, env=env, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            rc = proc.wait(timeout=timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out, rc = True, None
        finally:
            kill_group(proc)  # whatever it left running (QEMU) goes too
    seconds = time.monotonic() - start
    text = Path(log).read_text(errors="replace")
    m = _FAILED_CASE.search(text)
    detail = m[1] if m else ""
    if not detail and rc not in (0, None):
        detail = f"exit status {rc}" if rc > 0 else f"signal {-rc}"
    return Outcome(rc == 0, seconds, timed_out, detail)


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


# ---- the images in the build tree

class ImageSlot:
    """Puts a mutant in the place of an image in BUILD/images and the original back.
    The image's debug twin (NAME.debug.efi) is the original's: it waits in the
    originals while a mutant runs, since the emulator refuses a twin whose code
    is not its image's."""

    def __init__(self, build):
        self.images = build / "images"
        self.work = build / "mutate"
        self.originals = self.work / "originals"
        self.marker = self.work / "swapped"
        self.work.mkdir(exist_ok=True)
        self.originals.mkdir(exist_ok=True)
        self.lock = open(self.work / "lock", "w")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise RunError(f"another mutation run holds {self.work / 'lock'}")

    def recover(self):
        """After a run killed outright: the image named in the marker goes back, unless
        a build has replaced the mutant since."""
        if not self.marker.exists():
            return None
        name, _, digest = self.marker.read_text().partition(" ")
        if name not in IMAGES or not (self.originals / f"{name}.efi").exists():
            raise RunError(f"{self.marker} names '{name}' without its saved original: rebuild the images")
        current = self.images / f"{name}.efi"
        if current.exists() and hashlib.sha256(current.read_bytes()).hexdigest() != digest.strip():
            self.marker.unlink()
            return None
        self.restore(name)
        return name

    def save(self, name):
        shutil.copy2(self.images / f"{name}.efi", self.originals / f"{name}.efi")

    def _replace(self, name, data, mtime):
        fd, tmp = tempfile.mkstemp(dir=self.images, prefix=f".{name}.", suffix=".tmp")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.utime(tmp, ns=(mtime, mtime))  # nothing in the build tree looks out of date
        os.replace(tmp, self.images / f"{name}.efi")

    def swap(self, name, data):
        original = self.originals / f"{name}.efi"
        self.marker.write_text(f"{name} {hashlib.sha256(data).hexdigest()}")
        twin = self.images / f"{name}.debug.efi"
        if twin.exists():
            os.replace(twin, self.originals / twin.name)
        self._replace(name, data, original.stat().st_mtime_ns)

    def restore(self, name):
        original = self.originals / f"{name}.efi"
        self._replace(name, original.read_bytes(), original.stat().st_mtime_ns)
        twin = self.originals / f"{name}.debug.efi"
        if twin.exists():
            os.replace(twin, self.images / twin.name)
        self.marker.unlink(missing_ok=True)


# ---- loading a mutant

def load_check(simboot, scratch, name, data, build):
    """True when the emulator loads the mutant: a boot of the default board with its
    images from `scratch` names no load error of the mutated file."""
    for other in IMAGES:
        for ext in (".efi", ".map"):
            shutil.copy2(build / "images" / f"{other}{ext}", scratch / f"{other}{ext}")
    (scratch / f"{name}.efi").write_bytes(data)
    report = scratch / "report.json"
    report.unlink(missing_ok=True)
    proc = subprocess.Popen([str(simboot), "--images", str(scratch), "--json", str(report)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        proc.wait(timeout=LOAD_TIMEOUT)
    except subprocess.TimeoutExpired:
        # Only this image differs, and it is loaded before any of its code runs:
        # a boot that runs this long has loaded it.
        return True
    finally:
        kill_group(proc)
    if proc.returncode not in (0, 1):
        raise RunError(f"simboot exited {proc.returncode} on {scratch}")
    failures = [f for b in json.loads(report.read_text())["boots"] for f in b["failures"]]
    return not any(f.startswith(str(scratch / f"{name}.efi") + ":") for f in failures)


# ---- the table

@dataclass
class Row:
    mutant: mm.Mutant
    offset: int  # within the function
    result: str = "not run"
    caught_by: str = ""
    detail: str = ""
    seconds: float = 0.0


def markdown(rows, header, done):
    lines = list(header)
    counts = {k: sum(1 for r in rows if r.result == k) for k in ("caught", "survived", "not loadable")}
    ran = sum(counts.values())
    share = f"{100.0 * counts['caught'] / ran:.1f} %" if ran else "-"
    lines += ["", f"Mutants run: {ran} of {len(rows)}{'' if done else ' (run not finished)'}; "
                  f"caught {counts['caught']}, survived {counts['survived']}, "
                  f"not loadable {counts['not loadable']}; caught {share} of those run.", "",
              "| # | mutant | function | what changed | result | seconds |",
              "|---:|---|---|---|---|---:|"]
    for i, r in enumerate(rows, 1):
        m = r.mutant
        change = f"{m.kind}: `{m.before}` → `{m.after}`"
        if r.result == "caught":
            how = f"caught by {r.caught_by}" + (f" ({r.detail})" if r.detail else "")
        else:
            how = r.result
        seconds = "" if r.result == "not run" else f"{r.seconds:.1f}"
        lines.append(f"| {i} | {m.image}+{m.rva:#x} | {m.function}+{r.offset:#x} | {change} | {how} | {seconds} |")
    return "\n".join(lines) + "\n"


def write_whole(path, text):
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


# ---- the command

def parse_args(argv):
    p = OneLineParser(description="Single-instruction mutants of the firmware images against the image tests.")
    p.add_argument("--build", default="build", help="the build tree (default: build)")
    p.add_argument("--seed", default="1", help="seed of the sample (default: 1)")
    p.add_argument("--count", default="30", help="how many mutants (default: 30)")
    p.add_argument("--image", action="append", default=[], help="only this image (repeatable): " + ", ".join(IMAGES))
    p.add_argument("--out", help="the table (Markdown; default: BUILD/mutants.md)")
    p.add_argument("--no-qemu", action="store_true", help="leave out the QEMU scenarios")
    p.add_argument("--test", action="append", default=[],
                   help="only this ctest entry (repeatable; a quick look: a survivor is then not final)")
    p.add_argument("--list", action="store_true", help="list every candidate mutant and run nothing")
    p.add_argument("--mutant", action="append", default=[],
                   help="run this mutant, IMAGE+0xRVA or IMAGE+0xRVA/KIND as --list and the table name it, "
                        "in place of a sample (repeatable)")
    a = p.parse_args(argv)
    for opt in ("seed", "count"):
        v = getattr(a, opt)
        if not re.fullmatch(r"\d{1,9}", v) or (opt == "count" and int(v) == 0):
            p.error(f"--{opt}: '{v}' is not a {'positive ' if opt == 'count' else ''}whole number")
        setattr(a, opt, int(v))
    a.build = Path(a.build).resolve()
    if not (a.build / "CTestTestfile.cmake").is_file():
        p.error(f"--build: {a.build} is not a configured build tree (no CTestTestfile.cmake)")
    for i, name in enumerate(a.image):
        name = name.removesuffix(".efi")
        if name not in IMAGES:
            p.error(f"--image: '{a.image[i]}' is none of {', '.join(IMAGES)}")
        a.image[i] = name
    a.image = [n for n in IMAGES if n in a.image] or list(IMAGES)
    for t in a.test:
        if t not in IMAGE_TESTS:
            p.error(f"--test: '{t}' is none of the entries that run images: {', '.join(IMAGE_TESTS)}")
    a.out = Path(a.out).resolve() if a.out else a.build / "mutants.md"
    if not a.out.parent.is_dir():
        p.error(f"--out: folder {a.out.parent} does not exist")
    return a


def load_images(build, names):
    out = {}
    for name in names:
        efi, mp = build / "images" / f"{name}.efi", build / "images" / f"{name}.map"
        for f in (efi, mp):
            if not f.is_file():
                raise mm.InputError(f"{f}: missing (build the images: cmake --build {build} --target images)")
        pe = mm.parse_pe(str(efi), efi.read_bytes())
        functions = mm.parse_map(str(mp), mp.read_text(errors="replace"))
        out[name] = (pe, functions, mm.image_mutants(name, pe, functions))
    return out


def on_signal(signum, _frame):
    # Once: a second Ctrl-C must not cut short putting the originals back.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise Interrupted(signum)


def main(argv):
    args = parse_args(argv)
    if mm.capstone is None:
        print("mutate.py: Python module capstone is missing: install python3-capstone (scripts/setup.sh) "
              "and run Debian's /usr/bin/python3", file=sys.stderr)
        return 3
    try:
        images = load_images(args.build, args.image)
    except mm.InputError as e:
        print(f"mutate.py: {e}", file=sys.stderr)
        return 2
    candidates = [m for name in args.image for m in images[name][2]]
    if args.list:
        for m in candidates:
            f = mm.function_at(images[m.image][1], m.rva)
            print(f"{m.image}+{m.rva:#x}\t{f.name}+{m.rva - f.rva:#x}\t{m.kind}\t{m.before} -> {m.after}")
        return 0
    if args.mutant:
        sample = []
        for want in args.mutant:
            hits = [m for m in candidates if want in (m.ident, m.ident.split("/")[0])]
            if not hits:
                print(f"mutate.py: --mutant: '{want}' is no candidate of the chosen images (see --list)",
                      file=sys.stderr)
                return 2
            sample += [m for m in hits if m not in sample]
    else:
        sample = random.Random(args.seed).sample(candidates, min(args.count, len(candidates)))
    sample.sort(key=lambda m: (IMAGES.index(m.image), m.rva, mm.KINDS.index(m.kind)))
    rows = []
    for m in sample:
        f = mm.function_at(images[m.image][1], m.rva)
        rows.append(Row(m, m.rva - f.rva))

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        return run(args, images, candidates, rows)
    except RunError as e:
        print(f"mutate.py: {e}", file=sys.stderr)
        return 3
    except Interrupted as e:
        print(f"mutate.py: stopped by signal {e.signum}; originals restored, table of what ran in {args.out}",
              file=sys.stderr)
        return 128 + e.signum


def run(args, images, candidates, rows):
    build = args.build
    simboot = build / "tools" / "boot" / "simboot"
    if not os.access(simboot, os.X_OK):
        raise RunError(f"{simboot} is not built (cmake --build {build} --target simboot)")
    entries = ctest_entries(build)
    wanted = [t for t in IMAGE_TESTS if set(IMAGE_TESTS[t]) & set(args.image)
              and not (args.no_qemu and t in QEMU_TESTS) and (not args.test or t in args.test)]
    for t in wanted:
        if t not in entries:
            raise RunError(f"ctest entry {t} is missing from {build} (configured with -DBOARD_TESTS=ON?)")
        exe = entries[t].command[:1]
        if not exe or not os.path.exists(exe[0]) or (t in QEMU_TESTS and not
                                                     (build / "tests/qemu/QemuProbe.efi").exists()):
            raise RunError(f"ctest entry {t} is not built: cmake --build {build} --target {TARGETS.get(t, t)}"
                           + (" (or --no-qemu)" if t in QEMU_TESTS else ""))

    # An image test added later must be sorted into one of the two lists, not forgotten.
    for t in entries:
        if re.search(r"image|emu|qemu", t) and t not in IMAGE_TESTS and t not in NOT_RUN:
            print(f"mutate.py: warning: ctest entry {t} may run an image and is not in IMAGE_TESTS "
                  f"or NOT_RUN of {Path(__file__).name}", file=sys.stderr)

    slot = ImageSlot(build)
    recovered = slot.recover()
    if recovered:
        print(f"mutate.py: {recovered}.efi put back from an earlier run that was stopped", file=sys.stderr)
    scratch = build / "mutate" / "images"
    scratch.mkdir(exist_ok=True)
    logs = build / "mutate" / "logs"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir()
    for name in args.image:
        slot.save(name)

    # The real images first: every test must pass and gives its time.
    print(f"mutate.py: {len(wanted)} tests on the real images first", file=sys.stderr)
    for t in wanted:
        o = run_test(entries[t], entries[t].timeout, logs / f"baseline-{t}.log")
        if not o.passed:
            raise RunError(f"{t} fails on the real images ({o.detail}); see {logs / f'baseline-{t}.log'}")
        entries[t].baseline = o.seconds
        print(f"  {t}: {o.seconds:.1f} s", file=sys.stderr)
    order = {name: sorted((t for t in wanted if name in IMAGE_TESTS[t]), key=lambda t: entries[t].baseline)
             for name in args.image}

    counts = ", ".join(f"{n} {len(images[n][2])}" for n in args.image)
    header = ["# Mutants of the images", "",
              f"Seed {args.seed}: {len(rows)} of {len(candidates)} candidate mutants ({counts}).",
              "Tests per image, fastest first (seconds on the real images), stopping at the first that fails:"]
    for name in args.image:
        header.append(f"- {name}: " + ", ".join(f"{t} ({entries[t].baseline:.0f})" for t in order[name]))
    skipped = list(NOT_RUN.items()) + [(t, "left out by --no-qemu or --test") for t in IMAGE_TESTS
                                       if t not in wanted and set(IMAGE_TESTS[t]) & set(args.image)]
    header.append("- not run: " + "; ".join(f"{t} ({why})" for t, why in skipped))

    done = False
    try:
        for i, row in enumerate(rows, 1):
            m = row.mutant
            pe = images[m.image][0]
            data = mm.apply(pe, m)
            print(f"mutate.py: [{i}/{len(rows)}] {m.ident} `{m.before}` -> `{m.after}`", file=sys.stderr)
            if not load_check(simboot, scratch, m.image, data, build):
                row.result = "not loadable"
            else:
                slot.swap(m.image, data)
                try:
                    result = "survived"
                    for t in order[m.image]:
                        timeout = entries[t].baseline * TIMEOUT_FACTOR + TIMEOUT_SLACK
                        o = run_test(entries[t], timeout, logs / f"{i:03d}-{t}.log")
                        row.seconds += o.seconds
                        if not o.passed:
                            result, row.caught_by = "caught", t
                            row.detail = f"timeout after {timeout:.0f} s" if o.timed_out else o.detail
                            break
                    row.result = result
                finally:
                    slot.restore(m.image)
            print(f"  {row.result} {row.caught_by} {row.detail}", file=sys.stderr)
            write_whole(args.out, markdown(rows, header, False))
        done = True
    finally:
        write_whole(args.out, markdown(rows, header, done))
    return 0 if all(r.result == "caught" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
