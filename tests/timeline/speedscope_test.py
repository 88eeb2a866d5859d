#!/usr/bin/env python3
"""A timeline from simboot --timeline opened in a real browser: speedscope
(installed by scripts/setup.sh from the npm registry into build/speedscope) in
Debian's headless Chromium, with no network. speedscope reads the file as it
reads any Chrome trace: a profile for each track, and this checks that each of
the timeline's tracks is there with the weight its slices add up to (the
module's code time of the report), that the first track's flame chart is
drawn, and that nothing failed to import.

  speedscope_test.py --simboot PATH --speedscope DIR [--chromium PATH]

Exit status 0 when every check holds, 1 otherwise (each failure on a line).
"""
import argparse
import base64
import html
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from run_program import run_tool  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def chromium_run(chromium, scratch, url, mode_args):
    """One headless run with a fresh profile; returns its standard output."""
    profile = tempfile.mkdtemp(prefix="profile.", dir=scratch)
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--virtual-time-budget=5000", "--window-size=1200,800"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    run = subprocess.run(args + mode_args + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=180, check=False)
    check(run.returncode == 0, "chromium exited with %d: %s" % (run.returncode, run.stderr[-2000:]))
    return run.stdout.decode("utf-8", "replace")


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG")
    at, idat, width, height, kind = 8, b"", 0, 0, 0
    while at < len(data):
        (length,), name = struct.unpack(">I", data[at:at + 4]), data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if name == b"IHDR":
            width, height, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or kind not in (2, 6) or interlace:
                raise ValueError(path + ": a PNG form this check does not read")
        elif name == b"IDAT":
            idat += body
        at += 12 + length
    size = 4 if kind == 6 else 3
    raw, stride = zlib.decompress(idat), width * (4 if kind == 6 else 3)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind_of_filter, row = line[0], bytearray(line[1:])
        for x in range(stride):
            a = row[x - size] if x >= size else 0
            b = previous[x]
            c = previous[x - size] if x >= size else 0
            if kind_of_filter == 1:
                row[x] = (row[x] + a) & 255
            elif kind_of_filter == 2:
                row[x] = (row[x] + b) & 255
            elif kind_of_filter == 3:
                row[x] = (row[x] + (a + b) // 2) & 255
            elif kind_of_filter == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(row[i:i + 3]) for i in range(0, stride, size)])
        previous = row
    return width, height, rows


def weight_ns(text):
    """speedscope's "52.47µs", "1.20ms", "850.00ns": (ns, the half of its last digit's step), or None."""
    m = re.fullmatch(r"([0-9]+\.([0-9]*))(ns|µs|ms|s)", text.strip())
    if not m:
        return None
    unit = {"ns": 1, "µs": 1e3, "ms": 1e6, "s": 1e9}[m.group(3)]
    return float(m.group(1)) * unit, unit * 10 ** -len(m.group(2)) / 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simboot", required=True)
    parser.add_argument("--speedscope", required=True, help="the speedscope package's folder")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    a = parser.parse_args()
    index = os.path.join(a.speedscope, "dist", "release", "index.html")
    if not os.path.isfile(index):
        print("speedscope_test: no speedscope at %s (bash scripts/setup.sh installs it)" % a.speedscope)
        return 1
    if not shutil.which(a.chromium):
        print("speedscope_test: no %s (bash scripts/setup.sh installs Debian's chromium)" % a.chromium)
        return 1

    scratch = tempfile.mkdtemp(prefix="speedscope-test.")
    try:
        timeline, report = os.path.join(scratch, "timeline.json"), os.path.join(scratch, "report.json")
        boot, sanitizer = run_tool([a.simboot, "--timeline", timeline, "--json", report], timeout=300)
        if not check(not sanitizer, "simboot: a sanitizer's report: %s" % sanitizer):
            return 1
        if not check(boot.returncode == 0, "simboot exited with %d: %s" % (boot.returncode, boot.stderr)):
            return 1
        events = json.load(open(timeline))["traceEvents"]
        boot1 = json.load(open(report))["boots"][0]
        processes = {e["pid"]: e["args"]["name"] for e in events if e["name"] == "process_name"}
        tracks = [(e["pid"], e["tid"], e["args"]["name"]) for e in events if e["name"] == "thread_name"]

        # How speedscope's own command line hands it a file: a script that
        # loads it, named in the page's address.
        loader = os.path.join(scratch, "profile.js")
        with open(loader, "w") as f:
            f.write("speedscope.loadFileFromBase64(%s, %s)" % (
                json.dumps("timeline.json"), json.dumps(base64.b64encode(open(timeline, "rb").read()).decode())))
        url = "file://" + os.path.abspath(index) + "#localProfilePath=" + loader

        dom = chromium_run(a.chromium, scratch, url, ["--dump-dom"])
        check("<title>timeline.json - speedscope</title>" in dom, "speedscope did not load the timeline")
        check("went wrong" not in dom and "Unrecognized format" not in dom, "speedscope could not import it")
        rows = {}
        for title, weight in re.findall(r'<tr title="([^"]*)"[^>]*>.*?<td[^>]*>[^<]*</td><td[^>]*><span>[^<]*</span>'
                                        r'</td><td[^>]*>([^<]*)</td></tr>', dom):
            rows[html.unescape(title)] = weight_ns(html.unescape(weight))
        check(len(rows) == len(tracks), "speedscope lists %d profiles for %d tracks: %s" % (len(rows), len(tracks), rows))
        modules = {m["module"]: m["ns"] for phase in ("pei", "dxe") for m in boot1[phase]["modules"]}
        for pid, tid, name in tracks:
            title = "%s (pid %d), %s (tid %d)" % (processes[pid], pid, name, tid)
            if not check(title in rows, "no profile for track %s" % title):
                continue
            if name in modules:
                # A module's track weighs what its calls took, as speedscope rounds it.
                w = rows[title]
                check(w is not None and abs(w[0] - modules[name]) <= w[1] + 1e-6,
                      "track %s weighs %s in speedscope, its module's code %d ns in the report" % (title, w, modules[name]))
        first = "%s (pid %d), %s (tid %d)" % (processes[tracks[0][0]], tracks[0][0], tracks[0][2], tracks[0][1])
        check(re.search(r"<span>%s <span[^>]*>\(1/%d\)</span>" % (re.escape(html.escape(first)), len(tracks)), dom),
              "speedscope does not show the first track, %s, as 1 of %d" % (first, len(tracks)))

        # The first track's flame chart, drawn: slices in colours of their
        # own below the toolbar, not a blank canvas.
        shot = os.path.join(scratch, "shot.png")
        chromium_run(a.chromium, scratch, url, ["--screenshot=" + shot])
        if check(os.path.isfile(shot), "chromium took no screenshot"):
            width, height, pixels = png_pixels(shot)
            coloured = {}
            for y in range(30, height):
                for p in pixels[y]:
                    if max(p) - min(p) > 24:
                        coloured[p] = coloured.get(p, 0) + 1
            drawn = sum(coloured.values())
            check(drawn > width * height // 50, "the flame chart is blank: %d coloured pixels" % drawn)
            check(len([c for c, n in coloured.items() if n > 200]) >= 3,
                  "the flame chart has fewer than three colours of slices")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print("speedscope_test: " + f)
    print("speedscope_test: %s" % ("ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
