"""Scenarios for the drivers inside OVMF, and what each boot must show.

Expected values follow from the machine a scenario builds (strap level,
SMBIOS records, root port, Setup bytes), so one judge serves every board boot."""

from runner import (LAN1_MAC, LAN2_MAC, PCD_LAN1, PCD_LAN2_BRIDGE, Boot, Machine, Scenario,
                    lan_image)

ERROR_BIT = 1 << 63
EFI_NOT_FOUND = ERROR_BIT | 14
PM_TICKS_MIN = 364
SETUP_SIZE = 0x1292
SETUP_ATTRIBUTES = 0x7
SETUP_ITEMS = [0x2156, 0x2158, 0x215A, 0x2165, 0x2169, 0x216B, 0x1C91, 0x009B, 0x0099,
               0x0097, 0x1FAD]
DEFAULT_MODEL = "RQ40MT-7H"
VARIANT_MODEL = "RQ40LV-2"
FLAGS_INITIAL = "5a ff ff ff ff a5 11 22"
FLAGS_PATCHED = "5a 8f bf c0 ff a5 11 22"
ROOT_PORT_NUMBERED = 0x00232200


class Judge:
    def __init__(self, results):
        self.results = results
        self.failures = []

    def fail(self, text):
        self.failures.append(text)

    def text(self, key, want):
        got = self.results.get(key)
        if got != want:
            self.fail(f"{key}: expected {want!r}, got {got!r}")

    def number(self, key, want, mask=None):
        got = self.results.number(key)
        if got is not None and mask is not None:
            got &= mask
        if got != want:
            self.fail(f"{key}: expected {want:#x}, got {self.results.get(key)!r}")
        return got

    def count(self, key, want):
        got = self.results.get(key)
        if got != str(want):
            self.fail(f"{key}: expected {want}, got {got!r}")

    def success(self, key):
        """Present and not an error status."""
        got = self.results.number(key)
        if got is None or got & ERROR_BIT:
            self.fail(f"{key}: expected a success status, got {self.results.get(key)!r}")


def check_board_facts(judge):
    # The moved configuration window shows the LPC bridge at 00:1F.0.
    judge.number("board.window_lpc_id", 0x29188086)
    judge.number("board.pcr_placed", 1)


def check_setup_item(results, machine, boot):
    judge = Judge(results)
    check_board_facts(judge)
    judge.number("setup_item.load", 0)
    judge.number("setup_item.start", 0)
    if judge.failures:
        return judge.failures
    # An interface installed before the driver started is never acted on.
    judge.count("setup_item.calls.after_start", 0)
    judge.number("setup_item.install1", 0)
    judge.count("setup_item.calls.after_install1", len(SETUP_ITEMS))
    judge.text("setup_item.items", ",".join(f"{n:x}" for n in SETUP_ITEMS))
    judge.text("setup_item.names", ",".join(["Setup"] * len(SETUP_ITEMS)))
    judge.count("setup_item.same_name_pointer", 1)
    # The notification closed its event: a later installation changes nothing.
    judge.number("setup_item.install2", 0)
    judge.count("setup_item.calls.after_install2", len(SETUP_ITEMS))
    return judge.failures


def check_startup(results, machine, boot):
    judge = Judge(results)
    check_board_facts(judge)
    for driver in ("setup_item", "board"):
        prefix = f"startup.{driver}"
        for mode in ("timer", "skiphob", "none"):
            judge.number(f"{prefix}.{mode}.load", 0)
            # "none": the timer never moves; the bounded wait must end anyway.
            judge.success(f"{prefix}.{mode}.start")
        ticks = results.get(f"{prefix}.timer.pm_ticks", "")
        if not ticks.isdigit() or int(ticks) < PM_TICKS_MIN:
            judge.fail(f"{prefix}: the start took {ticks!r} timer ticks, fewer than the "
                       f"{PM_TICKS_MIN} it must wait")
        judge.number(f"{prefix}.skiphob.skip_hob", 1)
        # Without timer and skip HOB the driver spins to its bound; with either
        # it must be done orders of magnitude sooner.
        spun = results.get(f"{prefix}.none.tsc")
        for mode in ("timer", "skiphob"):
            took = results.get(f"{prefix}.{mode}.tsc")
            if not (took and spun and int(took) * 4 < int(spun)):
                judge.fail(f"{prefix}: start with {mode} took {took} TSC ticks, not clearly "
                           f"less than the {spun} spent spinning on a dead timer")
    return judge.failures


def parse_handles(text):
    return [int(h, 16) for h in text.split(",")] if text else []


def parse_edit_calls(text):
    """'g(29,1)=2900 d(2900)=0' -> [('g', (0x29, 1), 0x2900), ('d', (0x2900,), 0)]"""
    calls = []
    for word in (text or "").split():
        head, _, result = word.partition("=")
        kind, _, args = head.partition("(")
        calls.append((kind, tuple(int(a, 16) for a in args.rstrip(")").split(",")),
                      int(result, 16)))
    return calls


def check_products(judge, machine):
    for record, product in ((1, machine.product1), (2, machine.product2)):
        key = f"smbios.type{record}.product"
        renamed = VARIANT_MODEL if machine.strap and product == DEFAULT_MODEL else product
        judge.text(f"{key}.before", product)
        judge.text(f"{key}.after_install1", renamed)
        # Put back by the application before the second installation, which
        # must not run the update again.
        judge.text(f"{key}.after_install2", product)


