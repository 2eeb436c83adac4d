#!/usr/bin/env python3
"""Size and stack report of one image of the chip build.

    target_report.py build-target/IMAGE/report_inputs.json
    target_report.py --stack-json IMAGE/tesmar.stack.json build-target/IMAGE/report_inputs.json

The chip build makes one image per firmware build (delivered, communicator);
its inputs file names the image, the linked ELF file and its map, the objects,
the tools and the entries file that lists each image's threads and interrupt
handlers (target/image_entries.json).

With --stack-json the report prints nothing and writes, for tesmar-sim's
summary, the worst-case stack of every thread of the image (the kernel's idle
thread included) and of the interrupt stack, with a digest of the ELF file
they belong to (chip_report/stack_report.py, STACK_JSON_FORMAT). `make
target` writes it beside each tesmar.elf.

Sizes: chip_report/size_report.py; stack depths: chip_report/stack_report.py;
what they share (ELF, symbols, linker map): chip_report/elf_map.py.

Exit status: 0 when every thread and handler stays within STACK_GOAL of its
stack and no call is unbounded; 1 otherwise; 2 when the inputs are unusable.
With --stack-json: 0 when the file is written, 2 when the inputs are unusable.
Entries whose module is not built yet are listed as such and are not errors.
"""
import json
import sys

from chip_report.elf_map import InputError
from chip_report.size_report import size_report
from chip_report.stack_report import stack_report, write_stack_json


def platform_report(inp, out):
    with open(inp["platform_calls"], encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    used = sorted(text for kind, _, text in rows if kind in ("function", "data"))
    pending = sorted(text for kind, _, text in rows if kind == "pending")
    out.append("")
    how = "linked from our kernel and library" if inp.get("platform_linked") else "bound by declaration"
    out.append(f"Kernel and library symbols the firmware uses ({len(used)}), {how}:")
    for text in used:
        out.append(f"  {text}")
    if pending:
        out.append("Firmware symbols used but not built yet: " + ", ".join(pending))


def main(argv):
    stack_json = None
    if len(argv) == 4 and argv[1] == "--stack-json":
        stack_json, argv = argv[2], [argv[0], argv[3]]
    if len(argv) != 2 or argv[1].startswith("--"):
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            inp = json.load(f)
        out = [f"Tesmar firmware, {inp.get('image', 'image')} build, for the PIC32MX340F512H (MIPS32r2): size and stack",
               ("(the complete image: firmware, our kernel and our peripheral library, linked)"
                if inp.get("platform_linked") else
                "(a measurement image: kernel and peripheral library are bound by declaration, not linked)"), ""]
        figures = {}
        if stack_json:
            stack_report(inp, [], figures)
            write_stack_json(inp, figures, stack_json)
            return 0
        problems = size_report(inp, out)
        stack_problems, not_built = stack_report(inp, out, figures)
        problems += stack_problems
        platform_report(inp, out)
    except (InputError, OSError, KeyError, ValueError) as e:
        sys.stderr.write(f"target report: {e}\n")
        return 2
    out.append("")
    if problems:
        out.append("FAILED:")
        out.extend(f"  {p}" for p in problems)
    else:
        out.append("OK: every thread and handler within its goal, every call bounded" +
                   (f" ({not_built} entries not built yet)" if not_built else ""))
    print("\n".join(out))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
