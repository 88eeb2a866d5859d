"""Sessions of Debian's gdb with `simboot --gdb`, run inside gdb through its
Python API, one per gdb process (gdb_session_test.py starts them):

    gdb -nx -batch -x tests/boot/gdb_cases.py    (GDB_CASE, SIMBOOT, IMAGES,
                                                  SCRATCH in the environment)

Each case connects with `target remote | simboot --gdb PHASE ...`, drives the
boot and checks what gdb shows; the last line it prints is PASS or FAIL and
gdb exits 0 or 1.
"""

import json
import os
import re
import signal
import threading
import time

import gdb

SIMBOOT = os.environ.get("SIMBOOT", "")
IMAGES = os.environ.get("IMAGES", "")
SCRATCH = os.environ.get("SCRATCH", "/tmp")
STRAP_DW0 = 0xFD6A0820  # BoardInitPei's strap pad, group 0x080F pad 0, DW0
STRAP_DW0_WRITTEN = 0x80000100
FLASH_BASE = 0xFFF00000
RETURN_TRAP = 0x1FFF  # where a call from the simulator into the guest returns


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def run(command):
    return gdb.execute(command, to_string=True)


def connect(phase, *options, images=None):
    """`target remote | simboot --gdb PHASE`; the report goes to simboot's
    standard error, which gdb shows, or to a --json file among the options."""
    run("target remote | %s --gdb %s --images %s %s" % (SIMBOOT, phase, images or IMAGES, " ".join(options)))


def resume(command="continue"):
    """Runs a command that lets the target go and returns the event its stop
    (or end) made; gdb prints the stop itself, not to a string."""
    seen = []
    stop = lambda event: seen.append(event)
    gdb.events.stop.connect(stop)
    gdb.events.exited.connect(stop)
    try:
        run(command)
    finally:
        gdb.events.stop.disconnect(stop)
        gdb.events.exited.disconnect(stop)
    check(seen, command + " ended with no stop")
    return seen[-1]


def stopped_by(event, point):
    return isinstance(event, gdb.BreakpointEvent) and point in event.breakpoints


def stopped_by_signal(event, name):
    return isinstance(event, gdb.SignalEvent) and event.stop_signal == name


def frame():
    return gdb.selected_frame()


def function():
    f = frame()
    return f.function().name if f.function() else f.name()


def line():
    return frame().find_sal().line


def source_line(path, text):
    """The number of the first line of a module source that holds `text`."""
    with open(path) as f:
        for n, l in enumerate(f, 1):
            if text in l:
                return n
    raise Failure("%s: no line holds %r" % (path, text))


def pc():
    return int(gdb.parse_and_eval("$pc")) & 0xFFFFFFFFFFFFFFFF


def trace(n):
    """The last n entries of the phase's trace, as `monitor trace` prints them."""
    return [l.strip() for l in run("monitor trace %d" % n).splitlines() if l.strip()]


def repeat_count(entry):
    m = re.search(r" x(\d+)  from ", entry)
    return int(m.group(1)) if m else 1


def continue_with_ctrl_c(after):
    """`continue`, and a Ctrl-C to gdb `after` seconds later (what a user's
    Ctrl-C does: gdb sends the interrupt byte); returns the seconds from the
    Ctrl-C to the stop."""
    sent = {}

    def ctrl_c():
        time.sleep(after)
        sent["at"] = time.time()
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=ctrl_c, daemon=True).start()
    event = resume()
    check(stopped_by_signal(event, "SIGINT"), "the interrupt stopped the boot")
    return time.time() - sent["at"]


CASES = {}


def case(f):
    CASES[f.__name__] = f
    return f


