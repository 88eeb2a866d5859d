"""Single-instruction mutants of a PE image: where they can go and what they change.

Code is decoded only from the function starts and sizes of the image's linker map,
one function at a time from its first byte to its last. A mutant replaces the bytes
of one instruction by bytes of the same length that decode as one instruction, so
every other instruction keeps its address; it never touches a byte that a base
relocation rewrites at load time, nor the headers, so the image keeps its layout.
"""

import os
import re
import stat
import struct
from dataclasses import dataclass, field

try:
    import capstone
except ImportError:  # reported by the command line, which knows the package's name
    capstone = None


class InputError(Exception):
    """Bad input: the message names the file and the field."""


# The most a file of each kind may hold, as the C++ tools read them.
MAX_IMAGE_BYTES = 16 << 20
MAX_MAP_BYTES = 4 << 20
MAX_LISTING_BYTES = 1 << 20
MAX_RECORD_BYTES = 64 << 20


def read_input(path, cap):
    """The bytes of a regular file of at most `cap` bytes. A FIFO or device is
    refused without waiting on it, and no more than cap + 1 bytes are read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}")
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise InputError(f"{path}: not a regular file")
        chunks, have = [], 0
        while have <= cap:
            chunk = os.read(fd, min(cap + 1 - have, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            have += len(chunk)
        if have > cap:
            raise InputError(f"{path}: larger than {cap} bytes, the most such a file may hold")
        return b"".join(chunks)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}")
    finally:
        os.close(fd)


# ---- the PE file

MACHINE_I386, MACHINE_X64 = 0x14C, 0x8664
DIR_BASERELOC = 5
REL_ABSOLUTE, REL_HIGHLOW, REL_DIR64 = 0, 3, 10


@dataclass
class Section:
    name: str
    rva: int
    vsize: int
    raw_offset: int
    raw_size: int


@dataclass
class PeImage:
    path: str
    data: bytes
    machine: int
    sections: list
    relocated: set  # RVAs of every byte a base relocation rewrites

    @property
    def bits(self):
        return 64 if self.machine == MACHINE_X64 else 32

    def offset_of(self, rva, size=1):
        """File offset of `size` bytes at `rva`, or None when they are not all in one section's file data."""
        for s in self.sections:
            if s.rva <= rva and rva + size <= s.rva + min(s.vsize, s.raw_size):
                return s.raw_offset + rva - s.rva
        return None


