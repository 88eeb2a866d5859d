"""Which test case executed which image block: the index that chooses a
mutant's tests, built from the emulator's coverage records.

Every ctest entry that runs an image records, while it runs, what each of its
gtest cases executed (BOARD_COVERAGE_DIR, BOARD_COVERAGE_CASE) and each case's
time (GTEST_OUTPUT) into BUILD/mutate/index/ENTRY/. The build sets those for
the entries (cmake/Host.cmake, record_image_cases), so the test command leaves
a fresh index behind; an entry whose records are missing or older than its
program or the images is run again here.
"""

import calendar
import fnmatch
import hashlib
import json
import os
import time
from dataclasses import dataclass, field
from pathlib import Path

import mutants as mm

# The record file's form (sim/emu/coverage_record.h).
HEADERS = ("board-coverage-record 1", "board-coverage-record 2")
# gtest's report of the entry's last run, beside its records (record_image_cases in cmake/Host.cmake).
REPORT = "cases.json"


class IndexError_(Exception):
    """A record or report of the index cannot be read (the message names it)."""


def fnv1a(data):
    """ImageHash of sim/emu/coverage_record.h: FNV-1a, 64 bits."""
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def image_identity(data):
    return len(data), fnv1a(data)


@dataclass
class Case:
    entry: str   # the ctest entry whose run it was
    name: str    # "Suite.Name"
    seconds: float


@dataclass
class EntryIndex:
    entry: str
    cases: dict = field(default_factory=dict)        # name -> Case
    # image name (BoardInitDxe.efi) -> case name ("" outside any case) -> [(rva, size)]
    blocks: dict = field(default_factory=dict)
    seconds: float = 0.0   # the whole run, as gtest timed it


def parse_records(text, label):
    """[(case, image, size, hash, [(rva, size), ...])] of one record file."""
    out = []
    lines = text.splitlines()
    if not lines or lines[0] not in HEADERS:
        raise IndexError_(f"{label}: line 1: not a coverage record")
    case, current = "", None
    for number, line in enumerate(lines[1:], 2):
        words = line.split()
        if not words:
            continue
        if words[0] == "case" and len(words) == 2:
            case = words[1]
        elif words[0] == "image" and len(words) == 4:
            try:
                current = (case, words[1], int(words[2]), int(words[3], 16), [])
            except ValueError:
                raise IndexError_(f"{label}: line {number}: bad image line")
            out.append(current)
        elif words[0] == "b" and len(words) == 4 and current:
            try:
                current[4].append((int(words[1], 16), int(words[2], 16)))
            except ValueError:
                raise IndexError_(f"{label}: line {number}: bad block line")
        elif words[0] == "e" and len(words) == 4 and current:
            continue
        else:
            raise IndexError_(f"{label}: line {number}: not a record line")
    return out


def iso_seconds(text):
    """Seconds since the epoch of gtest's "2027-01-04T10:30:54Z"."""
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def read_report(path):
    """The gtest JSON report: (start, whole seconds, failures, {case: seconds})."""
    try:
        report = json.loads(mm.read_input(path, mm.MAX_RECORD_BYTES))
        cases = {}
        for suite in report["testsuites"]:
            for t in suite["testsuite"]:
                if t.get("result", "COMPLETED") != "SKIPPED" and t.get("status", "RUN") == "RUN":
                    cases[f"{t['classname']}.{t['name']}"] = float(t["time"].rstrip("s"))
        return (iso_seconds(report["timestamp"]), float(report["time"].rstrip("s")),
                int(report["failures"]) + int(report.get("errors", 0)), cases)
    except mm.InputError as e:
        raise IndexError_(str(e))
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise IndexError_(f"{path}: not a gtest JSON report ({e.__class__.__name__}: {e})")


def entry_dir(build, entry):
    return Path(build) / "mutate" / "index" / entry


def program_of(entry_command):
    return Path(entry_command[0]) if entry_command else None


def fresh(build, entry, command, images):
    """True when the entry's last recorded run is newer than its program and
    the images and passed. `images` are the image files' paths."""
    report = entry_dir(build, entry) / REPORT
    if not report.exists():
        return False
    try:
        start, _, failures, _ = read_report(report)
        newest_input = max([os.stat(p).st_mtime for p in images] + [os.stat(program_of(command)).st_mtime])
    except (IndexError_, OSError):
        return False
    records = any(f.stat().st_mtime + 1 >= start for f in report.parent.glob("*.cov"))
    return failures == 0 and records and start + 1 >= newest_input and report.stat().st_mtime >= newest_input


def load_entry(build, entry, identities):
    """The entry's index from its last run's records: only records of the
    images as they are now (identities: name -> (size, hash)), only files of
    that run (a file older than the run's start is an earlier run's and is
    removed)."""
    d = entry_dir(build, entry)
    start, seconds, _, cases = read_report(d / REPORT)
    out = EntryIndex(entry, {n: Case(entry, n, s) for n, s in cases.items()}, {}, seconds)
    for f in sorted(d.glob("*.cov")):
        if f.stat().st_mtime + 1 < start:
            f.unlink(missing_ok=True)
            continue
        try:
            text = mm.read_input(f, mm.MAX_RECORD_BYTES).decode(errors="replace")
        except mm.InputError as e:
            raise IndexError_(str(e))
        for case, image, size, digest, blocks in parse_records(text, str(f)):
            if identities.get(image) != (size, digest):
                continue
            out.blocks.setdefault(image, {}).setdefault(case, []).extend(blocks)
    for image in out.blocks:
        for case in out.blocks[image]:
            out.blocks[image][case] = sorted(set(out.blocks[image][case]))
    return out


def cases_executing(entries, image, spans):
    """(entry, case) pairs whose blocks overlap one of the spans [(rva, size)];
    case "" stands for the entry's whole run (code run outside any case)."""
    hit = set()
    for e in entries:
        for case, blocks in e.blocks.get(image, {}).items():
            for rva, size in blocks:
                if any(rva < at + n and at < rva + max(size, 1) for at, n in spans):
                    hit.add((e.entry, case))
                    break
    return hit


def filter_matches(pattern, name):
    """gtest's --gtest_filter on one name: positive patterns, then '-' negative ones."""
    positive, _, negative = pattern.partition("-")
    pos = [p for p in positive.split(":") if p] or ["*"]
    neg = [p for p in negative.split(":") if p]
    return any(fnmatch.fnmatchcase(name, p) for p in pos) and not any(fnmatch.fnmatchcase(name, p) for p in neg)


def digest_files(paths, extra=""):
    h = hashlib.sha256(extra.encode())
    for p in paths:
        h.update(Path(p).read_bytes())
    return h.hexdigest()[:16]
