#!/usr/bin/python3
"""Mutation testing of the firmware images: single-instruction mutants, each run
against the test cases that executed its instruction, and a table of which
case caught it.

    /usr/bin/python3 tools/mutate/mutate.py --build build --seed 1 --count 30 --out build/mutants.md

A mutant is put into the image's bytes by the emulator's loader as the tests
load it (BOARD_MUTANT), so no file in the build tree changes and mutants run
side by side; only the QEMU scenarios, which read the image file, get a
private copy of the images with the mutant in it. The cases are chosen from
the coverage records of the last run of each image test (BUILD/mutate/index/,
refreshed when the images or a test program changed), fastest first, up to the
first that fails.

Exit status: 0 every mutant caught (with --ci: every mutant caught or listed as
examined in docs/mutation.md); 1 some survived, were not executed or could not
be loaded; 2 bad input (one line naming the option, file or mutant, nothing
run); 3 the run could not be carried out (a test missing or failing on the real
images, a tool not built); 128+N stopped by signal N, the table of what ran
written.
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
import stat
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import changes  # noqa: E402
import examined as ex  # noqa: E402
import index as ix  # noqa: E402
import mutants as mm  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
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
    "mutation_ci_test": "this tool's own run in the test command",
    "boot_gdb_pei_test": "gdb driving simboot --gdb: the debugger's stops and protocol, not the drivers' behaviour",
    "boot_gdb_dxe_test": "the same",
    "boot_gdb_ends_test": "the same",
    "boot_gdb_stream_test": "the same",
    "image_twin_test": "compares each image file's sections with its debug twin's: a mutant lies in the emulator's memory, "
                       "never in either file",
    "image_twin_gdb_test": "gdb reading the twins' files, which never hold the mutant",
}

# The test command's sample: fixed, so that its survivors stay examined.
CI_SEED, CI_COUNT = 31, 20

# Past this many times a run's time on the real images (plus the slack) it is
# stopped and the mutant counts as caught, "timed out": a last resort, since
# the emulator's budgets end a guest that runs away within seconds.
TIMEOUT_FACTOR, TIMEOUT_SLACK = 4.0, 30.0
SWEEP_TESTS = {"boot_fault_sweep_test_1of2", "boot_fault_sweep_test_2of2"}
# A mutant's runs on one processor until those still to come would take this long.
CHEAP_SECONDS = 10.0
# Set by the build on the recorded entries; a mutant's run records nothing.
INDEX_VARIABLES = ("BOARD_COVERAGE_DIR", "GTEST_OUTPUT", "BOARD_COVERAGE_CASE")
SHARD_VARIABLES = ("GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX")

CAUGHT, SURVIVED, NOT_EXECUTED, NOT_LOADED, TIMED_OUT = "caught", "survived", "not executed", "not loaded", "timed out"
NO_DIFFERENCE = "no observable difference on any board"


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
    timeout: float = 1500.0  # ctest's TIMEOUT
    seconds: float = 0.0     # its last run on the real images


def ctest_entries(build):
    r = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"], capture_output=True, text=True)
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


# ---- running programs, and stopping them all on a signal

class Processes:
    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = None  # the signal number once stopped

    def run(self, command, cwd, env, timeout, log, group=None):
        """(exit status or None when timed out, seconds, log text). `group`: a set the process is
        kept in while it runs, for kill()."""
        start = time.monotonic()
        with open(log, "w") as out:
            with self.lock:
                if self.stopping:
                    raise Interrupted(self.stopping)
                proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
                self.running.add(proc)
                if group is not None:
                    group.add(proc)
            try:
                rc = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                rc = None
            finally:
                kill_group(proc)  # whatever it left running (QEMU) goes too
                with self.lock:
                    self.running.discard(proc)
                    if group is not None:
                        group.discard(proc)
        if self.stopping:
            raise Interrupted(self.stopping)
        return rc, time.monotonic() - start, Path(log).read_text(errors="replace")

    def kill(self, group):
        with self.lock:
            for proc in list(group):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def stop(self, signum):
        with self.lock:
            self.stopping = signum
            for proc in list(self.running):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


_FAILED_CASE = re.compile(r"^\[  FAILED  \] ([^\s,]+)", re.M)
_RUN_CASE = re.compile(r"^\[ RUN      \] (\S+)", re.M)
_PASSED = re.compile(r"^\[  PASSED  \] (\d+) tests?\.", re.M)


def failed_case(text, rc):
    m = _FAILED_CASE.search(text)
    if m:
        return m[1]
    return f"exit status {rc}" if rc is not None and rc > 0 else f"signal {-rc}" if rc else ""


def last_case(text):
    runs = _RUN_CASE.findall(text)
    return runs[-1] if runs else ""


# ---- mutants

@dataclass
class Unit:
    """One mutant to score."""
    id: str
    image: str
    rva: int
    function: str       # name of the function of the first patch
    offset: int         # of the first patch in that function
    kind: str
    before: str
    after: str
    patches: list       # [(rva, new bytes)]
    digest: str = ""    # of the function's bytes (examined.function_digest)
    status: str = "not run"
    caught_by: str = ""
    case: str = ""
    seconds: float = 0.0
    note: str = ""
    duplicate_of: "Unit" = None
    listed: object = None  # examined.Row, when the listing names it
    wall: float = 0.0      # from the start of its runs to its verdict
    skipped: int = 0       # sweep cases left out: the PEI phase as before on their boards
    traces: dict = None    # its boots of the sweep boards, once run
    lock: object = field(default_factory=threading.Lock)
    stop: object = field(default_factory=threading.Event)
    processes: set = field(default_factory=set)  # of its lanes, running now

    old: list = field(default_factory=list)  # the bytes each patch replaces

    @property
    def spec(self):
        """BOARD_MUTANT: each patch with the bytes it replaces, so that an image a test changed
        there (or another build) is left as it is, as with a mutant in the image file."""
        return ",".join(f"{self.image}.efi+{rva:#x}:{was.hex()}>{new.hex()}"
                        for (rva, new), was in zip(self.patches, self.old))

    @property
    def key(self):
        return (self.image, tuple((rva, bytes(new)) for rva, new in self.patches))


@dataclass
class Image:
    name: str
    efi: Path
    pe: mm.PeImage
    functions: list
    candidates: list
    starts: dict = field(default_factory=dict)  # function RVA -> its instruction starts, decoded once

    def function_code(self, f):
        at = self.pe.offset_of(f.rva, f.size)
        return self.pe.data[at:at + f.size]

    def instruction_starts(self, f):
        if f.rva not in self.starts:
            self.starts[f.rva] = mm.boundaries(self.function_code(f), f.rva, self.pe.bits)[0]
        return self.starts[f.rva]


def load_images(build):
    out = {}
    for name in IMAGES:
        efi, mp = build / "images" / f"{name}.efi", build / "images" / f"{name}.map"
        for f in (efi, mp):
            if not f.is_file():
                raise mm.InputError(f"{f}: missing (build the images: cmake --build {build} --target images)")
        pe = mm.parse_pe(str(efi), mm.read_input(efi, mm.MAX_IMAGE_BYTES))
        functions = mm.parse_map(str(mp), mm.read_input(mp, mm.MAX_MAP_BYTES).decode(errors="replace"))
        out[name] = Image(name, efi, pe, functions, mm.image_mutants(name, pe, functions))
    return out


def replaced(img, patches):
    """The image's own bytes under each patch."""
    out = []
    for rva, new in patches:
        at = img.pe.offset_of(rva, len(new))
        out.append(img.pe.data[at:at + len(new)])
    return out


