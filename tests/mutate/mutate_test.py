"""The mutation run's parts (tools/mutate): the index of which case ran which
block, the listing of examined survivors, the functions a change touched, and
the command's refusals of bad input, with the mutants made elsewhere.

    /usr/bin/python3 tests/mutate/mutate_test.py BUILD_DIR
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools" / "mutate"
sys.path.insert(0, str(TOOLS))
import changes  # noqa: E402
import examined as ex  # noqa: E402
import index as ix  # noqa: E402
import mutants as mm  # noqa: E402
import mutate  # noqa: E402

BUILD = None

RECORD = """\
board-coverage-record 2
image A.efi 100 ff
b 10 8 3
case Suite.First
image A.efi 100 ff
b 20 6 1
e 25 30 1
image B.efi 50 1
b 10 4 1
case Suite.Second
image A.efi 100 ff
b 30 10 2
"""


class Index(unittest.TestCase):
    def test_records_give_each_case_its_blocks(self):
        records = ix.parse_records(RECORD, "r.cov")
        self.assertEqual([(c, i, b) for c, i, _, _, b in records],
                         [("", "A.efi", [(0x10, 8)]), ("Suite.First", "A.efi", [(0x20, 6)]),
                          ("Suite.First", "B.efi", [(0x10, 4)]), ("Suite.Second", "A.efi", [(0x30, 0x10)])])
        for bad, line in (("board-coverage-record 3\n", 1), (RECORD + "x 1 2 3\n", 13),
                          ("board-coverage-record 2\nimage A.efi ten ff\n", 2)):
            with self.subTest(line=line), self.assertRaisesRegex(ix.IndexError_, rf"^r.cov: line {line}: "):
                ix.parse_records(bad, "r.cov")

    def test_a_case_executed_an_instruction_when_one_of_its_blocks_overlaps_it(self):
        e = ix.EntryIndex("t", {}, {"A.efi": {"Suite.First": [(0x20, 6)], "Suite.Second": [(0x30, 0x10)],
                                              "": [(0x10, 8)]}})
        cases = [  # instruction (rva, length) -> cases
            ((0x20, 2), {("t", "Suite.First")}),
            ((0x24, 2), {("t", "Suite.First")}),
            ((0x26, 2), set()),                        # just past the block
            ((0x1e, 2), set()),                        # just before it
            ((0x1f, 2), {("t", "Suite.First")}),       # reaches into it
            ((0x3f, 1), {("t", "Suite.Second")}),
            ((0x12, 2), {("t", "")}),                  # outside any case: the whole entry
        ]
        for (rva, n), want in cases:
            with self.subTest(rva=hex(rva)):
                self.assertEqual(ix.cases_executing([e], "A.efi", [(rva, n)]), want)
        self.assertEqual(ix.cases_executing([e], "B.efi", [(0x20, 2)]), set())

    def test_an_entry_is_fresh_only_after_a_passing_run_newer_than_its_inputs(self):
        with tempfile.TemporaryDirectory() as tmp:
            build = Path(tmp)
            d = ix.entry_dir(build, "t")
            d.mkdir(parents=True)
            program, image = build / "prog", build / "A.efi"
            program.write_text("")
            image.write_text("")
            old = os_time() - 100
            for p in (program, image):
                os.utime(p, (old, old))
            report = {"tests": 1, "failures": 0, "errors": 0, "timestamp": iso(os_time()), "time": "0.5s",
                      "testsuites": [{"testsuite": [{"classname": "S", "name": "T", "time": "0.2s"}]}]}
            (d / ix.REPORT).write_text(json.dumps(report))
            self.assertFalse(ix.fresh(build, "t", [str(program)], [image]), "no records of the run")
            (d / "record-1-1.cov").write_text(RECORD)
            self.assertTrue(ix.fresh(build, "t", [str(program)], [image]))
            self.assertEqual(ix.read_report(d / ix.REPORT)[3], {"S.T": 0.2})
            os.utime(image, None)  # rebuilt after the run
            os.utime(image, (os_time() + 5, os_time() + 5))
            self.assertFalse(ix.fresh(build, "t", [str(program)], [image]))
            os.utime(image, (old, old))
            report["failures"] = 1
            (d / ix.REPORT).write_text(json.dumps(report))
            self.assertFalse(ix.fresh(build, "t", [str(program)], [image]))

    def test_image_identity_is_the_recorders_hash(self):
        # FNV-1a, as sim/emu/coverage_record.cpp computes it for "a".
        self.assertEqual(ix.fnv1a(b"a"), 0xaf63dc4c8601ec8c)


def os_time():
    import time
    return time.time()


def iso(t):
    import time
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


LISTING = """\
# Mutation testing

