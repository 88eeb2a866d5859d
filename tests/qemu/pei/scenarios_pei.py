"""Scenarios for BoardInitPei inside OVMF IA32, and what each boot must show.

Expected values follow from the machine a scenario builds (module form, strap
level, stored Setup variable, what the Super I/O answers), so one judge
serves every boot."""

from runner_pei import (IN_PLACE_FORMS, PEIFV_BASE, PEIFV_SIZE, SETUP_SIZE, SIO_INDEX_WRITES,
                        PeiMachine, PeiScenario, option_set, pcr_after_strap_read, setup_data,
                        sio_data_writes)
from scenarios import Judge

BOARD_INFO_VALUE = 0x01011C3E
PPI_FLAGS = 0x80000010   # a PPI, and the last descriptor of its list
LPC_ID = 0x29188086      # q35's LPC bridge, seen through the moved window
IVSHMEM_ID = 0x11101AF4
EFI_NOT_FOUND = 0x8000000E
# OVMF IA32's stack and heap before memory is installed, below the PEI volume.
TEMP_RAM_BASE, TEMP_RAM_SIZE = 0x810000, 0x10000


def hex_bytes(data):
    return " ".join(f"{b:02x}" for b in data) or "(nothing)"


def check_consumer(judge, machine):
    """The consumer found the PPI and got the board value and the strap level."""
    judge.number("ppi.locate", 0)
    judge.number("ppi.flags", PPI_FLAGS)
    judge.number("ppi.same_record", 1)
    judge.number("ppi.reserved0", 0)
    judge.number("ppi.reserved1", 0)
    for function in ("get_board_value", "get_variant_strap"):
        if not judge.results.number(f"ppi.{function}"):
            judge.fail(f"ppi.{function}: expected a function, got "
                       f"{judge.results.get(f'ppi.{function}')!r}")
    judge.number("window.lpc_id", LPC_ID)
    judge.number("ivshmem.id", IVSHMEM_ID)
    judge.number("board_value.status", 0)
    judge.number("board_value.value", BOARD_INFO_VALUE)
    judge.number("board_value.flag", 1)
    judge.number("strap", machine.strap)


def check_within(judge, key, base, size, want, what):
    address = judge.results.number(key)
    if address is None:
        return
    inside = base <= address < base + size
    if inside != want:
        judge.fail(f"{key} {address:#x} lies {'inside' if inside else 'outside'} {what} "
                   f"({base:#x}-{base + size - 1:#x})")


def check_placement(judge, machine):
    """In place: the module runs from the PEI volume itself, before memory and
    before the variable PPI. Otherwise the core runs a relocated copy in
    memory once the variable PPI exists."""
    in_place = machine.image in IN_PLACE_FORMS
    check_within(judge, "ppi.get_board_value", PEIFV_BASE, PEIFV_SIZE, in_place,
                 "the PEI volume")
    # The consumer runs after the module, on the same side of memory.
    check_within(judge, "probe.stack", TEMP_RAM_BASE, TEMP_RAM_SIZE, in_place,
                 "temporary RAM")
    judge.number("variable_ppi.locate", EFI_NOT_FOUND if in_place else 0)


def check_super_io(judge, machine, board):
    if machine.image in IN_PLACE_FORMS:
        # From the a-priori file the module runs before the variable PPI
        # exists: the set-up gives up before the enter key.
        index, data = b"", b""
    else:
        index = SIO_INDEX_WRITES
        data = sio_data_writes(machine.sio_readback, option_set(machine))
    for port, want, got in ((0x2E, index, board.sio_index), (0x2F, data, board.sio_data)):
        if got != want:
            judge.fail(f"Super I/O port {port:#x} received {hex_bytes(got)}, "
                       f"expected {hex_bytes(want)}")


def check_pad(judge, board):
    want = pcr_after_strap_read(board.pcr_before)
    if board.pcr_after == want:
        return
    if len(board.pcr_after) != len(want):
        judge.fail(f"PCH configuration space file has {len(board.pcr_after)} bytes")
        return
    changed = sorted({i & ~3 for i in range(len(want)) if board.pcr_after[i] != want[i]})
    for offset in changed[:6]:
        got = int.from_bytes(board.pcr_after[offset:offset + 4], "little")
        expected = int.from_bytes(want[offset:offset + 4], "little")
        judge.fail(f"PCH register {offset:#05x}: {got:#010x}, expected {expected:#010x}")


def check_boot(results, machine, board):
    judge = Judge(results)
    check_consumer(judge, machine)
    check_placement(judge, machine)
    check_super_io(judge, machine, board)
    check_pad(judge, board)
    return judge.failures


SCENARIOS = [
    # Own dependency expression, PE image; a store without Setup.
    PeiScenario("pei_dispatch_no_setup", PeiMachine(image="pe", strap=0), check_boot),
    PeiScenario("pei_setup_option_zero",
                PeiMachine(image="pe", strap=1, setup=setup_data(0)), check_boot),
    PeiScenario("pei_setup_option_set",
                PeiMachine(image="pe", strap=0, setup=setup_data(0x80), sio_readback=0x77),
                check_boot),
    # Larger than the module's buffer: the read fails and the option counts as clear.
    PeiScenario("pei_setup_too_large",
                PeiMachine(image="pe", strap=1, setup=setup_data(0x80, SETUP_SIZE + 1),
                           sio_readback=0x77), check_boot),
    PeiScenario("pei_te_form",
                PeiMachine(image="te", strap=1, setup=setup_data(1), sio_readback=0x00),
                check_boot),
    PeiScenario("pei_in_place",
                PeiMachine(image="inplace", strap=1, setup=setup_data(1)), check_boot),
    # The TE form put by `fwpack replace` in place of the PE form, which the
    # image no longer holds (checked before the boot): the PPI it installs is there.
    PeiScenario("pei_te_replaced",
                PeiMachine(image="te_replaced", strap=0, setup=setup_data(0x80), sio_readback=0x77),
                check_boot),
    # The in-place form after `remove` shortened the a-priori list in front of a
    # PEIM of OVMF's that runs where it lies (checked before the boot: no file
    # but the list moved): the core still dispatches the list, and the rest boots.
    PeiScenario("pei_apriori_shortened",
                PeiMachine(image="apriori_shortened", strap=0, setup=setup_data(1)), check_boot),
]