def check_pruning(judge, machine):
    results = judge.results
    devices = parse_handles(results.get("smbios.type41.handles.before"))
    ports = parse_handles(results.get("smbios.type8.handles.before"))
    if len(devices) < 4 or len(ports) < 3:
        judge.fail(f"SMBIOS table lacks the records to prune: type 41 {devices}, type 8 {ports}")
        return
    if machine.strap:
        first = devices[0]
        want = [("g", (41, 1), first), ("d", (first,)), ("d", (first + 2,)),
                ("g", (8, 3), ports[2]), ("d", (ports[2],))]
    else:
        want = [("g", (41, 4), devices[3]), ("d", (devices[3],))]
    calls = parse_edit_calls(results.get("edit.calls"))
    got = [(k, a, r) if k == "g" else (k, a) for k, a, r in calls]
    if got != want:
        judge.fail(f"SMBIOS edit calls: expected {want}, got {results.get('edit.calls')!r}")
    deleted = {a[0] for k, a, _ in calls if k == "d"}
    for record, before in ((41, devices), (8, ports)):
        left = ",".join(f"{h:x}" for h in before if h not in deleted)
        judge.text(f"smbios.type{record}.handles.after", left)
    copies = sum(1 for k, _, _ in calls if k == "g")
    judge.count("edit.copies", copies)
    judge.count("edit.copies_freed", copies)
    judge.number("edit.install2", 0)
    judge.count("edit.calls.after_install2", len(calls))


def check_setup(judge, machine, boot):
    if boot.setup_expect is None:
        # No Setup variable: the driver stores nothing it did not read.
        judge.number("setup.after.status", EFI_NOT_FOUND)
        return
    # Written by this boot or kept in the store from the one before.
    judge.number("setup.before.status", 0)
    judge.number("setup.after.status", 0)
    judge.number("setup.after.size", SETUP_SIZE)
    judge.number("setup.after.attributes", SETUP_ATTRIBUTES)
    for offset, value in boot.setup_expect.items():
        judge.number(f"setup.after.{offset}", value)
    judge.count("setup.after.others_changed", 0)


def check_root_port(judge, machine, boot):
    if machine.root_port == "none":
        judge.number("rootport.bus_numbers.end", 0xFFFFFFFF)
        return
    # OVMF leaves the port unnumbered; the driver's presence test numbers it,
    # at entry when it read Setup, at ready-to-boot in any case.
    at_entry = ROOT_PORT_NUMBERED if boot.setup_expect is not None else 0
    judge.number("rootport.bus_numbers", at_entry)
    judge.number("rootport.bus_numbers.end", ROOT_PORT_NUMBERED)
    judge.number("rootport.command", 0x07)


def check_lan(judge, machine):
    judge.number("lan.locate", 0)
    # Installed on a handle of its own, not on the driver's image handle.
    if not (judge.results.number("lan.on_driver_image") or 0) & ERROR_BIT:
        judge.fail("the LAN protocol sits on the driver's image handle")
    judge.number("lan.member1", 0)
    judge.number("lan.member0", 0, mask=0xFF)
    judge.number("lan.member3", 0, mask=0xFF)
    if not machine.lan:
        return
    judge.number("lan.get", 0)
    buffer1 = bytes([0xEE] * 3 + [1]) + LAN1_MAC + bytes([0xEE] * 6)
    list2 = bytes([1]) + LAN2_MAC + bytes([0xDD] * 9)
    judge.text("lan.buffer1", " ".join(f"{b:02x}" for b in buffer1))
    judge.text("lan.list2", " ".join(f"{b:02x}" for b in list2))
    judge.count("lan.pcd_reads", 2)
    # Command bytes restored, registers only read.
    if judge.results.lan_after != lan_image():
        judge.fail("the LAN controllers' configuration or registers were left changed")


def check_board(results, machine, boot):
    judge = Judge(results)
    check_board_facts(judge)
    judge.number("board.load", 0)
    # Whatever its Setup read gave, the driver has notifications registered
    # and must stay loaded.
    judge.success("board.start")
    if judge.failures:
        return judge.failures
    check_setup(judge, machine, boot)
    check_root_port(judge, machine, boot)
    check_lan(judge, machine)
    check_products(judge, machine)
    check_pruning(judge, machine)
    present = machine.root_port == "device"
    judge.text("flags.after_signal1", FLAGS_PATCHED if present else FLAGS_INITIAL)
    judge.text("flags.after_signal2", FLAGS_INITIAL)
    return judge.failures


SCENARIOS = [
    Scenario("setup_item_calls", Machine(),
             [Boot("run=setup_item wait=timer", check_setup_item)]),
    Scenario("startup_wait", Machine(), [Boot("run=startup", check_startup)]),
    # No Setup variable in a fresh store: the driver must still serve its
    # notifications.
    Scenario("strap1_names_and_pruning", Machine(strap=1),
             [Boot("run=board wait=skiphob", check_board)]),
    Scenario("strap0_setup_exchange", Machine(strap=0),
             [Boot("run=board wait=timer setup=1,2,5", check_board,
                   {"b9a": 2, "d32": 1, "124f": 5}),
              Boot("run=board wait=timer", check_board, {"b9a": 1, "d32": 2, "124f": 5})]),
    Scenario("device_behind_root_port",
             Machine(strap=1, product1=DEFAULT_MODEL + "X", root_port="device"),
             [Boot("run=board wait=timer setup=0,3,5", check_board,
                   {"b9a": 0, "d32": 3, "124f": 0})]),
    Scenario("root_port_without_device",
             Machine(strap=1, product2=DEFAULT_MODEL[:-1], root_port="empty"),
             [Boot("run=board wait=skiphob setup=2,1,5", check_board,
                   {"b9a": 1, "d32": 2, "124f": 5})]),
    Scenario("onboard_lan", Machine(strap=1, product1=DEFAULT_MODEL.lower(), lan=True),
             [Boot(f"run=board wait=none pcd={PCD_LAN1:x},{PCD_LAN2_BRIDGE:x}", check_board)]),
]
