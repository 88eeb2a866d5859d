#!/usr/bin/env python3
"""Boots OVMF on QEMU q35 once per scenario with our test application as the
default boot file and the two driver images beside it, collects the key=value
lines the application writes to the debug console and judges them.

A boot that does not end within the time-out is killed and fails; the other
scenarios still run."""

import argparse
import concurrent.futures
import ctypes
import dataclasses
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

QEMU = "qemu-system-x86_64"
OVMF_PAIRS = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
]
DRIVER_IMAGES = ("SetupItemDxe.efi", "BoardInitDxe.efi")
FW_CFG_SCENARIO = "opt/board/scenario"
TAIL_LINES = 15

# Bus 0 slots the application expects the two ivshmem devices in.
PCR_SLOT = 0x10
LAN_SLOT = 0x11
PCR_SIZE = 64 * 1024
LAN_SIZE = 2 * 1024 * 1024


@dataclasses.dataclass
class Machine:
    """What the emulated board looks like to the drivers."""

    strap: int = 1                 # level of the DXE strap pad
    product1: str = "RQ40MT-7H"   # SMBIOS type 1 product name
    product2: str = "RQ40MT-7H"   # SMBIOS type 2 product
    onboard_devices: int = 4       # SMBIOS type 41 records
    port_connectors: int = 4       # SMBIOS type 8 records
    root_port: str = "none"        # 00:1C.6: "none", "empty" (bridge only), "device"
    lan: bool = False              # stand-in LAN controllers behind the PCD values


@dataclasses.dataclass
class Boot:
    options: str                   # scenario string for the application
    check: object                  # check(results, machine, boot) -> list of failures
    setup_expect: dict = None      # Setup bytes the boot must leave behind


@dataclasses.dataclass
class Scenario:
    name: str
    machine: Machine
    boots: list


@dataclasses.dataclass
class Outcome:
    name: str
    passed: bool
    seconds: float
    failures: list
    tail: list


class Results(dict):
    """The application's key=value lines; the last value of a key counts."""

    def __init__(self, lines):
        super().__init__()
        self.lines = lines
        self.lan_after = b""   # the LAN stand-in memory as the boot left it
        for line in lines:
            key, sep, value = line.partition("=")
            if sep:
                self[key.strip()] = value.strip()

    def number(self, key):
        try:
            return int(self[key], 16)
        except (KeyError, ValueError):
            return None


# ---- board files the host prepares for the ivshmem devices

# PCH private configuration space, community 0x6A, window at 0xFD6A0000.
PAD_OWNERSHIP = 0x034
PAD1_DW0 = 0x830
PAD_DW0_IDLE = 0x44000100   # input buffer on, reset domain set

# Functions the LAN scenario puts above the moved configuration window
# (0xE8000000 = bus 0x80): a 0x0D4C controller at 80:00.0, a bridge at 80:01.0
# whose subordinate bus 0x81 holds a 0x15F3 controller at 81:00.0.
LAN1_CFG, BRIDGE_CFG, LAN2_CFG = 0x000000, 0x008000, 0x100000
LAN1_BAR, LAN2_BAR = 0x040000, 0x180000
LAN1_MAC = bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55])
LAN2_MAC = bytes([0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC])
LAN1_COMMAND, LAN2_COMMAND = 0x07, 0x02
PCD_LAN1 = 0xABCD8000       # 80:00.0 with junk above bit 15
PCD_LAN2_BRIDGE = 0x56788008  # 80:01.0
LAN_WINDOW = 0xE8000000


def pcr_image(machine):
    data = bytearray(PCR_SIZE)
    struct.pack_into("<I", data, PAD_OWNERSHIP, 0)
    struct.pack_into("<I", data, PAD1_DW0, PAD_DW0_IDLE | (machine.strap & 1) << 1)
    return bytes(data)


def lan_image():
    data = bytearray(LAN_SIZE)
    struct.pack_into("<IHH", data, LAN1_CFG, 0x0D4C8086, LAN1_COMMAND, 0x0010)
    # Low BAR bits are type flags (64-bit, memory): the driver must drop them.
    struct.pack_into("<I", data, LAN1_CFG + 0x10, LAN_WINDOW + LAN1_BAR + 0x4)
    struct.pack_into("<6sH", data, LAN1_BAR + 0x5400, LAN1_MAC, 0xBEEF)
    struct.pack_into("<I", data, BRIDGE_CFG, 0x000C1B36)
    struct.pack_into("<I", data, BRIDGE_CFG + 0x18, 0x00818180)
    struct.pack_into("<IHH", data, LAN2_CFG, 0x15F38086, LAN2_COMMAND, 0x0010)
    struct.pack_into("<I", data, LAN2_CFG + 0x10, LAN_WINDOW + LAN2_BAR)
    struct.pack_into("<6sH", data, LAN2_BAR + 0x40, LAN2_MAC, 0x1234)
    return bytes(data)


# ---- QEMU

def find_ovmf():
    for code, variables in OVMF_PAIRS:
        if os.path.exists(code) and os.path.exists(variables):
            return code, variables
    return None