@case
def pei_breakpoints_by_name_and_line_before_dispatch():
    # With the strap pad locked, GetVariantStrap unlocks it by sideband message.
    connect("pei", "--cfg-lock", "0")
    # The twin's symbols are there before BoardInitPei runs.
    at = source_line("gpio/sideband.cpp", "*Status = PciCfgRead16(SB_STATUS_REG);")
    entry = gdb.Breakpoint("BoardInitPeiEntry")
    strap = gdb.Breakpoint("GetVariantStrap")
    poll = gdb.Breakpoint("gpio/sideband.cpp:%d" % at)
    check(entry.location and strap.pending is False and poll.pending is False, "breakpoints resolved at connection")
    check(stopped_by(resume(), entry), "stopped at the entry's breakpoint")
    check("BoardInitPeiEntry" in function(), "stopped in " + function())
    # Flash is read-only and untouched: the breakpoint is a hook, the bytes are the image's.
    image = open(os.path.join(IMAGES, "BoardInitPei.efi"), "rb").read()
    here = pc() - FLASH_BASE
    mem = bytes(gdb.selected_inferior().read_memory(pc(), 4))
    check(mem == image[here:here + 4], "flash at the breakpoint holds the image's bytes")
    services = int(gdb.parse_and_eval("PeiServices"))
    check(services != 0, "the entry's argument reads")
    check(stopped_by(resume(), strap), "stopped at GetVariantStrap's breakpoint")
    check("GetVariantStrap" in function(), "stopped in " + function())
    bt = run("bt")
    check(bt.splitlines()[0].startswith("#0  GetVariantStrap"), bt)
    check(re.search(r"#1  0x0*1fff in \?\? \(\)", bt), "the caller is the simulator's return trap: " + bt)
    # A local of the frame, as the twin's locations give it.
    record = gdb.parse_and_eval("Record")
    check(record.type.strip_typedefs().code == gdb.TYPE_CODE_STRUCT, "Record is the pad record")
    strap.delete()
    check(stopped_by(resume(), poll), "stopped at the poll's line")
    check("SbWaitIdle" in function(), "stopped at the status poll in " + function())
    check(line() == at, "at line %d, not %d" % (line(), at))
    check("GetVariantStrap" in run("bt"), "the poll was reached from GetVariantStrap")
    run("kill")


@case
def pei_watchpoint_on_the_strap_pad():
    connect("pei")
    gdb.Breakpoint("BoardInitPeiEntry")
    run("continue")
    run("delete")
    expression = "*(unsigned int *)0x%X" % STRAP_DW0
    check(int(gdb.parse_and_eval(expression)) == 0, "the pad's word before the write")
    watch = gdb.Breakpoint(expression, gdb.BP_WATCHPOINT, gdb.WP_WRITE)
    check(stopped_by(resume(), watch), "stopped by the watchpoint")
    check(int(gdb.parse_and_eval(expression)) == STRAP_DW0_WRITTEN, "the new value")
    # Right after the write: the last trace entry is it, and the program
    # counter is the instruction after the one that made it.
    last = trace(1)[0]
    check(last.startswith("mem write32 0x%X <- 0x%X" % (STRAP_DW0, STRAP_DW0_WRITTEN)), last)
    offset = int(re.search(r"from BoardInitPei\.efi\+0x([0-9A-F]+)", last).group(1), 16)
    store = FLASH_BASE + offset
    after = gdb.selected_inferior().architecture().disassemble(store, count=2)[1]["addr"]
    check(pc() == after, "stopped at 0x%X, the store at 0x%X ends at 0x%X" % (pc(), store, after))
    check("GpioWritePadCfgWord" in function(), "in " + function())
    # The debugger's reads changed nothing: the register reads as written, no entry added.
    value = int(gdb.parse_and_eval("*(unsigned int *)0x%X" % STRAP_DW0))
    check(value == STRAP_DW0_WRITTEN, "peeked 0x%X" % value)
    check(trace(1)[0] == last, "a peek left no trace entry")
    out = run("monitor last-write 0x%X" % (STRAP_DW0 + 2))
    check(out.startswith("PEI: mem write32 0x%X <- 0x%X" % (STRAP_DW0, STRAP_DW0_WRITTEN)) and
          "BoardInitPei.efi+0x%X" % offset in out, out)
    check("no write to 0x12345678" in run("monitor last-write 0x12345678"), "nothing written there")
    # The debugger's own write reaches the device, traced as the debugger's.
    watch.delete()
    run("set var *(unsigned int *)0x%X = 0x%X" % (STRAP_DW0, STRAP_DW0_WRITTEN | 1))
    check(trace(1)[0].startswith("mem write32 0x%X <- 0x%X" % (STRAP_DW0, STRAP_DW0_WRITTEN | 1)) and
          trace(1)[0].endswith("from the debugger"), trace(1)[0])
    check(int(gdb.parse_and_eval("*(unsigned int *)0x%X" % STRAP_DW0)) == STRAP_DW0_WRITTEN | 1, "written")
    run("kill")


