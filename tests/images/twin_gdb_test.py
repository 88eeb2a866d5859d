"""The debug twins as Debian's gdb and llvm-dwarfdump read them, without a
running target: functions found by their plain names (inlined ones too) and
by file and line at addresses inside the functions the linker map names,
globals at the map's addresses (BoardInitPei's twin had its DWARF moved),
types, and a call frame description for every function of the map.

    python3 tests/images/twin_gdb_test.py IMAGE_DIR
"""

import re
import subprocess
import sys
import unittest
from pathlib import Path

IMAGE_DIR = None

# image, where to break, the file gdb must name, the function of the map the
# address must lie in (an inlined function's caller)
BREAKPOINTS = [
    ("BoardInitPei", "BoardInitPeiEntry", "pei/board_init_pei.cpp", "_BoardInitPeiEntry"),
    ("BoardInitPei", "GetVariantStrap", "gpio/variant_strap.cpp", "GetVariantStrap"),
    ("BoardInitPei", "SbWaitIdle", "gpio/sideband.cpp", "SbWaitIdle"),
    ("BoardInitPei", "gpio/sideband.cpp:40", "gpio/sideband.cpp", None),
    ("BoardInitDxe", "UpdateSmbiosProductNames", "dxe/board/smbios_product_names.cpp", "UpdateSmbiosProductNames"),
    ("BoardInitDxe", "InitializeBoardDxe", "dxe/board/board_init_dxe.cpp", "BoardInitDxeEntry"),
    ("BoardInitDxe", "dxe/board/smbios_prune.cpp:40", "dxe/board/smbios_prune.cpp", "PruneSmbiosRecords"),
    ("SetupItemDxe", "SetupItemDxeEntry", "dxe/setup_item/setup_item_dxe.cpp", "SetupItemDxeEntry"),
]
# image, global, the map's name for it
GLOBALS = [
    ("BoardInitPei", "gPchSeriesCache", "gPchSeriesCache"),
    ("BoardInitDxe", "gSystemTable", "gSystemTable"),
]
# image, type, a member gdb must show
TYPES = [
    ("BoardInitPei", "EFI_PEI_SERVICES", "AllocatePool"),
    ("BoardInitDxe", "EFI_SYSTEM_TABLE", "BootServices"),
]


def map_symbols(image):
    """(address, size, section, name) of each input piece of the linker map that
    begins with a symbol; the name without return type, calling convention,
    scope and parameters."""
    lines = (Path(IMAGE_DIR) / f"{image}.map").read_text().splitlines()
    out = []
    for piece, symbol in zip(lines, lines[1:]):
        p = piece.split()
        s = symbol.split(None, 3)
        if len(p) != 4 or len(s) != 4 or not p[3].endswith(")") or s[2] != "0":
            continue
        name = s[3].split("(")[0].split("::")[-1].split()[-1].lstrip("*")
        out.append((int(p[0], 16), int(p[1], 16), p[3].rsplit("(", 1)[1].rstrip(")"), name))
    return out


def image_base(image):
    data = (Path(IMAGE_DIR) / f"{image}.efi").read_bytes()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    magic = int.from_bytes(data[pe + 24:pe + 26], "little")
    at = pe + 24 + (24 if magic == 0x20B else 28)
    return int.from_bytes(data[at:at + (8 if magic == 0x20B else 4)], "little")


def gdb(image, commands):
    args = ["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off"]
    for c in commands:
        args += ["-ex", c]
    args.append(str(Path(IMAGE_DIR) / f"{image}.debug.efi"))
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return r.stdout + r.stderr


class Breakpoints(unittest.TestCase):
    def test_by_name_and_by_line_in_the_maps_function(self):
        for image, where, file, function in BREAKPOINTS:
            with self.subTest(image=image, where=where):
                out = gdb(image, [f"break {where}"])
                m = re.search(r"Breakpoint 1 at 0x([0-9a-f]+): file (\S+), line (\d+)\.", out)
                self.assertIsNotNone(m, out)
                self.assertEqual(m.group(2), file)
                if function is None:
                    continue
                rva = int(m.group(1), 16) - image_base(image)
                spans = [(a, a + n) for a, n, sec, name in map_symbols(image) if name == function and sec == ".text"]
                self.assertTrue(any(a <= rva < b for a, b in spans), f"RVA {rva:#x} not in {function} {spans}")


class Globals(unittest.TestCase):
    def test_at_the_maps_address(self):
        for image, variable, mapped in GLOBALS:
            with self.subTest(image=image, variable=variable):
                out = gdb(image, [f"info address {variable}"])
                m = re.search(r"static storage at address 0x([0-9a-f]+)", out)
                self.assertIsNotNone(m, out)
                want = [a for a, n, sec, name in map_symbols(image) if name == mapped]
                self.assertEqual([int(m.group(1), 16) - image_base(image)], want)


class Types(unittest.TestCase):
    def test_members(self):
        for image, type_name, member in TYPES:
            with self.subTest(image=image, type=type_name):
                self.assertRegex(gdb(image, [f"ptype {type_name}"]), rf"\b{member};")


class CallFrames(unittest.TestCase):
    def test_one_description_per_function_of_the_map(self):
        for image in ("BoardInitPei", "BoardInitDxe", "SetupItemDxe"):
            with self.subTest(image=image):
                out = subprocess.run(["llvm-dwarfdump", "--debug-frame", str(Path(IMAGE_DIR) / f"{image}.debug.efi")],
                                     capture_output=True, text=True, check=True).stdout
                base = image_base(image)
                fdes = sorted((int(a, 16) - base, int(b, 16) - base)
                              for a, b in re.findall(r"FDE cie=\S+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)", out))
                functions = sorted((a, a + n) for a, n, sec, name in map_symbols(image) if sec == ".text" and n)
                self.assertEqual(fdes, functions)


if __name__ == "__main__":
    IMAGE_DIR = sys.argv.pop(1)
    unittest.main()