def unit_of(img, m):
    f = mm.function_at(img.functions, m.rva)
    return Unit(m.ident, m.image, m.rva, f.name, m.rva - f.rva, m.kind, m.before, m.after, [(m.rva, m.new)],
                ex.function_digest(img.function_code(f)), old=replaced(img, [(m.rva, m.new)]))


_MUTANT = re.compile(r"(\w+?)(?:\.efi)?\+0x([0-9a-fA-F]+)(?:/(.+))?")


def pick_mutants(images, wanted, chosen):
    """--mutant IMAGE+0xRVA[/KIND] or IMAGE.efi+0xRVA (simboot's trace form), any case of hex digits."""
    out = []
    for want in wanted:
        m = _MUTANT.fullmatch(want.strip())
        if not m:
            raise mm.InputError(f"--mutant: '{want}' is not IMAGE+0xRVA[/KIND] or IMAGE.efi+0xRVA")
        name, rva, kind = m[1], int(m[2], 16), m[3]
        if name not in IMAGES:
            raise mm.InputError(f"--mutant: '{want}': there is no image {name} (images: {', '.join(IMAGES)})")
        if name not in chosen:
            raise mm.InputError(f"--mutant: '{want}': {name} is not among the chosen images (--image)")
        hits = [c for c in images[name].candidates if c.rva == rva and (kind is None or c.kind == kind)]
        if not hits:
            raise mm.InputError(f"--mutant: '{want}' is no candidate of {name} (see --list)")
        out += [unit_of(images[name], c) for c in hits]
    return out


def external_mutants(images, folder, chosen):
    """--mutants DIR: one folder per mutant, named by its id, holding one
    mutated IMAGE.efi (and maybe a manifest.json, ignored). Each differing run
    of bytes becomes a patch over whole instructions of the original."""
    folder = Path(folder)
    if not folder.is_dir():
        raise mm.InputError(f"--mutants: {folder} is not a folder")
    out = []
    for d in sorted(folder.iterdir()):
        if not d.is_dir():
            raise mm.InputError(f"--mutants: {d}: not a folder (one folder per mutant, named by its id)")
        files = sorted(p.name for p in d.iterdir() if p.name != "manifest.json")
        efis = [n for n in files if n.removesuffix(".efi") in IMAGES and n.endswith(".efi")]
        others = [n for n in files if n not in efis]
        if others or len(efis) != 1:
            what = f"a file of another name ({others[0]})" if others else f"{len(efis)} images"
            raise mm.InputError(f"--mutants: {d}: {what}; expected one of {', '.join(n + '.efi' for n in IMAGES)}")
        name = efis[0].removesuffix(".efi")
        if name not in chosen:
            raise mm.InputError(f"--mutants: {d / efis[0]}: {name} is not among the chosen images (--image)")
        img = images[name]
        try:
            data = mm.read_input(d / efis[0], mm.MAX_IMAGE_BYTES)
        except mm.InputError as e:
            raise mm.InputError(f"--mutants: {e}")
        try:
            mutated = mm.parse_pe(str(d / efis[0]), data)
        except mm.InputError as e:
            raise mm.InputError(f"--mutants: damaged image: {e}")
        if len(data) != len(img.pe.data) or mutated.machine != img.pe.machine:
            raise mm.InputError(f"--mutants: damaged image: {d / efis[0]}: {len(data)} bytes, machine "
                                f"{mutated.machine:#x}; {img.efi} has {len(img.pe.data)} bytes, machine {img.pe.machine:#x}")
        out.append(external_unit(img, d.name, d / efis[0], data))
    if not out:
        raise mm.InputError(f"--mutants: {folder} holds no mutant folder")
    return out


