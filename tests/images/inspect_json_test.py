#!/usr/bin/env python3
"""`fwpack inspect --json` held against the bytes it describes, on Debian's
firmware images and the build's own files: every node's offset (in the image,
or in the decompressed stream it names) leads to its header there, its size
and type are the header's, its offset in the parent is the difference of the
two, numbers are JSON numbers, and images of other machines (AArch64) read
without notes. A damaged image gives its fault in the document, exit status 1
and one line on standard error."""

import argparse
import json
import lzma
import struct
import sys
import tempfile
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from run_program import run_tool  # noqa: E402

IMAGES = ["/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_CODE_4M.fd",
          "/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_CODE.fd"]
NUMBERS = {"offset", "offset_in_parent", "size", "header_size", "type", "attributes", "state",
           "header_checksum", "data_checksum", "alignment", "erase_polarity", "revision",
           "free_offset", "free_space", "data_alignment"}


class Failures(list):
    def expect(self, ok, what):
        if not ok:
            self.append(what)
        return ok


def u24(b, at):
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16


class Checker:
    """Walks one input's document with the bytes of each space beside it."""

    def __init__(self, doc, data, failures):
        self.doc, self.f = doc, failures
        self.spaces = {None: data}
        self.nodes = 0

    def numbers(self, node, where):
        for key in NUMBERS & node.keys():
            self.f.expect(type(node[key]) is int, f"{where}: {key} is {node[key]!r}, not a number")

    def space(self, node, where):
        s = self.spaces.get(node["stream"])
        self.f.expect(s is not None, f"{where}: stream {node['stream']} was not opened before it")
        return s or b""

    def volume(self, v, parent_offset, where):
        self.nodes += 1
        where = f"{where}, volume at {v['offset']:#x}"
        self.numbers(v, where)
        b, o = self.space(v, where), v["offset"]
        self.f.expect(parent_offset is None or v["offset_in_parent"] == o - parent_offset,
                      f"{where}: offset_in_parent {v['offset_in_parent']:#x}")
        if not self.f.expect(b[o + 40:o + 44] == b"_FVH", f"{where}: no _FVH there"):
            return
        self.f.expect(struct.unpack_from("<Q", b, o + 32)[0] == v["size"], f"{where}: size")
        self.f.expect(struct.unpack_from("<H", b, o + 48)[0] == v["header_size"], f"{where}: header_size")
        self.f.expect(o <= v["free_offset"] <= o + v["size"], f"{where}: free_offset")
        for f in v["files"]:
            self.file(f, o, where)

    def file(self, f, parent_offset, where):
        self.nodes += 1
        where = f"{where}, file at {f['offset']:#x}"
        self.numbers(f, where)
        b, o = self.space(f, where), f["offset"]
        self.f.expect(parent_offset is None or f["offset_in_parent"] == o - parent_offset,
                      f"{where}: offset_in_parent")
        self.f.expect(b[o:o + 16] == uuid.UUID(f["guid"]).bytes_le, f"{where}: GUID {f['guid']} not there")
        self.f.expect(b[o + 18] == f["type"], f"{where}: type")
        large = b[o + 19] & 1
        size = struct.unpack_from("<Q", b, o + 24)[0] if large else u24(b, o + 20)
        self.f.expect(size == f["size"] and f["header_size"] == (32 if large else 24), f"{where}: size")
        self.f.expect(f["checksums_ok"] is True and f["fault"] is None, f"{where}: {f['fault']}")
        names = [s.get("text") for s in f["sections"] if s["type"] == 0x15]
        self.f.expect(f["name"] == (names[0] if names else None), f"{where}: name {f['name']!r}")
        for s in f["sections"]:
            self.section(s, o, where)

    def section(self, s, parent_offset, where):
        self.nodes += 1
        where = f"{where}, section at {s['offset']:#x}"
        self.numbers(s, where)
        for note in s["notes"]:
            self.f.append(f"{where}: note {note!r}")
        b, o = self.space(s, where), s["offset"]
        self.f.expect(parent_offset is None or s["offset_in_parent"] == o - parent_offset,
                      f"{where}: offset_in_parent {s['offset_in_parent']:#x}")
        self.f.expect(b[o + 3] == s["type"], f"{where}: type")
        size, header = u24(b, o), 4
        if size == 0xFFFFFF:
            size, header = struct.unpack_from("<I", b, o + 4)[0], 8
        self.f.expect(size == s["size"] and header == s["header_size"], f"{where}: size with header")
        if "image" in s:
            self.f.expect(type(s["image"]["image_base"]) is int and s["image"]["machine_name"],
                          f"{where}: image {s['image']}")
        compression = s.get("compression") or {}
        if "stream" in compression:
            k = compression["stream"]
            data = b[o + s["guid_defined"]["data_offset"]:o + s["size"]]
            self.f.expect(len(data) == compression["compressed_size"], f"{where}: compressed_size")
            self.spaces[k] = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(data)
            self.f.expect(len(self.spaces[k]) == compression["decompressed_size"], f"{where}: decompressed_size")
            entry = self.doc["streams"][k]
            self.f.expect(entry["section_offset"] == o and entry["stream"] == s["stream"], f"{where}: streams[{k}]")
            for inner in s["sections"]:
                self.f.expect(inner["stream"] == k, f"{where}: inner section not in stream {k}")
                self.section(inner, None, where)
                self.f.expect(inner["offset_in_parent"] == inner["offset"], f"{where}: offset in the stream")
        else:
            for inner in s["sections"]:
                self.section(inner, o, where)
        for v in s["volumes"]:
            self.volume(v, o, where)