## Examined survivors

| image | function | instruction | kind | function bytes | reason |
|---|---|---|---|---|---|
| BoardInitDxe | GetGpioGroupTable+0x16 | `sete cl` → `setne cl` | condition inverted | 0123abcd | equivalent: the row count is not used |

## Something else

| image | function | instruction | kind | function bytes | reason |
| not | a | listing | row | here | at all |
"""


class Listing(unittest.TestCase):
    def test_rows_are_read_under_their_heading_only(self):
        rows = ex.parse(LISTING, "doc.md")
        self.assertEqual([(r.image, r.function, r.offset, r.before, r.after, r.kind, r.digest, r.line) for r in rows],
                         [("BoardInitDxe", "GetGpioGroupTable", 0x16, "sete cl", "setne cl", "condition inverted",
                           "0123abcd", 7)])
        self.assertEqual(len(ex.lookup(rows, "BoardInitDxe", "GetGpioGroupTable", 0x16, "sete cl",
                                       "condition inverted")), 1)
        self.assertEqual(ex.lookup(rows, "BoardInitDxe", "GetGpioGroupTable", 0x17, "sete cl", "condition inverted"), [])

    def test_a_bad_row_names_its_line(self):
        for bad in ("| A | F+16 | `a` → `b` | k | 0123abcd | r |", "| A | F+0x1 | a → b | k | 0123abcd | r |",
                    "| A | F+0x1 | `a` → `b` | k | 0123 | r |", "| A | F+0x1 | `a` → `b` | k |"):
            with self.subTest(row=bad), self.assertRaisesRegex(ex.ListingError, r"^doc.md: line 7: "):
                ex.parse(LISTING.replace(LISTING.splitlines()[6], bad), "doc.md")

    def test_a_row_printed_for_a_survivor_reads_back(self):
        text = "## Examined survivors\n" + ex.row_text("A", "F", 0x12, "jne 0x10", "nop", "branch removed",
                                                      ex.function_digest(b"\x90"), "equivalent: why") + "\n"
        (row,) = ex.parse(text, "t")
        self.assertEqual((row.function, row.offset, row.before, row.after, row.reason),
                         ("F", 0x12, "jne 0x10", "nop", "equivalent: why"))


SOURCE = """\
// A comment with a brace { that is no code.
#include "x.h"
namespace {
constexpr UINT32 LIMIT = 5;
const char *kText = "a } b";
BOOLEAN Helper(UINT32 *Value) {
  for (UINT32 i = 0; i < LIMIT; i++) {
    if (*Value) return TRUE;
  }
  return FALSE;
}
}  // namespace

struct Table {
  UINT32 Get() const { return 1; }
};

EFI_STATUS EFIAPI Kept(UINT32 Value) {
  auto twice = [](UINT32 v) { return v * 2; };
  return Helper(&Value) ? twice(Value) : 0;
}