def missing_inputs(app, images_dir):
    missing = [tool for tool in (QEMU, "mkfs.fat", "mmd", "mcopy") if not shutil.which(tool)]
    if not find_ovmf():
        missing.append("OVMF firmware (" + OVMF_PAIRS[0][0] + ")")
    images = [Path(app)] + [Path(images_dir) / image for image in DRIVER_IMAGES]
    return missing + [str(image) for image in images if not image.is_file()]


def make_boot_volume(path, app, images_dir):
    path.unlink(missing_ok=True)
    subprocess.run(["mkfs.fat", "-C", str(path), "4096"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["mmd", "-i", str(path), "::/EFI", "::/EFI/BOOT"], check=True)
    subprocess.run(["mcopy", "-i", str(path), str(app), "::/EFI/BOOT/BOOTX64.EFI"], check=True)
    for image in DRIVER_IMAGES:
        subprocess.run(["mcopy", "-i", str(path), str(Path(images_dir) / image), "::/"],
                       check=True)


def qemu_escape(text):
    return text.replace(",", ",,")


def smbios_args(machine):
    args = ["-smbios", "type=1,product=" + qemu_escape(machine.product1),
            "-smbios", "type=2,product=" + qemu_escape(machine.product2)]
    for n in range(1, machine.onboard_devices + 1):
        args += ["-smbios", f"type=41,designation=Onboard LAN {n},kind=ethernet,instance={n}"]
    for n in range(1, machine.port_connectors + 1):
        args += ["-smbios", f"type=8,internal_reference=J{n},external_reference=Port {n},"
                            "connector_type=11,port_type=31"]
    return args


def device_args(machine, files):
    args = ["-object", f"memory-backend-file,id=pcr,size={PCR_SIZE},mem-path={files['pcr']},"
                       "share=on",
            "-device", f"ivshmem-plain,memdev=pcr,bus=pcie.0,addr={PCR_SLOT:#x}"]
    if machine.lan:
        args += ["-object", f"memory-backend-file,id=lan,size={LAN_SIZE},"
                            f"mem-path={files['lan']},share=on",
                 "-device", f"ivshmem-plain,memdev=lan,bus=pcie.0,addr={LAN_SLOT:#x}"]
    if machine.root_port != "none":
        # Function 6 alone: OVMF does not number what lies below it.
        args += ["-device", "pcie-root-port,id=rp6,bus=pcie.0,addr=0x1c.6,chassis=6",
                 "-device", "pcie-pci-bridge,id=rp6bridge,bus=rp6,addr=0"]
        if machine.root_port == "device":
            args += ["-device", "pci-testdev,bus=rp6bridge,addr=0"]
    return args


TERMINAL_CONTROL = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|[\x00-\x08\x0b-\x1f\x7f]")


def read_lines(path):
    try:
        text = path.read_text(errors="replace")
    except FileNotFoundError:
        return []
    return [line for line in TERMINAL_CONTROL.sub("", text).splitlines() if line.strip()]


def _die_with_parent():
    # QEMU must not outlive the runner, however the runner ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def boot_once(machine, options, files, ovmf_code, timeout):
    """One boot of QEMU. Returns (results, timed_out, exit_code)."""
    files["console"].unlink(missing_ok=True)
    args = [QEMU, "-machine", "q35,accel=tcg", "-m", "256", "-nodefaults", "-no-user-config",
            "-display", "none", "-no-reboot",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={ovmf_code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={files['vars']}",
            "-drive", f"if=none,id=boot,format=raw,file={files['volume']}",
            "-device", "ide-hd,drive=boot,bus=ide.0",
            "-chardev", f"file,id=report,path={files['console']}",
            "-device", "isa-debugcon,iobase=0xe9,chardev=report",
            "-serial", f"file:{files['serial']}",
            "-fw_cfg", f"name={FW_CFG_SCENARIO},string={qemu_escape(options)}"]
    args += device_args(machine, files) + smbios_args(machine)
    timed_out, code = run_qemu(args, files["qemu_log"], timeout)
    return Results(read_lines(files["console"])), timed_out, code


def run_qemu(args, log_path, timeout):
    """Runs one QEMU to its end or kills it after `timeout` seconds.
    Returns (timed_out, exit_code)."""
    with open(log_path, "ab") as log:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        timed_out = False
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
    return timed_out, proc.returncode


# ---- one scenario, judged

def scenario_files(work_dir, name, **more):
    """A fresh folder for one scenario and the paths of the files a boot
    leaves in it, keyed as boot_status and console_tail expect, plus `more`."""
    directory = Path(work_dir) / name
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    names = {"vars": "vars.fd", "pcr": "pcr.bin", "console": "console.log",
             "serial": "serial.log", "qemu_log": "qemu.log", **more}
    return {key: directory / file for key, file in names.items()}


def boot_status(results, timed_out, code, timeout):
    """The failure of a boot that did not run to its end, if it did not."""
    if timed_out:
        return [f"timed out after {timeout} s; QEMU killed"]
    if results.get("done") != "1":
        return [f"no complete report (QEMU exit code {code})"]
    return []


def checked(check, *args):
    """What check(*args) finds, or that it could not read the report."""
    try:
        return check(*args)
    except (KeyError, ValueError, TypeError, IndexError) as error:
        return [f"report not understood: {error!r}"]


def run_scenario(scenario, volume, work_dir, timeout):
    ovmf_code, ovmf_vars = find_ovmf()
    files = scenario_files(work_dir, scenario.name, volume="volume.img", lan="lan.bin")
    shutil.copyfile(volume, files["volume"])
    # One variable store for all boots of a scenario: the Setup variable
    # carries over from one boot to the next.
    shutil.copyfile(ovmf_vars, files["vars"])
    machine = scenario.machine
    started = time.monotonic()
    failures, tail = [], []
    for index, boot in enumerate(scenario.boots):
        pcr = pcr_image(machine)
        files["pcr"].write_bytes(pcr)
        if machine.lan:
            files["lan"].write_bytes(lan_image())
        results, timed_out, code = boot_once(machine, boot.options, files, ovmf_code, timeout)
        label = f"boot {index + 1}: " if len(scenario.boots) > 1 else ""
        boot_failures = boot_status(results, timed_out, code, timeout)
        if files["pcr"].read_bytes() != pcr:
            boot_failures.append("PCH private configuration space was written")
        if machine.lan:
            results.lan_after = files["lan"].read_bytes()
        boot_failures += checked(boot.check, results, machine, boot)
        failures += [label + f for f in boot_failures]
        if boot_failures:
            tail = console_tail(results, files["serial"])
            if timed_out:
                break
    return Outcome(scenario.name, not failures, time.monotonic() - started, failures, tail)


def console_tail(results, serial_path):
    """The last lines of the debug console, and of the firmware's serial output if any."""
    tail = results.lines[-TAIL_LINES:]
    serial = read_lines(serial_path)[-5:]
    if serial:
        tail += ["-- firmware console:"] + serial
    return tail


def run_outcomes(run, items, jobs, out):
    """Calls run(item) -> Outcome for every item, `jobs` at a time, and prints
    each outcome in the order of the items."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run, item) for item in items]
        outcomes = []
        for future in futures:
            outcome = future.result()
            print_outcome(outcome, out)
            outcomes.append(outcome)
    return outcomes


def print_outcome(outcome, out):
    state = "PASS" if outcome.passed else "FAIL"
    lines = [f"[{state}] {outcome.name} ({outcome.seconds:.1f} s)"]
    lines += ["    " + f for f in outcome.failures]
    if not outcome.passed:
        lines.append("    last lines of the debug console:")
        lines += ["      " + line for line in outcome.tail] or ["      (nothing)"]
    print("\n".join(lines), file=out, flush=True)


def run_set(scenarios, app, images_dir, work_dir, jobs=2, timeout=60, out=sys.stdout):
    """Runs every scenario, `jobs` QEMU instances at a time; returns outcomes."""
    missing = missing_inputs(app, images_dir)
    if missing:
        print("MISSING: " + ", ".join(missing) + " (scripts/build.sh installs and builds them)",
              file=out)
        return [Outcome(s.name, False, 0.0, ["tools missing"], []) for s in scenarios]
    work_dir = Path(work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)
    volume = work_dir / "boot-volume.img"
    make_boot_volume(volume, app, images_dir)
    return run_outcomes(lambda s: run_scenario(s, volume, work_dir, timeout), scenarios, jobs, out)


# ---- the command line both runners share

def set_arguments(parser):
    """Options of every runner after its own inputs."""
    parser.add_argument("--work", required=True, help="folder for the boots' files and logs")
    parser.add_argument("--jobs", type=int, default=2, help="QEMU instances at once (max 2)")
    parser.add_argument("--timeout", type=int, default=60, help="seconds per boot")
    parser.add_argument("--only", nargs="*", help="scenario names to run")


def run_chosen(label, table, args, run):
    """Runs the scenarios of table that --only names (all without it) through
    run(chosen, jobs) and prints the count; returns the exit status: 0 all
    passed, 1 some failed, 2 no such scenario."""
    chosen = [s for s in table if not args.only or s.name in args.only]
    if not chosen:
        print("no such scenario", file=sys.stderr)
        return 2
    started = time.monotonic()
    outcomes = run(chosen, max(1, min(args.jobs, 2)))
    passed = sum(o.passed for o in outcomes)
    print(f"{label}: {passed} passed, {len(outcomes) - passed} failed "
          f"({time.monotonic() - started:.0f} s)")
    return 0 if passed == len(outcomes) else 1


def main(argv=None):
    import scenarios as scenario_table

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--app", required=True, help="the test application image")
    parser.add_argument("--images", required=True, help="folder with the driver images")
    set_arguments(parser)
    args = parser.parse_args(argv)
    return run_chosen("qemu", scenario_table.SCENARIOS, args,
                      lambda chosen, jobs: run_set(chosen, args.app, args.images, args.work,
                                                   jobs, args.timeout))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