def inspect(fwpack, path, failures):
    done, report = run_tool([fwpack, "inspect", "--json", str(path)])
    failures.expect(not report, f"{path}: sanitizer report:\n{report}")
    try:
        doc = json.loads(done.stdout)
    except json.JSONDecodeError as e:
        failures.append(f"{path}: the output is no JSON document: {e}")
        return done, None
    return done, doc["inputs"][0]


def check_image(fwpack, path, failures):
    done, doc = inspect(fwpack, path, failures)
    if doc is None:
        return
    failures.expect(done.returncode == 0, f"{path}: exit {done.returncode}: {done.stderr}")
    failures.expect(doc["kind"] == "image" and doc["faults"] == [], f"{path}: {doc.get('faults')}")
    checker = Checker(doc, Path(path).read_bytes(), failures)
    for v in doc["volumes"]:
        checker.volume(v, None, path)
    failures.expect(checker.nodes > 100, f"{path}: only {checker.nodes} nodes")
    if "AAVMF" in str(path):
        machines = {s["image"]["machine_name"] for s in walk_sections(doc) if "image" in s}
        failures.expect(machines == {"AArch64"}, f"{path}: machines {machines}")


def walk_sections(doc):
    def sections(ss):
        for s in ss:
            yield s
            yield from sections(s["sections"])
            for v in s["volumes"]:
                yield from files(v)

    def files(v):
        for f in v["files"]:
            yield from sections(f["sections"])

    for v in doc["volumes"]:
        yield from files(v)


def check_lone_file(fwpack, path, failures):
    done, doc = inspect(fwpack, path, failures)
    if doc is None:
        return
    failures.expect(done.returncode == 0 and doc["kind"] == "file", f"{path}: exit {done.returncode}, {doc['kind']}")
    checker = Checker(doc, Path(path).read_bytes(), failures)
    checker.file(doc["file"], None, str(path))
    failures.expect(doc["file"]["name"] == path.name.split(".")[0], f"{path}: name {doc['file']['name']!r}")


def check_damaged(fwpack, image, failures):
    data = bytearray(Path(image).read_bytes())
    data[0x200000] ^= 0x01  # in the outer volume's free space
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "damaged.fd"
        path.write_bytes(data)
        done, doc = inspect(fwpack, path, failures)
    if doc is None:
        return
    failures.expect(done.returncode == 1, f"damaged: exit {done.returncode}")
    failures.expect(done.stderr.count("\n") == 1 and "not erased" in done.stderr, f"damaged: stderr {done.stderr!r}")
    failures.expect(len(doc["faults"]) == 1 and "not erased" in (doc["volumes"][0]["fault"] or ""),
                    f"damaged: {doc['faults']}, {doc['volumes'][0]['fault']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fwpack", required=True)
    parser.add_argument("--images", required=True, help="the build's image folder")
    args = parser.parse_args()
    failures = Failures()
    present = [p for p in IMAGES if Path(p).exists()]
    for path in present:
        check_image(args.fwpack, path, failures)
    for name in ("BoardInitPei.ffs", "BoardInitPei.te.ffs", "BoardInitDxe.ffs", "SetupItemDxe.ffs"):
        check_lone_file(args.fwpack, Path(args.images) / name, failures)
    if present:
        check_damaged(args.fwpack, present[0], failures)
    for f in failures[:40]:
        print("FAIL:", f)
    print(f"{len(present)} of {len(IMAGES)} images present; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
