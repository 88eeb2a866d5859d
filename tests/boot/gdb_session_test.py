"""`simboot --gdb` with Debian's gdb, and what it does with a stream that is
not a debugger's.

    python3 tests/boot/gdb_session_test.py --simboot PATH --images DIR [CLASS...]

Pei and Dxe run the gdb sessions of gdb_cases.py, one gdb process each, from
the checkout (where the twins' source paths lead); Ends kills and detaches a
debugger over TCP and compares the report; Stream talks the protocol itself
(bad checksums, unknown packets, garbage, a cut stream) and gives the options
that cannot go together.
"""

import argparse
import atexit
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CASES = Path(__file__).with_name("gdb_cases.py")
SIMBOOT = IMAGES = None

sys.path.insert(0, str(ROOT / "tests" / "support"))
from run_program import SANITIZER_EXIT, sanitizer_environment, sanitizer_report_in  # noqa: E402

# Every simboot these tests start, themselves or through gdb, writes its
# sanitizers' reports here with an exit status no tool uses; each test fails
# on any report, whatever the exit status.
SANITIZER_LOGS = tempfile.mkdtemp(prefix="gdb-session-sanitizers.")
atexit.register(shutil.rmtree, SANITIZER_LOGS, True)


def environment(**extra):
    return dict(sanitizer_environment(os.path.join(SANITIZER_LOGS, "sanitizer")), **extra)


class Sanitized(unittest.TestCase):
    """A test whose simboot runs must leave no sanitizer report."""

    def tearDown(self):
        logs = sorted(Path(SANITIZER_LOGS).glob("sanitizer*"))
        report = "".join(p.read_text(errors="replace") for p in logs)
        for p in logs:
            p.unlink()
        self.assertEqual(report, "", "sanitizer report from simboot")

    def assertClean(self, stderr, status):
        """No report on simboot's standard error, nor the sanitizers' exit status."""
        text = stderr if isinstance(stderr, str) else stderr.decode(errors="replace")
        self.assertEqual(sanitizer_report_in(text), "")
        self.assertNotEqual(status, SANITIZER_EXIT, text)


def gdb_case(name, scratch, address=None):
    """Runs one case of gdb_cases.py; returns gdb's output."""
    env = environment(GDB_CASE=name, SIMBOOT=SIMBOOT, IMAGES=IMAGES, SCRATCH=scratch, TMPDIR=scratch)
    if address:
        env["GDB_ADDRESS"] = address
    r = subprocess.run(["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-x", str(CASES)],
                       cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    return r.returncode, r.stdout + r.stderr


def plain_report(scratch, *options):
    path = os.path.join(scratch, "plain.json")
    r = subprocess.run([SIMBOOT, "--images", IMAGES, *options, "--json", path], capture_output=True, timeout=120,
                       env=environment())
    if sanitizer_report_in(r.stderr.decode(errors="replace")) or r.returncode == SANITIZER_EXIT:
        raise AssertionError("sanitizer report from simboot: " + r.stderr.decode(errors="replace"))
    return r.returncode, json.loads(Path(path).read_text())


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.startswith(".simboot-report")]


class GdbCases:
    """The cases of one phase (`def PHASE_...` in gdb_cases.py), each a gdb session."""

    PHASE = None

    def test_cases(self):
        names = re.findall(r"^def (%s_\w+)\(" % self.PHASE, CASES.read_text(), re.M)
        self.assertTrue(names)
        for name in names:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as scratch:
                code, out = gdb_case(name, scratch)
                self.assertIn("PASS " + name, out, out[-3000:])
                self.assertEqual(code, 0, out[-3000:])
                # What simboot made for gdb is gone with it.
                self.assertEqual([n for n in os.listdir(scratch) if n.startswith("simboot-gdb-")], [])
                if name.endswith("_detach_after_stops_and_steps"):
                    # Detached, the boot finishes with the report it has without gdb.
                    detached = json.loads(Path(scratch, "detached.json").read_text())
                    status, plain = plain_report(scratch, "--trace")
                    self.assertEqual(status, 0)
                    self.assertEqual(detached, plain)