@case
def pei_ports_steps_and_finish():
    connect("pei")
    out = run("monitor watch-io 0x2E w")
    check("watching port 0x2E (w)" in out, out)

    def enter_keys():
        return sum(repeat_count(e) for e in trace(4) if e.startswith("io  write8 port 0x2E <- 0x87"))

    # The Super I/O's two enter keys, each stopped after the OUT that wrote it.
    for n in (1, 2):
        # A stop gdb has no reason of its own for: SIGTRAP, the port told on its console.
        check(type(resume()) is gdb.StopEvent, "stopped by the port")
        check(trace(1)[0].startswith("io  write8 port 0x2E <- 0x87") and enter_keys() == n,
              "enter key %d: %r" % (n, trace(4)))
    check("no longer watched" in run("monitor unwatch-io 0x2E"), "unwatched")
    strap = gdb.Breakpoint("GetVariantStrap")
    check(stopped_by(resume(), strap), "at GetVariantStrap")
    start = line()
    resume("next")
    check("GetVariantStrap" in function() and line() > start, "next stays in GetVariantStrap, on")
    resume("finish")
    # GetVariantStrap returns to the simulator, which called it as another module would.
    check(pc() == RETURN_TRAP, "finish ends at the return trap: 0x%X" % pc())
    check(int(gdb.parse_and_eval("$eax")) & 0xFF == 0, "the strap read 0")
    run("kill")


@case
def pei_ctrl_c_in_the_wait_of_a_stuck_bridge():
    board = os.path.join(SCRATCH, "stuck-bridge.json")
    with open(board, "w") as f:
        json.dump({"device_faults": {"sideband": "busy"}}, f)
    connect("pei", "--board", board, "--cfg-lock", "0")
    took = continue_with_ctrl_c(2)
    check(took < 1.0, "stopped %.2f s after Ctrl-C" % took)
    check("SbWaitIdle" in function(), "stopped in " + function())
    check("GpioUnlockCfg" in run("bt"), "the wait of the unlock message")
    reads = int(frame().read_var("Reads"))
    poll = trace(1)[0]
    check(poll.startswith("mem read16  0xE00F90D8 -> 0x1") and "BUSY=1" in poll, poll)
    # The loop counter and the trace agree: every poll counted, none twice.
    # The stop is at the start of a block, before the counter's next step
    # or the next read.
    polls = repeat_count(poll)
    check(polls in (reads, reads + 1) and reads > 1000, "Reads %d, polls traced %d" % (reads, polls))
    took = continue_with_ctrl_c(1)
    check(took < 1.0, "stopped again %.2f s after Ctrl-C" % took)
    later, polls2 = int(frame().read_var("Reads")), repeat_count(trace(1)[0])
    check(later > reads and polls2 in (later, later + 1), "the same wait on: Reads %d, polls %d" % (later, polls2))
    run("kill")


def images_without_twins():
    """The images and their maps, no twins, in a folder of the scratch folder."""
    images = os.path.join(SCRATCH, "no-twins")
    os.makedirs(images, exist_ok=True)
    for name in os.listdir(IMAGES):
        if name.endswith((".efi", ".map")) and not name.endswith(".debug.efi"):
            with open(os.path.join(IMAGES, name), "rb") as src, open(os.path.join(images, name), "wb") as dst:
                dst.write(src.read())
    return images


