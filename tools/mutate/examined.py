"""The survivors the team has examined, as docs/mutation.md lists them: a table
under the heading "Examined survivors", one row a mutant, by image, function
and offset in it, instruction, kind, the function's bytes (the first 8 hex
digits of their SHA-256, so that a row stops counting once the function
changes) and the reason.

    | image | function | instruction | kind | function bytes | reason |
    |---|---|---|---|---|---|
    | BoardInitDxe | GetGpioGroupTable+0x16 | `sete cl` → `setne cl` | condition inverted | 1f2e3d4c | equivalent: ... |
"""

import hashlib
import re
from dataclasses import dataclass

HEADING = "examined survivors"


class ListingError(Exception):
    """A row of the listing cannot be read (the message names file and line)."""


@dataclass(frozen=True)
class Row:
    image: str
    function: str
    offset: int
    before: str
    after: str
    kind: str
    digest: str
    reason: str
    line: int


def function_digest(code):
    return hashlib.sha256(bytes(code)).hexdigest()[:8]


def parse(text, label):
    rows, inside, number = [], False, 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("#"):
            inside = line.lstrip("#").strip().lower() == HEADING
            continue
        if not inside or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0].lower() == "image" or set("".join(cells)) <= set("-: "):
            continue
        if len(cells) != 6:
            raise ListingError(f"{label}: line {number}: expected 6 cells (image | function | instruction | "
                               f"kind | function bytes | reason), found {len(cells)}")
        image, where, instruction, kind, digest, reason = cells
        m = re.fullmatch(r"(.+)\+0x([0-9a-fA-F]+)", where)
        n = re.fullmatch(r"`([^`]*)`\s*(?:→|->)\s*`([^`]*)`", instruction)
        if not m or not n or not re.fullmatch(r"[0-9a-f]{8}", digest) or not reason:
            raise ListingError(f"{label}: line {number}: expected FUNCTION+0xOFFSET | `before` → `after` | "
                               f"kind | 8 hex digits | reason")
        rows.append(Row(image.removesuffix(".efi"), m[1], int(m[2], 16), n[1], n[2], kind, digest, reason, number))
    return rows


def row_text(image, function, offset, before, after, kind, digest, reason="equivalent: WHY"):
    return f"| {image} | {function}+{offset:#x} | `{before}` → `{after}` | {kind} | {digest} | {reason} |"


def lookup(rows, image, function, offset, before, kind):
    """The rows for this mutant (normally one)."""
    return [r for r in rows if (r.image, r.function, r.offset, r.before, r.kind) == (image, function, offset, before, kind)]