class Pei(GdbCases, Sanitized):
    PHASE = "pei"


class Dxe(GdbCases, Sanitized):
    PHASE = "dxe"


def listen(*options):
    """simboot --gdb ... --gdb-listen 0: the process and the address it waits on."""
    p = subprocess.Popen([SIMBOOT, "--images", IMAGES, "--gdb-listen", "0", *options], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=environment())
    line = p.stderr.readline()
    m = re.search(r"waiting for gdb on (\S+:\d+) ", line)
    if not m:
        p.kill()
        raise AssertionError("no address: " + line)
    return p, m.group(1)


class Ends(Sanitized):
    def test_kill_ends_simboot_at_once_with_nothing_written(self):
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "killed.json")
            p, address = listen("--gdb", "pei", "--json", report)
            code, out = gdb_case("listen_kill", scratch, address)
            self.assertEqual(code, 0, out[-3000:])
            rest = p.stderr.read()
            p.stdout.close()
            p.stderr.close()
            self.assertEqual(p.wait(timeout=60), 130, rest)
            self.assertClean(rest, 130)
            self.assertIn("simboot: killed by the debugger; no report", rest)
            self.assertFalse(os.path.exists(report))
            self.assertEqual(leftovers(scratch), [])

    def test_detach_over_tcp_leaves_the_report_as_without_gdb(self):
        with tempfile.TemporaryDirectory() as scratch:
            p, address = listen("--gdb", "dxe", "--json", "-")
            code, out = gdb_case("listen_detach", scratch, address)
            self.assertEqual(code, 0, out[-3000:])
            text, err = p.communicate(timeout=120)
            self.assertClean(err, p.returncode)
            self.assertEqual(p.returncode, 0, err)
            status, plain = plain_report(scratch)
            self.assertEqual(json.loads(text), plain)


def frame(payload):
    return b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF)


class Wire:
    """simboot --gdb PHASE on a pipe, spoken to directly."""

    def __init__(self, *options, phase="pei"):
        self.scratch = tempfile.TemporaryDirectory()
        self.report = os.path.join(self.scratch.name, "report.json")
        self.p = subprocess.Popen([SIMBOOT, "--images", IMAGES, "--gdb", phase, "--json", self.report, *options],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=environment())
        self.got = b""

    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def expect(self, data, timeout=30):
        end = time.time() + timeout
        while data not in self.got:
            if time.time() > end:
                raise AssertionError("no %r in %r" % (data, self.got[-500:]))
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("simboot closed with %r waited for; got %r" % (data, self.got[-500:]))
            self.got += chunk
        at = self.got.index(data) + len(data)
        self.got = self.got[at:]

    def end(self, close=True):
        if close:
            self.p.stdin.close()
        err = self.p.stderr.read().decode()
        code = self.p.wait(timeout=60)
        for pipe in (self.p.stdin, self.p.stdout, self.p.stderr):
            pipe.close()
        leftover = leftovers(self.scratch.name) + (["report.json"] if os.path.exists(self.report) else [])
        self.scratch.cleanup()
        return code, err, leftover