def external_unit(img, ident, path, data):
    diffs = [i for i in range(len(data)) if data[i] != img.pe.data[i]]
    patches = []
    for at in diffs:
        rva = next((s.rva + at - s.raw_offset for s in img.pe.sections
                    if s.raw_offset <= at < s.raw_offset + min(s.vsize, s.raw_size)), None)
        f = mm.function_at(img.functions, rva) if rva is not None else None
        if f is None:
            raise mm.InputError(f"--mutants: {path}: file offset {at:#x} changes a byte outside the image's code")
        starts = img.instruction_starts(f)
        first = max(a for a in starts if a <= rva) if any(a <= rva for a in starts) else f.rva
        nexts = [a for a in starts if a > rva]
        end = nexts[0] if nexts else f.rva + f.size
        if patches and first <= patches[-1][1]:
            patches[-1][1] = max(patches[-1][1], end)
        else:
            patches.append([first, end])
    out = []
    for first, end in patches:
        off = img.pe.offset_of(first, end - first)
        out.append((first, data[off:off + end - first]))
    if not out:
        return Unit(ident, img.name, 0, "", 0, "external", "", "", [])
    f = mm.function_at(img.functions, out[0][0])
    off = img.pe.offset_of(out[0][0], len(out[0][1]))
    before = "; ".join(t for _, _, t in mm.listing(img.pe.data[off:off + len(out[0][1])], out[0][0], img.pe.bits))
    after = "; ".join(t for _, _, t in mm.listing(out[0][1], out[0][0], img.pe.bits))
    return Unit(ident, img.name, out[0][0], f.name, out[0][0] - f.rva, "external", before, after, out,
                ex.function_digest(img.function_code(f)), old=replaced(img, out))


def check_loadable(build, units):
    """The loader's own verdict on each mutant (board-mutant-check): {id: reason} of those it refuses."""
    tool = build / "tools" / "mutate" / "board-mutant-check"
    if not os.access(tool, os.X_OK):
        raise RunError(f"{tool} is not built (cmake --build {build} --target board-mutant-check)")
    lines = "".join(f"{i}\t{u.spec}\n" for i, u in enumerate(units) if u.patches)
    r = subprocess.run([str(tool), str(build / "images")], input=lines, capture_output=True, text=True)
    if r.returncode != 0:
        raise RunError(f"board-mutant-check: {r.stderr.strip()}")
    refused = {}
    for line in r.stdout.splitlines():
        i, verdict, *why = line.split("\t")
        if verdict != "ok":
            refused[int(i)] = why[0] if why else verdict
    return refused


def recover_swapped(build):
    """An earlier version of this tool put each mutant in place of its image
    file, its debug twin set aside; after a run of it that was killed outright,
    the original and the twin go back (with the mode of the map beside it),
    unless a build has replaced the file."""
    marker, originals = build / "mutate" / "swapped", build / "mutate" / "originals"
    if not marker.exists():
        return
    name, _, digest = marker.read_text().partition(" ")
    current, saved = build / "images" / f"{name}.efi", originals / f"{name}.efi"
    if name in IMAGES and saved.exists() and current.exists() and \
            hashlib.sha256(current.read_bytes()).hexdigest() == digest.strip():
        data = saved.read_bytes()
        fd, tmp = tempfile.mkstemp(dir=current.parent, prefix=f".{name}.", suffix=".tmp")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, (build / "images" / f"{name}.map").stat().st_mode & 0o777)
        os.utime(tmp, ns=(saved.stat().st_mtime_ns, saved.stat().st_mtime_ns))
        os.replace(tmp, current)
        # Its debug twin waited with the originals (a rebuilt image has a twin of its own).
        twin = originals / f"{name}.debug.efi"
        if twin.exists():
            os.replace(twin, build / "images" / twin.name)
        print(f"mutate.py: {current} put back from an earlier run that was stopped", file=sys.stderr)
    marker.unlink()
    shutil.rmtree(originals, ignore_errors=True)


# ---- the table

def tally(units):
    counts = {s: sum(1 for u in units if u.status == s) for s in (CAUGHT, TIMED_OUT, SURVIVED, NOT_EXECUTED, NOT_LOADED)}
    quiet = sum(1 for u in units if u.status == SURVIVED and u.note == NO_DIFFERENCE)
    text = (f"caught {counts[CAUGHT]}, timed out {counts[TIMED_OUT]}, survived {counts[SURVIVED]}"
            + (f" ({quiet} with {NO_DIFFERENCE})" if quiet else "")
            + f", not executed {counts[NOT_EXECUTED]}, not loaded {counts[NOT_LOADED]}")
    return counts, text


def markdown(units, header, done):
    counts, text = tally(units)
    ran = sum(counts.values())
    share = f"{100.0 * (counts[CAUGHT] + counts[TIMED_OUT]) / ran:.1f} %" if ran else "-"
    lines = list(header) + ["", f"Mutants scored: {ran} of {len(units)}{'' if done else ' (run not finished)'}; "
                                f"{text}; caught {share} of those scored.", "",
                            "| # | mutant | function | what changed | result | seconds |", "|---:|---|---|---|---|---:|"]
    for i, u in enumerate(units, 1):
        change = f"{u.kind}: `{u.before}` → `{u.after}`"
        if u.status in (CAUGHT, TIMED_OUT):
            how = f"{u.status} by {u.caught_by}" + (f" ({u.case})" if u.case else "")
        else:
            how = u.status
        if u.note:
            how += f"; {u.note}"
        if u.skipped:
            how += f"; {u.skipped} sweep boards left out, on which the PEI phase ran as before"
        if u.listed:
            how += f"; examined: {u.listed.reason}"
        seconds = "" if u.status == "not run" else f"{u.wall:.1f}"
        where = f"{u.function}+{u.offset:#x}" if u.function else "-"
        lines.append(f"| {i} | {u.image}+{u.rva:#x} | {where} | {change} | {how} | {seconds} |")
    return "\n".join(lines) + "\n"


def results_json(units):
    return {"mutants": [{
        "id": u.id, "image": f"{u.image}.efi", "offset": u.rva,
        "function": f"{u.function}+{u.offset:#x}" if u.function else None,
        "kind": u.kind, "status": u.status,
        "caught_by": (f"{u.caught_by}: {u.case}" if u.case else u.caught_by) if u.status in (CAUGHT, TIMED_OUT) else None,
    } for u in units]}


def write_whole(path, text):
    """Whole or not at all, with the mode the file had (or the umask's)."""
    try:
        mode = path.stat().st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except OSError as e:
        if tmp is not None:
            Path(tmp).unlink(missing_ok=True)
        raise RunError(f"{path}: cannot be written: {e.strerror}")