@case
def pei_without_twins_names_from_the_map():
    connect("pei", images=images_without_twins())
    # The map's names, in a file of symbols simboot made for gdb while it runs.
    symbols = [n for n in os.listdir(SCRATCH) if n.startswith("simboot-gdb-") and n.endswith("-BoardInitPei.efi.symbols")]
    check(len(symbols) == 1, "one symbol file in the temporary folder: %r" % os.listdir(SCRATCH))
    strap = gdb.Breakpoint("GetVariantStrap")
    check(not strap.pending, "resolved at connection")
    check(stopped_by(resume(), strap), "at GetVariantStrap")
    check(function() == "GetVariantStrap", "in " + function())
    for name in ("'(anonymous namespace)::SioAndThenOr'", "BoardInitPeiEntry"):
        # gdb's names: the map's "`anonymous namespace'", and the C name without its underscore.
        check(not gdb.Breakpoint(name).pending, name + " resolved")


@case
def dxe_without_twins_names_from_the_map():
    connect("dxe", images=images_without_twins())
    names = gdb.Breakpoint("UpdateSmbiosProductNames")
    entry = gdb.Breakpoint("SetupItemDxeEntry")
    check(stopped_by(resume(), entry), "at SetupItemDxe's entry, a library's function")
    check(stopped_by(resume(), names), "at UpdateSmbiosProductNames")


@case
def pei_boot_status_reported_to_gdb():
    # A boot without SetupItemDxe ends with a failure listed, exit status 1.
    images = os.path.join(SCRATCH, "images")
    os.makedirs(images, exist_ok=True)
    for name in os.listdir(IMAGES):
        if name.startswith(("BoardInitPei.", "BoardInitDxe.")):
            with open(os.path.join(IMAGES, name), "rb") as src, open(os.path.join(images, name), "wb") as dst:
                dst.write(src.read())
    connect("pei", images=images)
    strap = gdb.Breakpoint("GetVariantStrap")
    check(stopped_by(resume(), strap), "at GetVariantStrap")
    end = resume()
    # The DXE phase runs as usual; the boot's exit status comes back.
    check(isinstance(end, gdb.ExitedEvent) and end.exit_code == 1, "exit status 1")


@case
def pei_detach_after_stops_and_steps():
    # What gdb did must leave the report as a boot without it has it
    # (gdb_session_test.py compares the two).
    connect("pei", "--trace", "--json", os.path.join(SCRATCH, "detached.json"))
    gdb.Breakpoint("GetVariantStrap")
    gdb.Breakpoint("BoardInitPeiEntry")
    resume()
    resume("stepi")
    resume("next")
    run("watch *(unsigned int *)0x%X" % STRAP_DW0)
    resume()
    resume()
    run("x/16xw 0xE00F9000")
    run("detach")


@case
def dxe_detach_after_stops_and_steps():
    # The images lie where gdb was told before the load, which is where they
    # lie without it: the trace's addresses are the same.
    connect("dxe", "--trace", "--json", os.path.join(SCRATCH, "detached.json"))
    entry = gdb.Breakpoint("SetupItemDxeEntry")
    check(stopped_by(resume(), entry), "at SetupItemDxe's entry")
    resume("stepi")
    resume("next")
    run("detach")


