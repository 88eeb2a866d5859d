#!/usr/bin/env python3
"""What inserting the modules into Debian's firmware images costs: for each
image installed, the wall time of `fwpack insert` (both DXE drivers; the PEIM
for OVMF IA32) on the processors given, the LZMA stream around the volume
before and after, and the flash volume's free space before, after the insert
and after removing the files again. Sizes come from `fwpack inspect --json`.

    python3 tools/fwpack/bench_recompress.py --fwpack build/tools/fwpack/fwpack \\
        --images build/images [--cpus 0,1] [--preset N] [--runs 3]
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

IMAGES = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "x64", ["BoardInitDxe.ffs", "SetupItemDxe.ffs"]),
    ("/usr/share/OVMF/OVMF_CODE.fd", "x64, 2 MB", ["BoardInitDxe.ffs", "SetupItemDxe.ffs"]),
    ("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "IA32", ["BoardInitPei.ffs"]),
    ("/usr/share/AAVMF/AAVMF_CODE.fd", "AArch64", ["BoardInitDxe.ffs", "SetupItemDxe.ffs"]),
]


def run(args, cpus):
    command = (["taskset", "-c", cpus] if cpus and shutil.which("taskset") else []) + args
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)}: exit {done.returncode}: {done.stderr.strip()}")
    return time.monotonic() - started, done.stdout


def sizes(fwpack, image):
    """(the first decompressed stream's compressed size, free space of the top-level volume holding it)"""
    _, out = run([fwpack, "inspect", "--json", str(image)], None)
    doc = json.loads(out)["inputs"][0]
    stream = doc["streams"][0]
    for v in doc["volumes"]:
        if v["offset"] <= stream["section_offset"] < v["offset"] + v["size"]:
            return stream["compressed_size"], v["free_space"]
    sys.exit(f"{image}: no volume holds the compressed section")


def guid_of(ffs):
    import uuid
    return str(uuid.UUID(bytes_le=Path(ffs).read_bytes()[:16])).upper()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fwpack", required=True)
    parser.add_argument("--images", required=True, help="the build's image folder")
    parser.add_argument("--cpus", default="0,1", help="processors for taskset ('' for all)")
    parser.add_argument("--preset", help="--lzma-preset to pass (the default when absent)")
    parser.add_argument("--runs", type=int, default=3, help="inserts per image; the median time is shown")
    args = parser.parse_args()
    preset = ["--lzma-preset", args.preset] if args.preset else []
    print("| image | files | stream before | after insert | after remove | free before | after insert |"
          " after remove | insert time |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory(prefix="fwpack-bench.") as scratch:
        for image, machine, names in IMAGES:
            if not Path(image).exists():
                print(f"| `{Path(image).name}` ({machine}) | not installed |")
                continue
            files = [str(Path(args.images) / n) for n in names]
            inserted, removed = Path(scratch) / "inserted.fd", Path(scratch) / "removed.fd"
            times = []
            for _ in range(args.runs):
                inserted.unlink(missing_ok=True)
                t, _ = run([args.fwpack, "insert", image] + files + ["-o", str(inserted)] + preset, args.cpus)
                times.append(t)
            run([args.fwpack, "remove", str(inserted)] + [guid_of(f) for f in files] + ["-o", str(removed)] + preset,
                args.cpus)
            (s0, f0), (s1, f1), (s2, f2) = sizes(args.fwpack, image), sizes(args.fwpack, inserted), \
                sizes(args.fwpack, removed)
            print(f"| `{Path(image).name}` ({machine}) | {len(files)} | {s0:,} | {s1:,} ({s1 - s0:+,}) |"
                  f" {s2:,} ({s2 - s0:+,}) | {f0:,} | {f1:,} | {f2:,} | {statistics.median(times):.2f} s |")


if __name__ == "__main__":
    main()
