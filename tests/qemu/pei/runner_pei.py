#!/usr/bin/env python3
"""Boots Debian's IA32 OVMF on QEMU q35 with BoardInitPei and a consumer PEIM
of ours placed into its PEI volume by `fwpack insert`, once per scenario, and
judges what the consumer reported on the debug console, the bytes that
reached the Super I/O ports 0x2E/0x2F and what the module left in the PCH
private configuration space (an ivshmem device's backing file).

A boot that does not end within the time-out is killed and fails; the other
scenarios still run. The consumer ends QEMU itself once it has reported."""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "support"))
import runner  # noqa: E402
from run_program import run_tool  # noqa: E402
from runner import Outcome, Results  # noqa: E402
import varstore  # noqa: E402

QEMU = "qemu-system-i386"
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
FW_CFG_ORDERS = "opt/board/pei"

PROBE_FILE = "QemuPeiProbe.ffs"
IN_PLACE_FILE = "BoardInitPei.inplace.ffs"
# Module forms: the files placed into the image, each list by one fwpack
# command (insert or replace); True where the files go into the a-priori file.
IMAGES = {
    "pe": [("insert", ["images/BoardInitPei.ffs", "files/" + PROBE_FILE], False)],
    "te": [("insert", ["images/BoardInitPei.te.ffs", "files/" + PROBE_FILE], False)],
    # The consumer follows the module in the a-priori file, so that it too runs
    # before memory and can tell by its stack.
    "inplace": [("insert", ["files/" + IN_PLACE_FILE, "files/" + PROBE_FILE], True)],
    # The engineer's loop: the PE form in the image, then the next build (here
    # the TE form) put in its place.
    "te_replaced": [("insert", ["images/BoardInitPei.ffs", "files/" + PROBE_FILE], False),
                    ("replace", ["images/BoardInitPei.te.ffs"], False)],
    # The in-place form again, with two more PEIMs in the a-priori file, one of
    # which is removed: the list, just filling its room before the volume's
    # first PEIM, loses 16 bytes, too few for a pad file before that PEIM. The
    # PEIM must not move (it runs where it lies); the list goes behind the last file.
    "apriori_shortened": [("insert", ["files/" + IN_PLACE_FILE, "files/" + PROBE_FILE,
                                      "files/ListedA.ffs", "files/ListedB.ffs"], True),
                          ("remove", ["guid:" + "7C3B1E52-4F0A-4D6B-9E21-5A8D3C6F0B1A"], False)],
}
# The forms whose module runs from the PEI volume before memory.
IN_PLACE_FORMS = {"inplace", "apriori_shortened"}
PEI_APRIORI = "1B45CC0A-156A-428A-AF62-49864DA0E6E6"
PEIFV_NAME = "6938079B-B503-4E3D-9D24-B28337A25806"

# OVMF's PEI volume, decompressed by SEC to where it runs.
PEIFV_BASE, PEIFV_SIZE = 0x820000, 0xE0000

SETUP_NAME = "Setup"
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
SETUP_SIZE = 0x1292
SETUP_OPTION = 0x11
SETUP_ATTRIBUTES = (varstore.NON_VOLATILE | varstore.BOOTSERVICE_ACCESS |
                    varstore.RUNTIME_ACCESS)

# Bus 0 slot of the ivshmem device the consumer places at 0xFD6A0000.
PCR_SLOT = 0x10
PCR_SIZE = 64 * 1024

DEBUG_EXIT_PORT = 0xF4


@dataclasses.dataclass
class PeiMachine:
    image: str = "pe"              # key of IMAGES
    strap: int = 0                 # input level of the PEI strap pad
    setup: bytes = None            # data of the stored Setup variable; None: no variable
    sio_readback: int = 0xFF       # what the Super I/O data port answers to every read
    orders: str = ""               # fw_cfg orders to the consumer (broken boots)


@dataclasses.dataclass
class PeiScenario:
    name: str
    machine: PeiMachine
    check: object                  # check(results, machine, board) -> list of failures


@dataclasses.dataclass
class Board:
    """What the devices around the firmware saw or hold after the boot."""

    sio_index: bytes = b""
    sio_data: bytes = b""
    pcr_before: bytes = b""
    pcr_after: bytes = b""


def setup_data(option, size=SETUP_SIZE):
    data = bytearray(size)
    data[SETUP_OPTION] = option
    # Neighbours of the option byte that must not be taken for it.
    if option == 0:
        data[SETUP_OPTION - 1] = data[SETUP_OPTION + 1] = 0xFF
    return bytes(data)