# ---- the command

def parse_args(argv):
    p = OneLineParser(description="Single-instruction mutants of the firmware images against the image tests.",
                      epilog="Exit status: 0 every mutant caught (--ci: or listed as examined); 1 some survived, "
                             "were not executed or could not be loaded; 2 bad input (one line naming it, nothing "
                             "run); 3 the run could not be carried out; 128+N stopped by signal N. "
                             "docs/mutation.md has the whole of it.")
    p.add_argument("--build", default="build", help="the build tree (default: build)")
    p.add_argument("--seed", default="1", help="seed of the sample (default: 1)")
    p.add_argument("--count", default="30", help="how many mutants (default: 30)")
    p.add_argument("--image", action="append", default=[], help="only this image (repeatable): " + ", ".join(IMAGES))
    p.add_argument("--out", help="the table (Markdown; default: WORK/mutants.md)")
    p.add_argument("--json", help="the results for machines (JSON), written whole at the end")
    p.add_argument("--no-qemu", action="store_true", help="leave out the QEMU scenarios")
    p.add_argument("--test", action="append", default=[],
                   help="only this ctest entry (repeatable; a quick look: a survivor is then not final)")
    p.add_argument("--list", action="store_true", help="list every candidate mutant and run nothing")
    p.add_argument("--mutant", action="append", default=[],
                   help="score this mutant, IMAGE+0xRVA[/KIND] as --list names it or IMAGE.efi+0xRVA as simboot's "
                        "trace does, in place of a sample (repeatable)")
    p.add_argument("--mutants", help="score the mutants another tool made: one folder per mutant, holding the mutated IMAGE.efi")
    p.add_argument("--ci", action="store_true",
                   help=f"the test command's run: seed {CI_SEED}, {CI_COUNT} mutants, and every mutant of the functions "
                        "changed since the merge base; fails only for a survivor the listing does not name")
    p.add_argument("--examined", help="the listing of examined survivors (default: docs/mutation.md)")
    p.add_argument("--reference", action="store_true",
                   help="the earlier way, for comparison: every entry that runs the image, whole, with wall-clock limits")
    p.add_argument("--jobs", help="mutants run side by side (default: the processors this process may use)")
    p.add_argument("--work", help="folder for logs and the table (default: BUILD/mutate; one run at a time in it)")
    a = p.parse_args(argv)
    for opt in ("seed", "count", "jobs"):
        v = getattr(a, opt)
        if v is None:
            continue
        if not re.fullmatch(r"\d{1,9}", v) or (opt != "seed" and int(v) == 0):
            p.error(f"--{opt}: '{v}' is not a {'positive ' if opt != 'seed' else ''}whole number")
        setattr(a, opt, int(v))
    a.jobs = a.jobs or len(os.sched_getaffinity(0))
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
    if sum(bool(x) for x in (a.mutant, a.mutants, a.ci, a.list)) > 1:
        p.error("--mutant, --mutants, --ci and --list exclude each other")
    if a.reference and a.ci:
        p.error("--reference and --ci exclude each other")
    a.work = Path(a.work).resolve() if a.work else a.build / "mutate"
    if not a.work.parent.is_dir():
        p.error(f"--work: folder {a.work.parent} does not exist")
    a.out = Path(a.out).resolve() if a.out else a.work / "mutants.md"
    a.json = Path(a.json).resolve() if a.json else None
    for opt in ("out", "json"):
        v = getattr(a, opt)
        if v is not None and not v.parent.is_dir() and v.parent != a.work:
            p.error(f"--{opt}: folder {v.parent} does not exist")
    a.examined = Path(a.examined).resolve() if a.examined else SOURCE / "docs" / "mutation.md"
    return a


def check_outputs(args):
    """--out and --json before anything runs: each a file in a folder that can
    be written, not a folder, not the other, and none of the files the run
    reads (the images' folder, which the tests read whole, the listing, the
    mutants given, the coverage index)."""
    inputs = {}
    reads = [(args.build / "images", "a file of the images the tests read"),
             (args.work / "index", "a file of the coverage index"), (args.build / "mutate" / "index", "a file of the coverage index")]
    if args.mutants:
        reads.append((Path(args.mutants), "a file of --mutants"))
    for folder, what in reads:
        for f in (folder.rglob("*") if folder.is_dir() else []):
            try:
                st = f.stat()
            except OSError:
                continue
            inputs.setdefault((st.st_dev, st.st_ino), f"{what} ({f.name})")
    try:
        st = args.examined.stat()
        inputs.setdefault((st.st_dev, st.st_ino), "the listing of examined survivors (--examined)")
    except OSError:
        pass
    seen = {}
    for opt in ("out", "json"):
        path = getattr(args, opt)
        if path is None:
            continue
        folder = path.parent if path.parent != args.work or args.work.is_dir() else args.work.parent
        if not os.access(folder, os.W_OK | os.X_OK):
            raise mm.InputError(f"--{opt}: {path}: folder {folder} cannot be written")
        try:
            st = path.stat()
        except FileNotFoundError:
            st = None
        except OSError as e:
            raise mm.InputError(f"--{opt}: {path}: {e.strerror}")
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise mm.InputError(f"--{opt}: {path} is a folder")
            if (st.st_dev, st.st_ino) in inputs:
                raise mm.InputError(f"--{opt}: {path} is {inputs[st.st_dev, st.st_ino]}, which it would overwrite")
        key = (st.st_dev, st.st_ino) if st is not None else path
        if key in seen:
            raise mm.InputError(f"--{opt}: {path} is the --{seen[key]} file too")
        seen[key] = opt


def on_signal(processes):
    def handler(signum, _frame):
        # Once: a second Ctrl-C must not cut short writing the table.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        processes.stop(signum)
        raise Interrupted(signum)
    return handler