def _field(data, path, offset, fmt, what):
    if offset < 0 or offset + struct.calcsize(fmt) > len(data):
        raise InputError(f"{path}: {what}: lies past the end of the file ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


def parse_pe(path, data):
    """The sections and relocated bytes of an IA32 or X64 PE image."""
    if data[:2] != b"MZ":
        raise InputError(f"{path}: DOS header: no 'MZ' signature")
    (pe,) = _field(data, path, 0x3C, "<I", "e_lfanew")
    if _field(data, path, pe, "<4s", "PE signature")[0] != b"PE\0\0":
        raise InputError(f"{path}: PE signature: missing at e_lfanew {pe:#x}")
    machine, nsections, _, _, _, opt_size, _ = _field(data, path, pe + 4, "<HHIIIHH", "COFF header")
    if machine not in (MACHINE_I386, MACHINE_X64):
        raise InputError(f"{path}: COFF header Machine: {machine:#x} is neither IA32 nor X64")
    opt = pe + 24
    (magic,) = _field(data, path, opt, "<H", "optional header Magic")
    if (magic, machine) not in ((0x10B, MACHINE_I386), (0x20B, MACHINE_X64)):
        raise InputError(f"{path}: optional header Magic: {magic:#x} does not suit machine {machine:#x}")
    dirs = opt + (96 if magic == 0x10B else 112)
    (ndirs,) = _field(data, path, dirs - 4, "<I", "NumberOfRvaAndSizes")
    reloc_rva, reloc_size = (0, 0)
    if ndirs > DIR_BASERELOC:
        reloc_rva, reloc_size = _field(data, path, dirs + 8 * DIR_BASERELOC, "<II", "base relocation directory")
    sections = []
    for i in range(nsections):
        at = opt + opt_size + 40 * i
        name, vsize, rva, raw_size, raw_offset = _field(data, path, at, "<8sIIII", f"section header {i}")
        if raw_offset + raw_size > len(data):
            raise InputError(f"{path}: section header {i} PointerToRawData: data reaches past the end of the file")
        sections.append(Section(name.rstrip(b"\0").decode("latin-1"), rva, vsize, raw_offset, raw_size))
    image = PeImage(path, data, machine, sections, set())
    if reloc_size:
        start = image.offset_of(reloc_rva, reloc_size)
        if start is None:
            raise InputError(f"{path}: base relocation directory: {reloc_rva:#x}+{reloc_size:#x} is not in a section")
        at, end = start, start + reloc_size
        while at + 8 <= end:
            page, block = struct.unpack_from("<II", data, at)
            if block < 8 or at + block > end:
                raise InputError(f"{path}: base relocation block at {at:#x}: size {block} out of range")
            for (entry,) in struct.iter_unpack("<H", data[at + 8:at + 8 + (block - 8) // 2 * 2]):
                kind, off = entry >> 12, entry & 0xFFF
                width = {REL_HIGHLOW: 4, REL_DIR64: 8}.get(kind)
                if kind == REL_ABSOLUTE:
                    continue
                if width is None:
                    raise InputError(f"{path}: base relocation block at {at:#x}: type {kind} is not handled")
                image.relocated.update(range(page + off, page + off + width))
            at += block
    return image


# ---- the linker map (lld-link /map)

@dataclass
class Function:
    name: str
    rva: int
    size: int


_MAP_LINE = re.compile(r"^([0-9a-fA-F]{8}) ([0-9a-fA-F]{8}) ([ \d]{5}) (.*)$")


def short_name(symbol):
    """`GpioReadGroupReg` from `unsigned int __cdecl GpioReadGroupReg(enum GpioRegKind, ...)`."""
    name = symbol.split("(", 1)[0]
    if "__cdecl " in name:
        name = name.split("__cdecl ", 1)[1]
    return name.replace("`anonymous namespace'::", "").strip()


def parse_map(path, text):
    """Functions of the output section .text: start, size (up to the next symbol or the end of its input section)."""
    out_section, piece = None, None
    starts = []  # (rva, name, end of its input section)
    for number, line in enumerate(text.splitlines(), 1):
        if number == 1 or not line.strip():
            continue
        m = _MAP_LINE.match(line)
        if not m:
            raise InputError(f"{path}: line {number}: not an 'Address Size Align ...' row")
        address, size, rest = int(m[1], 16), int(m[2], 16), m[4]
        depth = len(rest) - len(rest.lstrip(" "))
        if depth == 0:
            out_section, piece = rest.strip(), None
        elif depth == 8:
            # The DXE images' .text also holds the read-only data pieces (.rdata): code only.
            piece = (address, address + size) if re.search(r"\(\.text[$.)]", rest) else None
        elif depth == 16:
            if out_section == ".text" and piece and piece[0] <= address < piece[1]:
                starts.append((address, short_name(rest.strip()), piece[1]))
        else:
            raise InputError(f"{path}: line {number}: column of '{rest.strip()[:40]}' is neither section nor symbol")
    starts.sort()
    functions = []
    for i, (rva, name, end) in enumerate(starts):
        if i + 1 < len(starts) and starts[i + 1][0] < end:
            end = starts[i + 1][0]
        if end > rva:
            functions.append(Function(name, rva, end - rva))
    if not functions:
        raise InputError(f"{path}: .text: no function symbols")
    return functions


# ---- decoding and mutants

CONDITIONAL_JUMPS = {"jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
                     "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"}
MASKS = {"and", "or", "xor", "test"}

# One instruction that does nothing, for each length a removed call can have.
NOPS = {
    1: "90", 2: "6690", 3: "0f1f00", 4: "0f1f4000", 5: "0f1f440000", 6: "660f1f440000",
    7: "0f1f8000000000", 8: "0f1f840000000000", 9: "660f1f840000000000",
}


def nop(length):
    if length in NOPS:
        return bytes.fromhex(NOPS[length])
    return b"\x66" * (length - 9) + bytes.fromhex(NOPS[9])  # further operand-size prefixes


# Kinds of mutant, in the table's words.
BRANCH_INVERTED = "branch inverted"
BRANCH_FORCED = "branch forced"
BRANCH_REMOVED = "branch removed"
CONDITION_INVERTED = "condition inverted"  # SETcc, CMOVcc
COMPARE_IMMEDIATE = "compare immediate +1"
MASK_IMMEDIATE = "mask bit flipped"
STORE_IMMEDIATE = "store immediate +1"
CALL_REMOVED = "call removed"
KINDS = (BRANCH_INVERTED, BRANCH_FORCED, BRANCH_REMOVED, CONDITION_INVERTED,
         COMPARE_IMMEDIATE, MASK_IMMEDIATE, STORE_IMMEDIATE, CALL_REMOVED)


@dataclass
class Instruction:
    rva: int
    raw: bytes
    text: str
    mnemonic: str
    imm_offset: int = 0
    imm_size: int = 0
    opcode_offset: int = 0  # first opcode byte after prefixes and REX
    memory_destination: bool = False


@dataclass
class Mutant:
    image: str
    function: str
    rva: int  # of the instruction
    kind: str
    before: str
    after: str
    new: bytes  # the instruction's bytes in the mutant
    changed: list = field(default_factory=list)  # RVAs of the bytes that differ

    @property
    def ident(self):
        return f"{self.image}+{self.rva:#x}/{self.kind}"


_DISASSEMBLERS = {}


def _disassembler(bits, detail=True):
    if capstone is None:
        raise RuntimeError("capstone is missing: install Debian's python3-capstone (scripts/setup.sh)")
    if (bits, detail) not in _DISASSEMBLERS:
        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if bits == 64 else capstone.CS_MODE_32)
        md.detail = detail
        _DISASSEMBLERS[bits, detail] = md
    return _DISASSEMBLERS[bits, detail]


def decode(code, rva, bits):
    """Linear decoding of one function's bytes; stops at the first byte that is no instruction."""
    out = []
    for i in _disassembler(bits).disasm(bytes(code), rva):
        prefixes = sum(1 for p in i.prefix if p) + (1 if i.rex else 0)
        ops = i.operands
        out.append(Instruction(
            rva=i.address, raw=bytes(i.bytes), text=f"{i.mnemonic} {i.op_str}".strip(),
            mnemonic=i.mnemonic, imm_offset=i.imm_offset, imm_size=i.imm_size, opcode_offset=prefixes,
            memory_destination=bool(ops) and ops[0].type == capstone.x86.X86_OP_MEM))
    return out


def listing(code, rva, bits):
    """(address, size, text) of each instruction, decoded as decode() does."""
    return [(a, n, f"{m} {o}".strip()) for a, n, m, o in _disassembler(bits, False).disasm_lite(bytes(code), rva)]


MAX_INSTRUCTION = 15  # bytes: the longest x86 instruction


def first_instruction(code, rva, bits):
    """(address, size, text) of the instruction at the start of `code`, or None."""
    for a, n, m, o in _disassembler(bits, False).disasm_lite(bytes(code), rva, 1):
        return a, n, f"{m} {o}".strip()
    return None


def boundaries(code, rva, bits):
    """Instruction start addresses, and where decoding stopped."""
    insns = listing(code, rva, bits)
    end = insns[-1][0] + insns[-1][1] if insns else rva
    return [a for a, _, _ in insns], end


def _imm(ins):
    return int.from_bytes(ins.raw[ins.imm_offset:ins.imm_offset + ins.imm_size], "little")


def _with_imm(ins, value):
    raw = bytearray(ins.raw)
    raw[ins.imm_offset:ins.imm_offset + ins.imm_size] = (value % (1 << 8 * ins.imm_size)).to_bytes(ins.imm_size, "little")
    return bytes(raw)


def variants(ins):
    """(kind, new bytes) for every mutant of one instruction; empty when it has none."""
    raw, op = ins.raw, ins.opcode_offset
    m = ins.mnemonic
    if m in CONDITIONAL_JUMPS and op == 0:
        if len(raw) == 2 and 0x70 <= raw[0] <= 0x7F:
            return [(BRANCH_INVERTED, bytes([raw[0] ^ 1]) + raw[1:]),
                    (BRANCH_FORCED, b"\xEB" + raw[1:]),
                    (BRANCH_REMOVED, nop(2))]
        if len(raw) == 6 and raw[0] == 0x0F and 0x80 <= raw[1] <= 0x8F:
            # JMP rel32 is one byte shorter; a DS prefix (no effect on a jump) keeps the length
            # and so the same displacement from the same end.
            return [(BRANCH_INVERTED, raw[:1] + bytes([raw[1] ^ 1]) + raw[2:]),
                    (BRANCH_FORCED, b"\x3E\xE9" + raw[2:]),
                    (BRANCH_REMOVED, nop(6))]
        return []
    if (m.startswith("set") or m.startswith("cmov")) and raw[op:op + 1] == b"\x0F" and len(raw) > op + 1 \
            and (raw[op + 1] & 0xF0) in (0x90, 0x40):
        return [(CONDITION_INVERTED, raw[:op + 1] + bytes([raw[op + 1] ^ 1]) + raw[op + 2:])]
    if m == "call":
        return [(CALL_REMOVED, nop(len(raw)))]
    if ins.imm_size == 0:
        return []
    if m == "cmp":
        return [(COMPARE_IMMEDIATE, _with_imm(ins, _imm(ins) + 1))]
    if m in MASKS:
        value = _imm(ins)
        low = value & -value if value else 1
        return [(MASK_IMMEDIATE, _with_imm(ins, value ^ low))]
    if m == "mov" and ins.memory_destination:
        return [(STORE_IMMEDIATE, _with_imm(ins, _imm(ins) + 1))]
    return []


def function_mutants(image_name, function, code, bits, relocated):
    """Every mutant of one function whose bytes are `code`. A mutant that would change
    a relocated byte is left out; so is one whose function would decode differently."""
    insns = decode(code, function.rva, bits)
    out = []
    for ins in insns:
        for kind, new in variants(ins):
            assert len(new) == len(ins.raw)
            changed = [ins.rva + k for k in range(len(new)) if new[k] != ins.raw[k]]
            if not changed or any(a in relocated for a in changed):
                continue
            # Every other byte stays, so the function decodes as before exactly
            # when the new bytes, followed by what follows them, decode as one
            # instruction of the old length: one instruction decoded, not the function.
            end = ins.rva - function.rva + len(new)
            after = first_instruction(new + bytes(code[end:end + MAX_INSTRUCTION]), ins.rva, bits)
            if after is None or after[1] != len(new):
                continue
            text = after[2]
            out.append(Mutant(image_name, function.name, ins.rva, kind, ins.text, text, new, changed))
    return out


def image_mutants(image_name, pe, functions):
    """Every mutant of an image, function by function, in address order."""
    out = []
    for f in functions:
        at = pe.offset_of(f.rva, f.size)
        if at is None:
            raise InputError(f"{image_name} map: function {f.name} ({f.rva:#x}+{f.size:#x}) is not in the image's sections")
        out += function_mutants(image_name, f, pe.data[at:at + f.size], pe.bits, pe.relocated)
    return out


def apply(pe, mutant):
    """The image file's bytes with the mutant in place."""
    data = bytearray(pe.data)
    at = pe.offset_of(mutant.rva, len(mutant.new))
    data[at:at + len(mutant.new)] = mutant.new
    return bytes(data)


def function_at(functions, rva):
    for f in functions:
        if f.rva <= rva < f.rva + f.size:
            return f
    return None