# ---- PCH private configuration space, community 0x6A, window at 0xFD6A0000

PAD_OWNERSHIP = 0x034
PAD0_DW0, PAD0_DW1, PAD0_DW2 = 0x820, 0x824, 0x828
HOST_MODE, GPE_ENABLE, SMI_ENABLE, NMI_ENABLE = 0x0C8, 0x168, 0x1A8, 0x1E8


def bits(*numbers):
    return sum(1 << n for n in numbers)


# Pad 0 before the strap read: every field the configuration sets holds
# something else, and bits it must keep are set (output state, event type).
DW0_BEFORE = (1 << 30 | bits(23) | 0xF << 17 | 7 << 10 | bits(9) | bits(25, 26) | bits(0))
DW1_BEFORE = 0xF << 10 | 0x55
DW2_BEFORE = 0x12345678
# GPIO mode, input on and output off, no inversion, no interrupt route, reset
# domain 2 (DW0 bits 30-31), termination 0 (DW1 bits 10-13).
DW0_CLEARED = bits(30, 31, 23, 17, 18, 19, 20, 10, 11, 12, 9, 8)
DW0_SET = 2 << 30 | bits(8)
DW1_CLEARED = 0xF << 10


def pcr_image(machine):
    data = bytearray(PCR_SIZE)
    # Pad 1 owned elsewhere, pad 0 by the host.
    struct.pack_into("<I", data, PAD_OWNERSHIP, 0x10)
    struct.pack_into("<III", data, PAD0_DW0, DW0_BEFORE | (machine.strap & 1) << 1,
                     DW1_BEFORE, DW2_BEFORE)
    struct.pack_into("<I", data, HOST_MODE, 0xF0)
    for register in (GPE_ENABLE, SMI_ENABLE, NMI_ENABLE):
        struct.pack_into("<I", data, register, 0x0F)
    return bytes(data)


def pcr_after_strap_read(before):
    """The configuration space as a strap read must leave it."""
    data = bytearray(before)

    def update(offset, clear, set_):
        (value,) = struct.unpack_from("<I", data, offset)
        struct.pack_into("<I", data, offset, value & ~clear | set_)

    update(PAD0_DW0, DW0_CLEARED, DW0_SET)
    update(PAD0_DW1, DW1_CLEARED, 0)
    update(HOST_MODE, 0, 1)
    for register in (GPE_ENABLE, SMI_ENABLE, NMI_ENABLE):
        update(register, 1, 0)
    return bytes(data)


# ---- Super I/O: logical device 8 through ports 0x2E/0x2F

SIO_INDEX_WRITES = bytes([0x87, 0x87, 0x07, 0x30, 0x30, 0xF0, 0xF0, 0xF1, 0xF1, 0xF4, 0xF4,
                          0xAA])


def sio_data_writes(readback, set_bit3):
    """Logical device 8, then each register as read with bit 7 of 0x30 set and
    bit 3 of 0xF0 and 0xF4 cleared, bit 3 of 0xF1 following the option."""
    f1 = readback | 0x08 if set_bit3 else readback & ~0x08
    return bytes([0x08, readback | 0x80, readback & ~0x08 & 0xFF, f1 & 0xFF,
                  readback & ~0x08 & 0xFF])


def option_set(machine):
    setup = machine.setup
    return setup is not None and len(setup) <= SETUP_SIZE and setup[SETUP_OPTION] != 0


# ---- images and boots

class ImageError(Exception):
    pass


def locate(roots, name):
    """'images/X' is X in the product's image folder, 'files/X' in the test's;
    'guid:G' is a file GUID, given as it is."""
    if name.startswith("guid:"):
        return name[len("guid:"):]
    root, _, rest = name.partition("/")
    return roots[root] / rest


def pei_volume(fwpack, image):
    """OVMF's PEI volume in fwpack's JSON listing of `image`."""
    done, report = run_tool([fwpack, "inspect", "--json", str(image)], timeout=120,
                            preexec_fn=runner._die_with_parent)
    if report:
        raise ImageError(f"fwpack inspect --json {image.name}: sanitizer report: {report[-600:]}")
    if done.returncode != 0:
        raise ImageError(f"fwpack inspect --json {image.name}: status {done.returncode}: {done.stderr.strip()[-400:]}")

    def volumes(node):
        for v in node.get("volumes", []):
            yield v
            for f in v["files"]:
                yield from sections(f["sections"])

    def sections(ss):
        for s in ss:
            yield from volumes(s)
            yield from sections(s["sections"])

    found = [v for v in volumes(json.loads(done.stdout)["inputs"][0]) if v["name"] == PEIFV_NAME]
    if len(found) != 1:
        raise ImageError(f"{image.name}: {len(found)} PEI volumes")
    return found[0]


