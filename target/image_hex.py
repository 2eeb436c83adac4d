#!/usr/bin/env python3
"""Writes the Intel HEX file of a chip image, the file a PIC32 programmer takes.

The image is linked at the core's virtual addresses (program flash in KSEG0 at
0x9D000000, boot flash and configuration words in KSEG1 at 0xBFC00000);
programmers address the flash physically (0x1D000000, 0x1FC00000). objcopy
writes the loadable sections at their load addresses, initialised data at its
place in flash among them; this tool folds every address to its physical one
(address & 0x1FFFFFFF) and refuses anything outside the chip's flash. It
writes only the record types the PIC32 flash programming guide (DS61145) names
(00 data, 01 end of file, 04 extended linear address): objcopy's start
address record (05) is dropped, since the core starts at its reset vector
whatever the file says, and some PIC32 loaders refuse the record.

    image_hex.py --objcopy OBJCOPY IMAGE.elf OUT.hex
"""
import argparse
import os
import subprocess
import sys
import tempfile

PROGRAM_FLASH = (0x1D000000, 0x1D080000)
BOOT_FLASH = (0x1FC00000, 0x1FC03000)    # configuration words in its last 16 bytes


def record(kind, address, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, kind]) + bytes(data)
    return ":" + body.hex().upper() + f"{(-sum(body)) & 0xFF:02X}"


def parse(line, number):
    if not line.startswith(":"):
        raise ValueError(f"line {number}: not a record")
    raw = bytes.fromhex(line[1:])
    if len(raw) < 5 or raw[0] != len(raw) - 5 or sum(raw) & 0xFF:
        raise ValueError(f"line {number}: bad length or checksum")
    return raw[3], (raw[1] << 8) | raw[2], raw[4:-1]


def fold(lines):
    """Records with physical addresses; (out lines, set of physical byte ranges)."""
    out, spans, base = [], [], 0
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        kind, offset, data = parse(line, number)
        if kind == 0x04:
            base = ((data[0] << 8) | data[1]) << 16
            physical = (base & 0x1FFFFFFF) >> 16
            out.append(record(0x04, 0, [physical >> 8, physical & 0xFF]))
        elif kind == 0x00:
            start = (base & 0x1FFFFFFF) + offset
            spans.append((start, start + len(data)))
            out.append(line)
        elif kind == 0x05:
            continue                    # start address: not for a programmer
        elif kind == 0x01:
            out.append(line)
        else:
            raise ValueError(f"line {number}: record type {kind:02X} not expected from objcopy")
    return out, spans


def check(spans):
    for start, end in spans:
        if not any(lo <= start and end <= hi for lo, hi in (PROGRAM_FLASH, BOOT_FLASH)):
            raise ValueError(f"bytes at 0x{start:08X}..0x{end - 1:08X} lie outside the chip's flash")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--objcopy", required=True)
    ap.add_argument("elf")
    ap.add_argument("hex")
    args = ap.parse_args(argv[1:])
    folder = os.path.dirname(os.path.abspath(args.hex))
    with tempfile.NamedTemporaryFile("r", suffix=".hex", dir=folder) as raw:
        subprocess.run([args.objcopy, "-O", "ihex", args.elf, raw.name], check=True)
        try:
            lines, spans = fold(raw.read().splitlines())
            check(spans)
        except ValueError as e:
            sys.stderr.write(f"{args.elf}: {e}\n")
            return 1
    with tempfile.NamedTemporaryFile("w", suffix=".hex", dir=folder, delete=False) as out:
        out.write("\n".join(lines) + "\n")
    os.chmod(out.name, 0o644)
    os.replace(out.name, args.hex)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