void Other() {}
"""


class Changes(unittest.TestCase):
    def test_function_definitions_and_their_lines(self):
        got = [(n, a, b) for n, a, b, _ in changes.functions_in(SOURCE)]
        self.assertEqual(got, [("Helper", 6, 11), ("Get", 15, 15), ("Kept", 18, 21), ("Other", 23, 23)])
        self.assertEqual(changes.declared_names("constexpr UINT32 LIMIT = 5;"), {"LIMIT"})
        self.assertEqual(changes.declared_names("#define BIT(n) (1u << (n))"), {"BIT"})

    def git(self, root, *args):
        subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True,
                       env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                                GIT_COMMITTER_EMAIL="t@t"))

    def test_touched_functions_against_the_merge_base(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "pei").mkdir()
            src = root / "pei" / "a.cpp"
            src.write_text(SOURCE)
            self.git(root, "init", "-q", "-b", "main")
            self.git(root, "add", ".")
            self.git(root, "commit", "-qm", "base")
            self.assertIsNone(changes.merge_base(root), "on the main line itself there is nothing of its own")
            self.git(root, "checkout", "-qb", "work")
            known = {"Kept", "Other"}  # Helper was inlined into Kept
            cases = [
                ("    if (*Value) return TRUE;", "    if (*Value > 1) return TRUE;", {"Kept"}),
                ("constexpr UINT32 LIMIT = 5;", "constexpr UINT32 LIMIT = 6;", {"Kept"}),
                ("void Other() {}", "void Other() { Kept(1); }", {"Other"}),
                ("// A comment with a brace", "// Another comment with a brace", set()),
            ]
            for old, new, want in cases:
                with self.subTest(change=new):
                    src.write_text(SOURCE.replace(old, new))
                    base = changes.merge_base(root)
                    self.assertIsNotNone(base)
                    self.assertEqual(changes.touched_functions(root, base, known), want)


def run_mutate(*args):
    r = subprocess.run([sys.executable, str(TOOLS / "mutate.py"), "--build", str(BUILD), *args],
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stderr


class BadInput(unittest.TestCase):
    """One line naming it, exit status 2, nothing run."""

    def setUp(self):
        if BUILD is None:
            self.skipTest("no build folder given")
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.work = self.dir / "work"

    def tearDown(self):
        self.tmp.cleanup()

    def refused(self, args, text):
        rc, err = run_mutate(*args, "--work", str(self.work))
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn(text, err)
        self.assertFalse((self.work / "logs").exists(), "nothing ran")

    def image(self, name):
        return (BUILD / "images" / f"{name}.efi").read_bytes()

    def test_bad_mutants_named_on_the_command_line(self):
        for mutant, text in (("Missing+0x1000", "there is no image Missing"),
                           ("SetupItemDxe+1000", "is not IMAGE+0xRVA"),
                           ("SetupItemDxe+0x10", "is no candidate of SetupItemDxe"),
                           ("SetupItemDxe.efi+0x1054/no such kind", "is no candidate")):
            with self.subTest(mutant=mutant):
                self.refused(["--mutant", mutant], text)

    def test_bad_folders_of_mutants(self):
        pe = mm.parse_pe("x", self.image("SetupItemDxe"))
        functions = mm.parse_map("m", (BUILD / "images" / "SetupItemDxe.map").read_text())
        good = mm.apply(pe, mm.image_mutants("SetupItemDxe", pe, functions)[0])
        header = bytearray(pe.data)
        header[0x80] ^= 1  # in the headers: no code
        f = functions[0]
        at = pe.offset_of(f.rva, f.size)
        longer = bytearray(pe.data)
        longer[at] = 0x0F  # the function's first instruction becomes another, of another length
        cases = [
            ({"m1/other.bin": b"x"}, "a file of another name (other.bin)"),
            ({"m1/SetupItemDxe.efi": good, "m1/BoardInitDxe.efi": self.image("BoardInitDxe")}, "2 images"),
            ({"m1/SetupItemDxe.efi": good[:300]}, "damaged image"),
            ({"m1/SetupItemDxe.efi": good + b"\0"}, "damaged image"),
            ({"m1/SetupItemDxe.efi": bytes(header)}, "outside the image's code"),
            ({"m1/SetupItemDxe.efi": bytes(longer)}, "m1: BOARD_MUTANT"),
            ({"loose.efi": good}, "not a folder"),
        ]
        for files, text in cases:
            with self.subTest(text=text):
                folder = self.dir / "mutants"
                for rel, data in files.items():
                    (folder / rel).parent.mkdir(parents=True, exist_ok=True)
                    (folder / rel).write_bytes(data)
                self.refused(["--mutants", str(folder)], text)
                subprocess.run(["rm", "-rf", str(folder), str(self.work)])

    def test_outputs_that_would_overwrite_an_input_or_cannot_be_files(self):
        images = BUILD / "images"
        before = {f: f.read_bytes() for f in images.iterdir() if f.is_file()}
        listing = self.dir / "listing.md"
        listing.write_text("# Examined\n")
        (self.dir / "folder").mkdir()
        table = str(self.dir / "t.md")
        cases = [
            (["--out", str(self.dir / "folder")], "--out: " + str(self.dir / "folder") + " is a folder"),
            (["--json", str(images / "BoardInitPei.map")], "is a file of the images the tests read (BoardInitPei.map)"),
            (["--out", str(images / "SetupItemDxe.efi")], "(SetupItemDxe.efi), which it would overwrite"),
            (["--examined", str(listing), "--json", str(listing)], "is the listing of examined survivors"),
            (["--out", table, "--json", table], "--json: " + table + " is the --out file too"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.refused(args, text)
        for f, data in before.items():
            self.assertEqual(f.read_bytes(), data, f)

    def test_inputs_that_are_no_regular_file_or_past_their_cap(self):
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        big = self.dir / "big.md"
        big.write_bytes(b"#" * ((1 << 20) + 1))
        folder = self.dir / "mutants"
        (folder / "m1").mkdir(parents=True)
        os.mkfifo(folder / "m1" / "SetupItemDxe.efi")
        for args, text in (
                (["--examined", str(fifo)], f"--examined: {fifo}: not a regular file"),
                (["--examined", str(big)], f"--examined: {big}: larger than 1048576 bytes"),
                (["--mutants", str(folder)], "SetupItemDxe.efi: not a regular file")):
            with self.subTest(args=args):
                self.refused(args, text)  # at once: a FIFO with no writer is never waited on

    def test_a_mutated_file_becomes_patches_over_whole_instructions(self):
        img = mutate.load_images(BUILD)["SetupItemDxe"]
        f = max(img.functions, key=lambda f: f.size)
        starts, _ = mm.boundaries(img.function_code(f), f.rva, img.pe.bits)
        data = bytearray(img.pe.data)
        # The last byte of the second instruction and the first of the third: one patch over both;
        # a byte of the seventh: a patch of its own.
        for rva in (starts[2] - 1, starts[2], starts[6]):
            data[img.pe.offset_of(rva)] ^= 0x01
        unit = mutate.external_unit(img, "x", "x", bytes(data))
        self.assertEqual([(rva, len(new)) for rva, new in unit.patches],
                         [(starts[1], starts[3] - starts[1]), (starts[6], starts[7] - starts[6])])
        self.assertEqual(unit.function, f.name)


class TableFiles(unittest.TestCase):
    def test_a_rewritten_file_keeps_its_mode_and_a_new_one_takes_the_umask(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "t.md"
            path.write_text("old")
            path.chmod(0o640)
            mutate.write_whole(path, "new")
            self.assertEqual((path.read_text(), path.stat().st_mode & 0o777), ("new", 0o640))
            fresh = Path(tmp) / "u.md"
            umask = os.umask(0o022)
            try:
                mutate.write_whole(fresh, "x")
            finally:
                os.umask(umask)
            self.assertEqual(fresh.stat().st_mode & 0o777, 0o644)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BUILD = Path(sys.argv.pop(1)).resolve()
    unittest.main()