def check_removed(fwpack, before, after, removed):
    """After `remove`: no file of the PEI volume but the a-priori list moved or
    changed, and the list holds what it held but the GUIDs removed, in order."""
    was, now = pei_volume(fwpack, before), pei_volume(fwpack, after)

    def files(volume):
        return {f["guid"]: f for f in volume["files"] if f["type_name"] != "FFS_PAD"}

    old, new = files(was), files(now)
    for guid, f in old.items():
        if guid in removed or guid == PEI_APRIORI:
            continue
        g = new.get(guid)
        if g is None or g["offset"] != f["offset"] or g["size"] != f["size"]:
            raise ImageError(f"{after.name}: file {guid} moved or changed in the PEI volume after remove")
    if new[PEI_APRIORI]["offset"] == old[PEI_APRIORI]["offset"]:
        raise ImageError(f"{after.name}: the a-priori list did not move; the scenario no longer "
                         "shortens it by too little for a pad file in front of a PEIM")
    want = [g for g in old[PEI_APRIORI]["apriori"] if g not in removed]
    if new[PEI_APRIORI]["apriori"] != want:
        raise ImageError(f"{after.name}: a-priori list {new[PEI_APRIORI]['apriori']}, expected {want}")


def run_fwpack(args, what):
    done, report = run_tool(args, timeout=120, preexec_fn=runner._die_with_parent)
    if report:
        raise ImageError(f"fwpack {what}: sanitizer report: {report[-600:]}")
    if done.returncode != 0:
        raise ImageError(f"fwpack {what} failed with status {done.returncode}: "
                         + (done.stderr.strip() or done.stdout.strip())[-400:])


def check_replaced(fwpack, image, path, work_dir):
    """The image holds the given file now, byte for byte but for the state,
    which OVMF's volumes (erasing to ones) store inverted."""
    want = bytearray(path.read_bytes())
    guid = want[:16]
    text = (f"{int.from_bytes(guid[0:4], 'little'):08X}-{int.from_bytes(guid[4:6], 'little'):04X}-"
            f"{int.from_bytes(guid[6:8], 'little'):04X}-{guid[8:10].hex().upper()}-{guid[10:16].hex().upper()}")
    out = work_dir / f"{image.stem}.{path.name}"
    out.unlink(missing_ok=True)
    run_fwpack([fwpack, "extract", str(image), text, "-o", str(out)], f"extract {text}")
    want[23] ^= 0xFF
    if out.read_bytes() != bytes(want):
        raise ImageError(f"{image.name} does not hold {path.name} after replace")


def build_image(kind, fwpack, roots, work_dir):
    """Places the files of one module form into a copy of OVMF's code image."""
    current = Path(OVMF32_CODE)
    for step, (command, files, apriori) in enumerate(IMAGES[kind]):
        out = work_dir / f"ovmf32-{kind}-{step}.fd"
        out.unlink(missing_ok=True)
        paths = [locate(roots, f) for f in files]
        args = [fwpack, command, str(current)] + [str(p) for p in paths] + ["-o", str(out)]
        if apriori:
            args.append("--apriori")
        run_fwpack(args, f"{command} ({kind})")
        if not out.is_file():
            raise ImageError(f"fwpack {command} ({kind}) wrote no image")
        if command == "replace":
            for path in paths:
                check_replaced(fwpack, out, path, work_dir)
        if command == "remove":
            check_removed(fwpack, current, out, set(paths))
        current = out
    return current


def qemu_args(machine, files, code):
    return [QEMU, "-machine", "q35,smm=on,accel=tcg", "-m", "256", "-nodefaults",
            "-no-user-config", "-display", "none", "-no-reboot",
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={files['vars']}",
            "-chardev", f"file,id=report,path={files['console']}",
            "-device", "isa-debugcon,iobase=0xe9,chardev=report",
            "-chardev", f"file,id=sioindex,path={files['sio_index']}",
            "-device", "isa-debugcon,iobase=0x2e,chardev=sioindex",
            "-chardev", f"file,id=siodata,path={files['sio_data']}",
            "-device", f"isa-debugcon,iobase=0x2f,chardev=siodata,"
                       f"readback={machine.sio_readback:#x}",
            "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=1",
            "-object", f"memory-backend-file,id=pcr,size={PCR_SIZE},mem-path={files['pcr']},"
                       "share=on",
            "-device", f"ivshmem-plain,memdev=pcr,bus=pcie.0,addr={PCR_SLOT:#x}",
            "-serial", f"file:{files['serial']}"] + \
        (["-fw_cfg", f"name={FW_CFG_ORDERS},string={machine.orders}"] if machine.orders else [])