@case
def dxe_breakpoints_locals_and_a_pei_write():
    connect("dxe")
    at = source_line("dxe/board/smbios_prune.cpp", "EFI_SMBIOS_TABLE_HEADER *Record = NULL;")
    names = gdb.Breakpoint("UpdateSmbiosProductNames")
    lines = gdb.Breakpoint("dxe/board/smbios_prune.cpp:%d" % at)
    check(not names.pending and not lines.pending, "both resolved at connection")
    libs = run("info sharedlibrary")
    check("SetupItemDxe.debug.efi" in libs, libs)
    check(stopped_by(resume(), names), "at UpdateSmbiosProductNames")
    check("UpdateSmbiosProductNames" in function(), "in " + function())
    check(re.search(r"#1  0x0*1fff in \?\? \(\)", run("bt")), "called by the simulated core")
    check(int(frame().read_var("Event")) != 0, "the notification's event")
    # A service call is one step: next goes over it, back in the driver.
    after = source_line("dxe/board/smbios_product_names.cpp", "if (EFI_ERROR(Status) || Smbios == NULL) return;")
    while line() < after:
        resume("next")
    check("UpdateSmbiosProductNames" in function() and line() == after, "next over LocateProtocol")
    check(int(frame().read_var("Smbios")) != 0, "LocateProtocol filled the local in")
    # What PEI wrote is there while DXE is debugged.
    out = run("monitor last-write 0x%X" % STRAP_DW0)
    check(out.startswith("PEI: mem write32 0x%X <- 0x%X" % (STRAP_DW0, STRAP_DW0_WRITTEN)) and
          "GetVariantStrap" in out, out)
    check(stopped_by(resume(), lines), "at the line in smbios_prune.cpp")
    check("PruneSmbiosRecords" in function() and line() == at, "%s:%d" % (function(), line()))
    run("kill")


@case
def dxe_read_watchpoint_on_the_dxe_strap_pad():
    connect("dxe")
    entry = gdb.Breakpoint("BoardInitDxeEntry")
    check(stopped_by(resume(), entry), "at the entry")
    entry.delete()
    dw0 = STRAP_DW0 + 0x10  # pad 1, the DXE strap
    watch = gdb.Breakpoint("*(unsigned int *)0x%X" % dw0, gdb.BP_WATCHPOINT, gdb.WP_READ)
    check(stopped_by(resume(), watch), "stopped by the read watchpoint")
    last = trace(1)[0]
    check(last.startswith("mem read32  0x%X" % dw0) and "BoardInitDxe.efi+" in last, last)
    check("GetDxeVariantStrap" in run("bt") or "DxeVariantStrap" in function(), run("bt"))
    run("kill")


@case
def dxe_monitor_commands():
    connect("dxe")
    help = run("monitor help")
    for command in ("trace [N]", "last-write ADDRESS", "watch-io PORT", "unwatch-io PORT", "board"):
        check(command in help, "help lists " + command)
    board = json.loads(run("monitor board"))
    check("device_faults" in board, "the board description")
    for bad, why in (("monitor frobnicate", "unknown command"), ("monitor trace x", "not a count"),
                     ("monitor watch-io 0x10000", "not a port"), ("monitor unwatch-io 0x80", "not watched"),
                     ("monitor last-write", "written as"), ("monitor board x", "written as")):
        try:
            out = run(bad)
            raise Failure("%s went through: %s" % (bad, out))
        except gdb.error:
            pass
    run("kill")


@case
def listen_kill():
    run("target remote " + os.environ["GDB_ADDRESS"])
    strap = gdb.Breakpoint("GetVariantStrap")
    check(stopped_by(resume(), strap), "at GetVariantStrap")
    run("kill")


@case
def listen_detach():
    run("target remote " + os.environ["GDB_ADDRESS"])
    names = gdb.Breakpoint("UpdateSmbiosProductNames")
    check(stopped_by(resume(), names), "at UpdateSmbiosProductNames")
    resume("next")
    resume("step")
    run("detach")


def main():
    name = os.environ.get("GDB_CASE", "")
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set width 0")
    try:
        CASES[name]()
        print("PASS " + name)
        code = 0
    except Exception as e:
        print("FAIL %s: %s: %s" % (name, type(e).__name__, e))
        code = 1
        try:
            gdb.execute("kill")
        except gdb.error:
            pass
    gdb.execute("quit %d" % code)


main()
