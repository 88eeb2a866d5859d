"""The mutant maker (tools/mutate/mutants.py): each kind of mutant on known
instructions, relocated bytes left alone, the linker map read as code only, and
every mutant of the built images in place with the same instruction boundaries,
taken as it is by the emulator's loader (board-mutant-check).

    /usr/bin/python3 tests/mutate/mutants_test.py [IMAGE_DIR]
"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "mutate"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
import mutants as mm  # noqa: E402
from run_program import run_tool, sanitizer_environment, sanitizer_report_in  # noqa: E402

IMAGE_DIR = None
H = bytes.fromhex
BEFORE, AFTER = H("89c8"), H("c3")  # mov eax, ecx ... ret: neighbours that must keep their place


def mutants_of(target, bits, relocated=()):
    """The mutants of `target` placed between two other instructions, by kind."""
    code = BEFORE + target + AFTER
    f = mm.Function("F", 0x1000, len(code))
    start = 0x1000 + len(BEFORE)
    return code, {m.kind: m for m in mm.function_mutants("Img", f, code, bits, set(relocated))
                  if m.rva == start}


class KindsOnKnownInstructions(unittest.TestCase):
    CASES = [  # bits, instruction, {kind: expected bytes}
        (32, "7405", {mm.BRANCH_INVERTED: "7505", mm.BRANCH_FORCED: "eb05", mm.BRANCH_REMOVED: "6690"}),
        (64, "0f8410000000", {mm.BRANCH_INVERTED: "0f8510000000", mm.BRANCH_FORCED: "3ee910000000",
                              mm.BRANCH_REMOVED: "660f1f440000"}),
        (32, "0f94c0", {mm.CONDITION_INVERTED: "0f95c0"}),           # sete al
        (64, "480f44c1", {mm.CONDITION_INVERTED: "480f45c1"}),       # cmove rax, rcx
        (32, "83f805", {mm.COMPARE_IMMEDIATE: "83f806"}),            # cmp eax, 5
        (64, "3cff", {mm.COMPARE_IMMEDIATE: "3c00"}),                # cmp al, 0xff wraps in its field
        (32, "81e1ff7f0000", {mm.MASK_IMMEDIATE: "81e1fe7f0000"}),   # and ecx, 0x7fff: lowest set bit
        (64, "4883c9f0", {mm.MASK_IMMEDIATE: "4883c9e0"}),           # or rcx, -0x10
        (32, "a800", {mm.MASK_IMMEDIATE: "a801"}),                   # test al, 0
        (32, "c7450804000000", {mm.STORE_IMMEDIATE: "c7450805000000"}),
        (64, "c6400701", {mm.STORE_IMMEDIATE: "c6400702"}),          # mov byte ptr [rax+7], 1
        (32, "e800000000", {mm.CALL_REMOVED: "0f1f440000"}),
        (32, "ff5604", {mm.CALL_REMOVED: "0f1f00"}),
        (64, "ff9040010000", {mm.CALL_REMOVED: "660f1f440000"}),
        (64, "41ff942400010000", {mm.CALL_REMOVED: "0f1f840000000000"}),  # call [r12+0x100]
        # Not in any kind: a register load, arithmetic, an unconditional jump, a compare of registers.
        (32, "b805000000", {}), (32, "83c005", {}), (32, "eb05", {}), (64, "4839c8", {}),
    ]

    def test_each_kind_gives_its_bytes_and_keeps_boundaries(self):
        for bits, target, expected in self.CASES:
            with self.subTest(bits=bits, instruction=target):
                code, got = mutants_of(H(target), bits)
                self.assertEqual({k: m.new.hex() for k, m in got.items()}, expected)
                starts, end = mm.boundaries(code, 0x1000, bits)
                self.assertEqual(end, 0x1000 + len(code), "the original decodes whole")
                for m in got.values():
                    mutated = BEFORE + m.new + AFTER
                    self.assertEqual(mm.boundaries(mutated, 0x1000, bits), (starts, end), m.kind)
                    self.assertNotEqual(m.before, m.after)

    def test_nops_decode_as_one_instruction_of_each_length(self):
        for length in range(1, 12):
            with self.subTest(length=length):
                for bits in (32, 64):
                    insns = mm.decode(mm.nop(length), 0, bits)
                    self.assertEqual([(len(i.raw), i.mnemonic) for i in insns], [(length, "nop")])


class RelocatedBytes(unittest.TestCase):
    def test_a_change_to_a_relocated_byte_is_refused(self):
        # cmp dword ptr [0x401000], 7: the address is relocated, the immediate is not.
        at = 0x1000 + len(BEFORE)
        _, got = mutants_of(H("813d0010400007000000"), 32, relocated=range(at + 2, at + 6))
        self.assertEqual({k: m.new.hex() for k, m in got.items()}, {mm.COMPARE_IMMEDIATE: "813d0010400008000000"})
        # call dword ptr [0x401000]: removing it would overwrite the relocated address.
        _, got = mutants_of(H("ff1500104000"), 32, relocated=range(at + 2, at + 6))
        self.assertEqual(got, {})
        # mov dword ptr [0x402000], 0x401000: an address stored as the immediate.
        _, got = mutants_of(H("c7050020400000104000"), 32, relocated=range(at + 6, at + 10))
        self.assertEqual(got, {})
        _, got = mutants_of(H("c7050020400000104000"), 32)
        self.assertIn(mm.STORE_IMMEDIATE, got)


MAP = """\
Address  Size     Align Out     In      Symbol
00001000 00000030  4096 .text
00001000 00000000     4         a.obj:(.text)
00001000 00000010     1         a.obj:(.text)
00001000 00000000     0                 void __cdecl `anonymous namespace'::First(unsigned char)
00001010 00000008     1         a.obj:(.text)
00001010 00000000     0                 SecondEntry
00001018 00000000     0                 unsigned int __cdecl Alias(void)
00001020 00000010     4         a.obj:(.rdata)
00001020 00000000     0                 struct EFI_GUID const gSomeGuid
00002000 00000008  4096 .data
00002000 00000008     8         a.obj:(.bss)
00002000 00000000     0                 void *gTable
"""


class DecodingCost(unittest.TestCase):
    """Finding a function's mutants decodes it once and each mutant's own
    instruction, not the whole function again per mutant."""

    def test_bytes_decoded_grow_with_the_function_not_with_its_mutants_times_its_size(self):
        code = H("83f805") * 20000  # cmp eax, 5: one mutant each
        limit = 64 * len(code)      # whole-function decoding per mutant would be 20000 times the size
        decoded = [0]
        real = mm._disassembler

        class Counting:
            def __init__(self, md):
                self.md = md

            def _count(self, chunk):
                decoded[0] += len(chunk)
                if decoded[0] > limit:
                    raise AssertionError(f"more than {limit} bytes decoded for a function of {len(code)}")

            def disasm(self, code, *args):
                self._count(code)
                return self.md.disasm(code, *args)

            def disasm_lite(self, code, *args):
                self._count(code)
                return self.md.disasm_lite(code, *args)

        mm._disassembler = lambda *a: Counting(real(*a))
        try:
            got = mm.function_mutants("Img", mm.Function("F", 0x1000, len(code)), code, 32, set())
        finally:
            mm._disassembler = real
        self.assertEqual(len(got), 20000)
        self.assertEqual({(m.kind, m.new.hex(), m.after) for m in got}, {(mm.COMPARE_IMMEDIATE, "83f806", "cmp eax, 6")})


class LinkerMap(unittest.TestCase):
    def test_functions_are_text_pieces_only(self):
        got = [(f.name, f.rva, f.size) for f in mm.parse_map("m", MAP)]
        # Alias lies past its piece's end (0x1018): it is not code. gSomeGuid is read-only data
        # in the same output section.
        self.assertEqual(got, [("First", 0x1000, 0x10), ("SecondEntry", 0x1010, 8)])

    def test_bad_rows_name_the_file_and_line(self):
        for text, line in ((MAP + "garbage\n", 14), (MAP.replace("  4096 .data", "4096 .data"), 11)):
            with self.subTest(line=line), self.assertRaisesRegex(mm.InputError, rf"^m: line {line}: "):
                mm.parse_map("m", text)


class LeftByAnEarlierTool(unittest.TestCase):
    """The tool no longer swaps images; one that did, killed with a mutant in place, left the
    original and its debug twin in BUILD/mutate/originals: both go back, unless a build has
    replaced the mutant since (then the build's twin is the one)."""

    def test_the_image_and_its_twin_go_back(self):
        import hashlib
        import tempfile
        import mutate
        for rebuilt in (False, True):
            with self.subTest(rebuilt=rebuilt), tempfile.TemporaryDirectory() as d:
                build = Path(d)
                images, originals = build / "images", build / "mutate" / "originals"
                images.mkdir()
                originals.mkdir(parents=True)
                image, twin = images / "BoardInitDxe.efi", images / "BoardInitDxe.debug.efi"
                image.write_bytes(b"rebuilt" if rebuilt else b"mutant")
                (images / "BoardInitDxe.map").write_text("map")
                (originals / "BoardInitDxe.efi").write_bytes(b"original")
                (originals / "BoardInitDxe.debug.efi").write_bytes(b"its twin")
                (build / "mutate" / "swapped").write_text("BoardInitDxe " + hashlib.sha256(b"mutant").hexdigest())
                mutate.recover_swapped(build)
                self.assertEqual(image.read_bytes(), b"rebuilt" if rebuilt else b"original")
                # A rebuilt image comes with a twin of its own build.
                self.assertEqual(twin.exists(), not rebuilt)
                if not rebuilt:
                    self.assertEqual(twin.read_bytes(), b"its twin")
                self.assertFalse((build / "mutate" / "swapped").exists())
                self.assertFalse(originals.exists())


class BuiltImages(unittest.TestCase):
    """Every candidate mutant of the build's images: same size, only its own bytes changed,
    none of them relocated or in the headers, its function decoding at the same boundaries."""

    def test_every_mutant_stays_in_place(self):
        if IMAGE_DIR is None:
            self.skipTest("no image folder given")
        for name in ("BoardInitPei", "BoardInitDxe", "SetupItemDxe"):
            with self.subTest(image=name):
                data = (IMAGE_DIR / f"{name}.efi").read_bytes()
                pe = mm.parse_pe(name, data)
                functions = mm.parse_map(name, (IMAGE_DIR / f"{name}.map").read_text())
                candidates = mm.image_mutants(name, pe, functions)
                self.assertGreaterEqual(len({m.kind for m in candidates}), 5, "most kinds occur")
                headers_end = min(s.raw_offset for s in pe.sections)
                for m in candidates:
                    out = mm.apply(pe, m)
                    self.assertEqual(len(out), len(data))
                    diff = [i for i in range(len(data)) if out[i] != data[i]]
                    self.assertEqual(diff, [pe.offset_of(a) for a in m.changed], m.ident)
                    self.assertTrue(diff and min(diff) >= headers_end, m.ident)
                    self.assertFalse(set(m.changed) & pe.relocated, m.ident)
                    f = mm.function_at(functions, m.rva)
                    at = pe.offset_of(f.rva, f.size)
                    self.assertEqual(mm.boundaries(out[at:at + f.size], f.rva, pe.bits),
                                     mm.boundaries(data[at:at + f.size], f.rva, pe.bits), m.ident)
                if pe.bits == 32:
                    self.assertTrue(pe.relocated, "the IA32 image has relocations to respect")
                # The emulator's loader takes each of them as it is (BOARD_MUTANT).
                check = IMAGE_DIR.parent / "tools" / "mutate" / "board-mutant-check"
                lines = "".join(f"{i}\t{name}+{m.rva:#x}:{data[pe.offset_of(m.rva):pe.offset_of(m.rva) + len(m.new)].hex()}"
                                f">{m.new.hex()}\n" for i, m in enumerate(candidates))
                r, report = run_tool([str(check), str(IMAGE_DIR)], timeout=300, input=lines)
                self.assertEqual(report, "")
                self.assertEqual(r.returncode, 0, r.stderr)
                answers = r.stdout.splitlines()
                self.assertEqual(len(answers), len(candidates))
                refused = [a for a in answers if not a.endswith("\tok")]
                self.assertEqual(refused, [], refused[:3])


class MutantCheckInput(unittest.TestCase):
    """board-mutant-check reads no line past its limit and says when its answers cannot be written."""

    def setUp(self):
        if IMAGE_DIR is None:
            self.skipTest("no image folder given")
        self.check = [str(IMAGE_DIR.parent / "tools" / "mutate" / "board-mutant-check"), str(IMAGE_DIR)]

    def test_lines_past_the_limit_even_endless_ones_are_refused(self):
        line = "1\tSetupItemDxe.efi+0x1000:00>01\n"
        for what, kwargs in (("a long line", {"input": line + "2\t" + "0" * 5000 + "\n"}),
                             ("an endless line", {"stdin": open("/dev/zero")})):
            with self.subTest(what):
                r, report = run_tool(self.check, timeout=60, **kwargs)
                self.assertEqual(report, "")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, r"^board-mutant-check: standard input line \d: longer than 4 KiB\n$")

    def test_answers_that_cannot_be_written_are_exit_3_with_a_line(self):
        with tempfile.TemporaryDirectory() as scratch, open("/dev/full", "w") as full:
            r = subprocess.run(self.check, input="1\tSetupItemDxe.efi+0x1000:00>01\n", stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=60,
                               env=sanitizer_environment(str(Path(scratch) / "sanitizer")))
            report = "".join(p.read_text() for p in Path(scratch).glob("sanitizer*")) + sanitizer_report_in(r.stderr)
        self.assertEqual(report, "")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stderr, "board-mutant-check: cannot write to standard output: No space left on device\n")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        IMAGE_DIR = Path(sys.argv.pop(1))
    unittest.main()