def read_bytes(path):
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return b""


def run_scenario(scenario, images, work_dir, timeout):
    started = time.monotonic()
    machine = scenario.machine
    files = runner.scenario_files(work_dir, scenario.name, sio_index="sio-2e.bin",
                                  sio_data="sio-2f.bin")

    def failed(text):
        return Outcome(scenario.name, False, time.monotonic() - started, [text], [])

    image = images.get(machine.image)
    if isinstance(image, Exception):
        return failed(str(image))
    store = bytearray(Path(OVMF32_VARS).read_bytes())
    if machine.setup is not None:
        try:
            varstore.add_variable(store, SETUP_NAME, SETUP_GUID, SETUP_ATTRIBUTES,
                                  machine.setup, OVMF32_VARS)
        except varstore.StoreError as error:
            return failed(str(error))
    files["vars"].write_bytes(store)
    board = Board(pcr_before=pcr_image(machine))
    files["pcr"].write_bytes(board.pcr_before)

    timed_out, code = runner.run_qemu(qemu_args(machine, files, image), files["qemu_log"],
                                      timeout)
    results = Results(runner.read_lines(files["console"]))
    board.sio_index = read_bytes(files["sio_index"])
    board.sio_data = read_bytes(files["sio_data"])
    board.pcr_after = read_bytes(files["pcr"])

    failures = runner.boot_status(results, timed_out, code, timeout)
    failures += runner.checked(scenario.check, results, machine, board)
    tail = runner.console_tail(results, files["serial"]) if failures else []
    return Outcome(scenario.name, not failures, time.monotonic() - started, failures, tail)


def missing_inputs(fwpack, roots):
    missing = [tool for tool in (QEMU,) if not shutil.which(tool)]
    missing += [path for path in (OVMF32_CODE, OVMF32_VARS) if not os.path.exists(path)]
    if not (fwpack and os.access(fwpack, os.X_OK)):
        missing.append(f"fwpack ({fwpack})")
    for steps in IMAGES.values():
        for _, files, _ in steps:
            for f in files:
                path = locate(roots, f)
                if isinstance(path, str):
                    continue
                if not path.is_file() and str(path) not in missing:
                    missing.append(str(path))
    return missing


def run_set(scenarios, fwpack, images_dir, files_dir, work_dir, jobs=2, timeout=60,
            out=sys.stdout):
    """Builds the images the scenarios need, then boots each scenario, `jobs`
    QEMU instances at a time; returns outcomes."""
    roots = {"images": Path(images_dir), "files": Path(files_dir)}
    missing = missing_inputs(fwpack, roots)
    if missing:
        print("MISSING: " + ", ".join(missing) + " (scripts/setup.sh installs the packages; "
              "build the fw_packages and qemu_pei_files targets)", file=out)
        return [Outcome(s.name, False, 0.0, ["inputs missing"], []) for s in scenarios]
    work_dir = Path(work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)

    def build(kind):
        try:
            return build_image(kind, fwpack, roots, work_dir)
        except (ImageError, subprocess.TimeoutExpired) as error:
            return ImageError(str(error))

    kinds = sorted({s.machine.image for s in scenarios})
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        images = dict(zip(kinds, pool.map(build, kinds)))
    return runner.run_outcomes(lambda s: run_scenario(s, images, work_dir, timeout), scenarios,
                               jobs, out)


def main(argv=None):
    import scenarios_pei

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fwpack", required=True, help="the fwpack program")
    parser.add_argument("--images", required=True, help="folder with BoardInitPei's .ffs files")
    parser.add_argument("--files", required=True,
                        help="folder with the consumer's and the in-place variant's .ffs files")
    runner.set_arguments(parser)
    args = parser.parse_args(argv)
    return runner.run_chosen("qemu pei", scenarios_pei.SCENARIOS, args,
                             lambda chosen, jobs: run_set(chosen, args.fwpack, args.images,
                                                          args.files, args.work, jobs,
                                                          args.timeout))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