def main(argv):
    args = parse_args(argv)
    if mm.capstone is None:
        print("mutate.py: Python module capstone is missing: install python3-capstone (scripts/setup.sh) "
              "and run Debian's /usr/bin/python3", file=sys.stderr)
        return 3
    try:
        images = load_images(args.build)
        candidates = [m for name in args.image for m in images[name].candidates]
        if args.list:
            for m in candidates:
                f = mm.function_at(images[m.image].functions, m.rva)
                print(f"{m.image}+{m.rva:#x}\t{f.name}+{m.rva - f.rva:#x}\t{m.kind}\t{m.before} -> {m.after}")
            return 0
        listing = []
        if args.ci or args.examined.exists():
            try:
                text = mm.read_input(args.examined, mm.MAX_LISTING_BYTES).decode(errors="replace")
            except mm.InputError as e:
                raise mm.InputError(f"--examined: {e}")
            listing = ex.parse(text, str(args.examined))
        check_outputs(args)
        header_what = ""
        if args.mutants:
            units = external_mutants(images, args.mutants, args.image)
            header_what = f"{len(units)} mutants from {args.mutants}"
        elif args.mutant:
            units = pick_mutants(images, args.mutant, args.image)
            header_what = f"{len(units)} mutants named on the command line"
        elif args.ci:
            units, header_what = ci_units(images, args.image, candidates)
        else:
            sample = random.Random(args.seed).sample(candidates, min(args.count, len(candidates)))
            units = [unit_of(images[m.image], m) for m in sample]
            counts = ", ".join(f"{n} {len(images[n].candidates)}" for n in args.image)
            header_what = f"Seed {args.seed}: {len(units)} of {len(candidates)} candidate mutants ({counts})"
    except (mm.InputError, ex.ListingError) as e:
        print(f"mutate.py: {e}", file=sys.stderr)
        return 2
    except RunError as e:
        print(f"mutate.py: {e}", file=sys.stderr)
        return 3
    if not args.mutants:
        units.sort(key=lambda u: (IMAGES.index(u.image), u.rva, mm.KINDS.index(u.kind) if u.kind in mm.KINDS else 99))
    for u in units:
        rows = ex.lookup(listing, u.image, u.function, u.offset, u.before, u.kind)
        u.listed = next((r for r in rows if r.digest == u.digest), None)

    processes = Processes()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal(processes))
    args.work.mkdir(exist_ok=True)
    lock = open(args.work / "lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"mutate.py: another mutation run holds {args.work / 'lock'} (--work names another folder)",
              file=sys.stderr)
        return 3
    run = Run(args, images, units, processes, header_what, listing)
    try:
        return run.go()
    except (mm.InputError, RunError) as e:
        # Nothing goes on running behind the message.
        processes.stop(signal.SIGTERM)
        run.pool_shutdown()
        print(f"mutate.py: {e}", file=sys.stderr)
        return 2 if isinstance(e, mm.InputError) else 3
    except Interrupted as e:
        processes.stop(e.signum)
        run.pool_shutdown()
        try:
            run.write(done=False)
            print(f"mutate.py: stopped by signal {e.signum}; table of what ran in {args.out}", file=sys.stderr)
        except RunError as w:
            print(f"mutate.py: stopped by signal {e.signum}; {w}", file=sys.stderr)
        return 128 + e.signum


def ci_units(images, chosen, candidates):
    sample = random.Random(CI_SEED).sample(candidates, min(CI_COUNT, len(candidates)))
    units = [unit_of(images[m.image], m) for m in sample]
    what = f"The test command's sample: seed {CI_SEED}, {len(units)} of {len(candidates)} candidates"
    base = changes.merge_base(SOURCE)
    if base is None:
        return units, what + "; no change against a merge base"
    known = {f.name for n in chosen for f in images[n].functions}
    touched = changes.touched_functions(SOURCE, base, known)
    have = {u.id for u in units}
    extra = [unit_of(images[m.image], m) for m in candidates
             if mm.function_at(images[m.image].functions, m.rva).name in touched and m.ident not in have]
    names = ", ".join(sorted(touched)) or "none in the images"
    return units + extra, what + f"; and {len(extra)} more of the functions changed since {base[:12]} ({names})"


