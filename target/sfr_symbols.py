#!/usr/bin/env python3
"""Writes the register addresses of the chip as linker symbols.

On the chip every register name the firmware uses is an `extern volatile
unsigned int`; the linker gives each its physical address. The addresses come
from the one register list that the chip header and the simulated chip read
too, so they cannot drift apart.

    sfr_symbols.py pic32mx340_sfr_list.h sfr_symbols.ld
"""
import re
import sys

ENTRY = re.compile(r"^\s*(SFR4?)\(\s*(\w+)\s*,\s*(0x[0-9A-Fa-f]+)u?\s*\)\s*$")
COMPANIONS = (("", 0x0), ("CLR", 0x4), ("SET", 0x8), ("INV", 0xC))


def strip_comments(text):
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


def parse(text):
    registers = []
    for number, line in enumerate(strip_comments(text).splitlines(), 1):
        if not line.strip():
            continue
        m = ENTRY.match(line)
        if not m:
            raise ValueError(f"line {number}: not a register entry: {line.strip()!r}")
        kind, name, address = m.group(1), m.group(2), int(m.group(3), 16)
        if address % 4:
            raise ValueError(f"line {number}: {name} at 0x{address:08X} is not word-aligned")
        suffixes = COMPANIONS if kind == "SFR4" else COMPANIONS[:1]
        registers += [(name + suffix, address + offset) for suffix, offset in suffixes]
    names = [n for n, _ in registers]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise ValueError("registers listed twice: " + ", ".join(twice))
    return registers


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        try:
            registers = parse(f.read())
        except ValueError as e:
            sys.stderr.write(f"{argv[1]}: {e}\n")
            return 1
    lines = ["/* Generated from pic32mx340_sfr_list.h: chip register addresses. */"]
    lines += [f"{name} = 0x{address:08X};" for name, address in registers]
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