class Stream(Sanitized):
    def test_bad_checksum_gets_a_nack_and_the_resend_an_answer(self):
        w = Wire()
        w.send(b"$qC#00")
        w.expect(b"-")
        w.send(frame(b"qC"))
        w.expect(b"+" + frame(b"QC1"))
        # A packet the server does not know gets the empty reply.
        w.send(frame(b"qNoSuchThing"))
        w.expect(b"+" + frame(b""))
        # Points the server cannot place are refused, and it says why.
        for bad in (b"Z2,1000,0", b"Z3,1000,10001", b"Z0,100000000,1", b"Z4,fffffffe,4"):
            w.send(frame(bad))
            w.expect(b"+" + frame(b"E01"))
        w.send(frame(b"k"))
        code, err, leftover = w.end(close=False)
        self.assertClean(err, code)
        self.assertEqual(code, 130, err)
        self.assertEqual(leftover, [])
        self.assertEqual(err.splitlines(), [
            "simboot: gdb: watchpoint at 0x1000 not placed: a watched range is 1 to 65536 bytes",
            "simboot: gdb: read watchpoint at 0x1000 not placed: a watched range is 1 to 65536 bytes",
            "simboot: gdb: breakpoint at 0x100000000 not placed: beyond the 32-bit address space",
            "simboot: gdb: access watchpoint at 0xfffffffe not placed: the range runs past the address space",
            "simboot: killed by the debugger; no report"])

    def test_a_watched_port_is_told_on_gdbs_console_before_the_stop(self):
        w = Wire()
        w.send(frame(b"qSupported:swbreak+"))
        w.expect(b"vContSupported+")
        w.send(frame(b"qRcmd," + b"watch-io 0x2E w".hex().encode()))
        w.expect(frame(b"OK"))
        w.send(frame(b"c"))
        # BoardInitPei is loaded (a library event gdb answers by going on), then runs.
        w.expect(frame(b"T05library:;thread:1;"))
        w.send(frame(b"c"))
        w.expect(frame(b"O" + b"simboot: watched port 0x2E: write8 <- 0x87\n".hex().encode()))
        w.expect(frame(b"T05thread:1;"))
        w.send(frame(b"k"))
        code, err, _ = w.end(close=False)
        self.assertClean(err, code)
        self.assertEqual(code, 130)

    def test_a_stream_that_cannot_be_read_on_ends_simboot(self):
        cases = [
            ("end of input", b"", "end of the debugger's input"),
            ("end of input inside a packet", b"$qSupported:swbr", "truncated packet"),
            ("garbage", b"hello\n", "garbled stream: byte 0x68 outside a packet"),
            ("oversized packet", b"$" + b"m" * 0x4001, "oversized packet"),
            ("checksums that never hold", b"$qC#00" * 9, "garbled stream: 9 packets in a row with bad checksums"),
            ("end of input while the boot runs", frame(b"c"), "end of the debugger's input"),
        ]
        for name, data, why in cases:
            with self.subTest(name):
                w = Wire()
                w.send(data)
                code, err, leftover = w.end()
                self.assertClean(err, code)
                self.assertEqual(code, 3, err)
                lines = err.strip().splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertIn("simboot: --gdb: " + why, lines[0])
                self.assertEqual(leftover, [])

    def test_options_that_cannot_go_together(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        cases = [
            (["--gdb", "pei", "--host-build"], "--gdb: debugs the images"),
            (["--gdb", "pei", "--gdb", "dxe"], "--gdb"),
            (["--gdb", "smm"], "--gdb"),
            (["--gdb-listen", "1234"], "--gdb-listen: serves the phase --gdb names"),
            (["--gdb", "pei", "--json", "-"], "--json -: standard output carries the debugger's protocol"),
            (["--gdb", "pei", "--gdb-listen", str(port)], "--gdb-listen %d: cannot listen on 127.0.0.1:%d" % (port, port)),
            (["--gdb", "pei", "--gdb-listen", "host:1"], "--gdb-listen host:1: 'host' is not a numeric IPv4"),
            (["--gdb", "pei", "--gdb-listen", "70000"], "--gdb-listen 70000: '70000' is not [HOST:]PORT"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                r = subprocess.run([SIMBOOT, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=30, env=environment())
                self.assertClean(r.stderr, r.returncode)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(why, lines[0])
        taken.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--simboot", required=True)
    parser.add_argument("--images", required=True)
    args, rest = parser.parse_known_args()
    SIMBOOT, IMAGES = os.path.abspath(args.simboot), os.path.abspath(args.images)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