class Run:
    def __init__(self, args, images, units, processes, what, listing):
        self.args, self.images, self.units, self.processes = args, images, units, processes
        self.build = args.build
        self.what = what
        self.listing = listing
        self.header = ["# Mutants of the images", "", what + "."]
        self.pool = None
        self.table_lock = threading.Lock()
        self.index = []
        self.original = None
        self.busy = 0     # lanes taken beyond each running mutant's own
        self.scoring = 0  # mutants being scored now

    def pool_shutdown(self):
        if self.pool:
            self.pool.shutdown(wait=True, cancel_futures=True)

    def write(self, done):
        with self.table_lock:
            write_whole(self.args.out, markdown(self.units, self.header, done))
            if done and self.args.json:
                write_whole(self.args.json, json.dumps(results_json(self.units), indent=1) + "\n")

    # -- set-up

    def entries(self):
        entries = ctest_entries(self.build)
        a = self.args
        wanted = [t for t in IMAGE_TESTS if set(IMAGE_TESTS[t]) & set(a.image)
                  and not (a.no_qemu and t in QEMU_TESTS) and (not a.test or t in a.test)]
        for t in wanted:
            if t not in entries:
                raise RunError(f"ctest entry {t} is missing from {self.build} (configured with -DBOARD_TESTS=ON?)")
            exe = entries[t].command[:1]
            if not exe or not os.path.exists(exe[0]) or (t in QEMU_TESTS and not
                                                         (self.build / "tests/qemu/QemuProbe.efi").exists()):
                raise RunError(f"ctest entry {t} is not built: cmake --build {self.build} --target {TARGETS.get(t, t)}"
                               + (" (or --no-qemu)" if t in QEMU_TESTS else ""))
            if t not in QEMU_TESTS and not entries[t].env.get("BOARD_COVERAGE_DIR"):
                raise RunError(f"ctest entry {t} records no coverage (BOARD_COVERAGE_DIR): "
                               f"configure {self.build} again with this checkout's cmake/Host.cmake")
        # An image test added later must be sorted into one of the two lists, not forgotten.
        for t in entries:
            if re.search(r"image|emu|qemu", t) and t not in IMAGE_TESTS and t not in NOT_RUN:
                print(f"mutate.py: warning: ctest entry {t} may run an image and is not in IMAGE_TESTS "
                      f"or NOT_RUN of {Path(__file__).name}", file=sys.stderr)
        return entries, wanted

    def refresh_index(self, entries, recorded):
        """Runs, with coverage recorded, each entry whose records are missing or stale."""
        paths = [self.images[n].efi for n in IMAGES]
        idx = self.build / "mutate" / "index"
        idx.mkdir(parents=True, exist_ok=True)
        with open(idx / "lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            stale = [t for t in recorded if not ix.fresh(self.build, t, entries[t].command, paths)]
            if stale:
                print(f"mutate.py: recording which cases run what: {', '.join(stale)}", file=sys.stderr)

            def record(t):
                d = Path(entries[t].env["BOARD_COVERAGE_DIR"])
                shutil.rmtree(d, ignore_errors=True)
                d.mkdir(parents=True)
                e = entries[t]
                rc, seconds, text = self.processes.run(e.command, e.cwd, dict(os.environ, **e.env), e.timeout,
                                                       self.logs / f"index-{t}.log")
                if rc != 0:
                    raise RunError(f"{t} fails on the real images ({failed_case(text, rc) or 'timed out'}); "
                                   f"see {self.logs / f'index-{t}.log'}")
                return t, seconds

            with ThreadPoolExecutor(max_workers=self.args.jobs) as pool:
                for f in as_completed([pool.submit(record, t) for t in stale]):
                    t, seconds = f.result()
                    print(f"  {t}: {seconds:.1f} s", file=sys.stderr)
            identities = {f"{n}.efi": ix.image_identity(self.images[n].pe.data) for n in IMAGES}
            try:
                self.index = [ix.load_entry(self.build, t, identities) for t in recorded]
            except ix.IndexError_ as e:
                raise RunError(str(e))
        for e in self.index:
            entries[e.entry].seconds = e.seconds

    def original_traces(self):
        """The real images' boots of every sweep board ({board: text}), once per set of images and build of
        sweep-traces."""
        with self.table_lock:
            if self.original is not None:
                return self.original
            # The images and the program that booted them: a rebuilt sweep-traces may write other lines.
            st = self.sweep_traces.stat()
            key = ix.digest_files([self.images[n].efi for n in IMAGES], f"{st.st_size}:{st.st_mtime_ns}")
            d = self.build / "mutate" / "index" / f"sweep-traces-{key}"
            if not (d / "done").exists():
                shutil.rmtree(d, ignore_errors=True)
                env = {k: v for k, v in os.environ.items() if k not in INDEX_VARIABLES + ("BOARD_MUTANT",)}
                rc, _, text = self.processes.run([str(self.sweep_traces), str(d)], str(self.build), env, 600,
                                                 self.logs / "sweep-traces.log")
                if rc != 0:
                    raise RunError(f"sweep-traces fails on the real images: {text.strip()[-200:]}")
                (d / "done").write_text("")
            self.original = {f.stem: f.read_text() for f in d.glob("*.txt")}
            return self.original

    def mutant_traces(self, unit, number):
        """The mutant's boots of every sweep board ({board: text}), once per mutant; None when they did not all run."""
        if unit.traces is None:
            d = self.args.work / f"traces-{number:03d}"
            shutil.rmtree(d, ignore_errors=True)
            env = {k: v for k, v in os.environ.items() if k not in INDEX_VARIABLES}
            env["BOARD_MUTANT"] = unit.spec
            rc, seconds, _ = self.processes.run([str(self.sweep_traces), str(d)], str(self.build), env, 600,
                                                self.logs / f"{number:03d}-sweep-traces.log")
            unit.seconds += seconds
            unit.traces = {f.stem: f.read_text() for f in d.glob("*.txt")} if rc == 0 else {}
            shutil.rmtree(d, ignore_errors=True)
        return unit.traces or None

    def no_difference(self, unit, number):
        mine, original = self.mutant_traces(unit, number), self.original_traces()
        if mine is None:
            return "its boots of the sweep boards did not all run"
        differing = sorted(b for b in original if mine.get(b) != original[b])
        if not differing:
            return NO_DIFFERENCE
        return f"boots differ from the real images' on {len(differing)} sweep boards (first {differing[0]})"

    def pei_as_before(self, unit, number):
        """Sweep boards on which a mutant of BoardInitPei leaves the PEI phase exactly as the real image
        did: the DXE phase, which starts from that phase's result alone, then boots as before too."""
        mine, original = self.mutant_traces(unit, number), self.original_traces()
        if mine is None:
            return set()
        pei = lambda text: [line for line in text.splitlines() if line.startswith("pei ")]  # noqa: E731
        return {b for b in original if b in mine and pei(mine[b]) == pei(original[b])}

    # -- one mutant

    def env_for(self, entry, unit, keep_shards):
        env = {k: v for k, v in os.environ.items() if k not in INDEX_VARIABLES}
        env.update({k: v for k, v in entry.env.items() if k not in INDEX_VARIABLES
                    and (keep_shards or k not in SHARD_VARIABLES)})
        env["GTEST_FAIL_FAST"] = "1"
        env["BOARD_MUTANT"] = unit.spec
        return env

    def refused(self, text, unit):
        return "BOARD_MUTANT " in text and any(f"BOARD_MUTANT {p}:" in text for p in unit.spec.split(","))

    def run_entry(self, unit, number, entry, cases, expected, lane=0):
        """Runs an entry (whole, or only `cases`) against the mutant; True when it failed (status set,
        unless another lane of the same mutant had failed first)."""
        if unit.stop.is_set():
            return True
        command = [c for c in entry.command if not c.startswith("--gtest_filter=")]
        if cases is not None:
            command.append("--gtest_filter=" + ":".join(sorted(cases)))
        timeout = expected * TIMEOUT_FACTOR + TIMEOUT_SLACK
        log = self.logs / f"{number:03d}-{entry.name}{f'-{lane}' if lane else ''}.log"
        rc, seconds, text = self.processes.run(command, entry.cwd, self.env_for(entry, unit, cases is None),
                                               timeout, log, group=unit.processes)
        with unit.lock:
            unit.seconds += seconds
            if unit.stop.is_set():
                return True
            if self.refused(text, unit):
                unit.status = NOT_LOADED
                unit.note = next(line.strip() for line in text.splitlines() if "BOARD_MUTANT " in line)[:200]
            elif rc is None:
                unit.status, unit.caught_by, unit.case = TIMED_OUT, entry.name, last_case(text)
            elif rc != 0:
                unit.status, unit.caught_by, unit.case = CAUGHT, entry.name, failed_case(text, rc)
            else:
                if cases is not None:
                    m = _PASSED.search(text)
                    if not m or int(m[1]) != len(cases):
                        raise RunError(f"{entry.name} ran {m[1] if m else 'no'} of the {len(cases)} cases the index "
                                       f"names: its records are stale (see {log}); run its ctest entry again")
                return False
            unit.stop.set()
        # The mutant's other lanes have nothing left to find.
        self.processes.kill(unit.processes)
        return True

    def run_qemu(self, unit, number, entry):
        """The QEMU scenarios on a private copy of the images with the mutant in its file."""
        with tempfile.TemporaryDirectory(prefix="mutate-qemu-", dir=self.args.work) as tmp:
            tmp = Path(tmp)
            (tmp / "images").mkdir()
            for n in IMAGES:
                for ext in (".efi", ".map"):
                    shutil.copy2(self.build / "images" / f"{n}{ext}", tmp / "images" / f"{n}{ext}")
            data = bytearray(self.images[unit.image].pe.data)
            for rva, new in unit.patches:
                at = self.images[unit.image].pe.offset_of(rva, len(new))
                data[at:at + len(new)] = new
            (tmp / "images" / f"{unit.image}.efi").write_bytes(bytes(data))
            command = list(entry.command)
            for opt, value in (("--images", tmp / "images"), ("--work", tmp / "work")):
                if opt in command:
                    command[command.index(opt) + 1] = str(value)
            fake = TestEntry(entry.name, command, entry.cwd, entry.env)
            return self.run_entry(unit, number, fake, None, entry.seconds or 60.0)

    def lanes(self, wanted):
        """Processors for one mutant's expensive runs: its own, and those no other mutant uses now."""
        with self.table_lock:
            spare = self.args.jobs - self.scoring - self.busy
            got = max(1, min(wanted, 1 + spare))
            self.busy += got - 1
            return got

    def give_back(self, lanes):
        with self.table_lock:
            self.busy -= lanes - 1

    def run_cases(self, unit, number, items, prune=None):
        """items: (entry, case or None for the whole entry, seconds). Fastest first, one run per entry, up
        to the first that fails; once the runs left would take long, they are spread over the processors
        the run has spare (the longest first), all stopped when one of them fails. prune(items) may
        leave out sweep cases: it is asked once, when the first of them is about to run."""
        def plan(items):
            by_entry = {}
            for entry, case, seconds in items:
                by_entry.setdefault(entry, []).append((case, seconds))
            return sorted(((sum(sec for _, sec in cases), entry, cases) for entry, cases in by_entry.items()))

        runs = plan(items)

        def pruned(runs):
            if prune is None or not any(entry in SWEEP_TESTS for _, entry, _ in runs):
                return runs
            return plan(prune([(entry, case, sec) for _, entry, cases in runs for case, sec in cases]))

        done = 0.0
        while runs and (done + runs[0][0] <= CHEAP_SECONDS or len(runs) == 1 and len(runs[0][2]) == 1):
            if runs[0][1] in SWEEP_TESTS and prune:
                runs, prune = pruned(runs), None
                continue
            seconds, entry, cases = runs.pop(0)
            whole = any(c is None for c, _ in cases)
            if self.run_entry(unit, number, self.entries_[entry], None if whole else {c for c, _ in cases}, seconds):
                return True
            done += seconds
        runs = pruned(runs)
        if not runs:
            return False
        # What is left, case by case, longest first onto the lane with the least so far.
        rest = sorted(((sec, entry, case) for _, entry, cases in runs for case, sec in cases), reverse=True)
        k = self.lanes(len(rest))
        try:
            bins = [[0.0, {}] for _ in range(k)]
            for sec, entry, case in rest:
                b = min(bins, key=lambda b: b[0])
                b[0] += sec
                b[1].setdefault(entry, []).append((case, sec))

            def lane(i):
                for entry, cases in sorted(bins[i][1].items(), key=lambda kv: sum(s for _, s in kv[1])):
                    whole = any(c is None for c, _ in cases)
                    if self.run_entry(unit, number, self.entries_[entry], None if whole else {c for c, _ in cases},
                                      sum(s for _, s in cases), lane=i + 1):
                        return True
                return False
            if k == 1:
                return lane(0)
            with ThreadPoolExecutor(max_workers=k) as pool:
                results = list(pool.map(lane, range(k)))
            return any(results)
        finally:
            self.give_back(k)

    def score(self, number, unit):
        a = self.args
        start = time.monotonic()
        with self.table_lock:
            self.scoring += 1
        try:
            if self.score_tests(number, unit):
                return
            unit.status = SURVIVED
            if not a.reference:
                unit.note = self.no_difference(unit, number)
        finally:
            unit.wall = time.monotonic() - start
            with self.table_lock:
                self.scoring -= 1

    def score_tests(self, number, unit):
        """True when a test told the mutant apart (its status set)."""
        a = self.args
        image = unit.image
        if a.reference:
            order = sorted((t for t in self.wanted if image in IMAGE_TESTS[t] and t not in QEMU_TESTS),
                           key=lambda t: self.entries_[t].seconds)
            for t in order:
                if self.run_entry(unit, number, self.entries_[t], None, self.entries_[t].seconds):
                    return True
        else:
            hit = ix.cases_executing(self.index, f"{image}.efi", [(rva, len(new)) for rva, new in unit.patches])
            by_entry = {e.entry: e for e in self.index}
            items = []
            for entry, case in sorted(hit):
                if entry not in self.wanted:
                    continue
                known = by_entry[entry].cases
                # A name gtest's filter cannot say exactly runs the entry whole.
                whole = case == "" or re.search(r"[-:*?]", case)
                items.append((entry, None if whole else case,
                              by_entry[entry].seconds if whole else known[case].seconds if case in known else 1.0))
            if not items:
                unit.status = NOT_EXECUTED
                return True
            prune = None
            if image == "BoardInitPei":
                def prune(items):
                    same = self.pei_as_before(unit, number)
                    kept = [(e, c, s) for e, c, s in items
                            if not (e in SWEEP_TESTS and c and c.rsplit("/", 1)[-1] in same)]
                    unit.skipped = len(items) - len(kept)
                    return kept
            if self.run_cases(unit, number, items, prune):
                return True
        if image in DXE and "qemu_dxe_scenarios" in self.wanted:
            if self.run_qemu(unit, number, self.entries_["qemu_dxe_scenarios"]):
                return True
        return False

    # -- the whole run

    def go(self):
        a = self.args
        # Duplicates: the first of the same bytes runs, the others take its result.
        first = {}
        todo = []
        for u in self.units:
            if not u.patches:
                u.status, u.note = SURVIVED, "the same bytes as the original image"
            elif u.key in first:
                u.duplicate_of = first[u.key]
                u.note = f"the same bytes as {first[u.key].id}"
            else:
                first[u.key] = u
                todo.append(u)
        refused = check_loadable(self.build, todo)
        for i, u in enumerate(todo):
            if i in refused:
                if a.mutants:
                    raise mm.InputError(f"--mutants: {u.id}: {refused[i]}")
                u.status, u.note = NOT_LOADED, refused[i]
        todo = [u for u in todo if u.status == "not run"]

        recover_swapped(self.build)
        self.logs = a.work / "logs"
        shutil.rmtree(self.logs, ignore_errors=True)
        self.logs.mkdir(parents=True)
        self.sweep_traces = self.build / "tests" / "reliability" / "sweep-traces"
        if not os.access(self.sweep_traces, os.X_OK):
            raise RunError(f"{self.sweep_traces} is not built (cmake --build {self.build} --target sweep-traces)")
        self.entries_, self.wanted = self.entries()
        recorded = [t for t in self.wanted if t not in QEMU_TESTS]
        for t in IMAGE_TESTS:  # the reference orders every entry by its time
            if t in QEMU_TESTS or t not in self.entries_:
                continue
            if t not in recorded and a.reference:
                recorded.append(t)
        if a.ci:
            skipped = [u for u in todo if u.listed]
            for u in skipped:
                # What the listing says it is: not run again while the function's bytes stay.
                u.status = NOT_EXECUTED if u.listed.reason.startswith("not executed") else SURVIVED
                u.note = "listed as examined: not run again"
            todo = [u for u in todo if not u.listed]

        self.refresh_index(self.entries_, recorded)
        mode = "every entry that runs the image, whole (the reference)" if a.reference else \
            "the cases that executed the mutant's instruction, fastest first"
        self.header += [f"Tests: {mode}, up to the first that fails; {a.jobs} mutants side by side.",
                        "Not run: " + "; ".join(f"{t} ({why})" for t, why in NOT_RUN.items())]
        self.write(done=False)
        print(f"mutate.py: {len(todo)} mutants to run, {a.jobs} at a time", file=sys.stderr)
        start = time.monotonic()

        def job(number, unit):
            self.score(number, unit)
            return number, unit

        numbers = {id(u): i for i, u in enumerate(self.units, 1)}
        self.pool = ThreadPoolExecutor(max_workers=a.jobs)
        futures = [self.pool.submit(job, numbers[id(u)], u) for u in todo]
        for f in as_completed(futures):
            number, u = f.result()
            where = f" by {u.caught_by}" + (f" ({u.case})" if u.case else "") if u.caught_by else ""
            print(f"mutate.py: [{number}/{len(self.units)}] {u.id}: {u.status}{where}"
                  f"{'; ' + u.note if u.note else ''} ({u.wall:.1f} s)", file=sys.stderr)
            self.write(done=False)
        self.pool.shutdown()
        for u in self.units:
            if u.duplicate_of:
                d = u.duplicate_of
                u.status, u.caught_by, u.case = d.status, d.caught_by, d.case
        elapsed = time.monotonic() - start
        self.header.append(f"Ran in {elapsed:.0f} s.")
        self.write(done=True)
        _, text = tally(self.units)
        print(f"mutate.py: {len(self.units)} mutants: {text}; table in {a.out}"
              + (f", results in {a.json}" if a.json else ""), file=sys.stderr)
        if a.ci:
            return self.ci_verdict()
        return 0 if all(u.status in (CAUGHT, TIMED_OUT) for u in self.units) else 1

    def ci_verdict(self):
        open_ = [u for u in self.units if u.status in (SURVIVED, NOT_EXECUTED, NOT_LOADED) and not u.listed]
        if not open_:
            return 0
        print(f"mutate.py: {len(open_)} mutants not caught and not listed as examined in {self.args.examined}; "
              "kill each with a test, or examine it and list it (a stale row is one whose function changed):",
              file=sys.stderr)
        for u in open_:
            stale = [r for r in ex.lookup(self.listing, u.image, u.function, u.offset, u.before, u.kind)]
            print(f"  {u.status}: {ex.row_text(u.image, u.function, u.offset, u.before, u.after, u.kind, u.digest)}"
                  + (f"  (row at line {stale[0].line} is for other bytes of {u.function})" if stale else ""),
                  file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
