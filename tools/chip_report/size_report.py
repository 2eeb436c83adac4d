"""Code and data size of one chip image, per module and per part, from the
linked image (section sizes with `size -A`, each module's share from the
linker map), its memory use and its configuration words."""
import os
import re

from .elf_map import elf_symbols, map_contributions, module_label, norm, pct, read_image_word, section_table

FLASH_BYTES = 512 * 1024
BOOT_FLASH_BYTES = 12 * 1024
RAM_BYTES = 32 * 1024
MIN_STARTUP_STACK = 1024

KIND_OF_SECTION = {".text": "code", ".reset": "code", ".bev_exception": "code",
                   ".exception_vectors": "code", ".general_exception": "code", ".interrupt_vector": "code",
                   ".rodata": "const", ".data": "data", ".bss": "zeroed"}


def size_report(inp, out):
    elf = inp["elf"]
    sections = section_table(inp["size"], elf)
    build_dir = inp["build_dir"]
    labels = {}
    for obj in inp["firmware_objects"] + (inp["kernel_objects"] if inp.get("platform_linked") else []):
        labels[norm(obj)] = module_label(obj)
    rows = {}
    for section, obj, size in map_contributions(inp["map"], build_dir):
        kind = KIND_OF_SECTION.get(section)
        if section.startswith(".config_"):
            kind = "config"
        if kind is None:
            continue
        label = labels.get(obj, os.path.basename(obj))
        rows.setdefault(label, {"code": 0, "const": 0, "data": 0, "zeroed": 0, "config": 0})[kind] += size

    out.append("Code and data per module (bytes, from the linked image)")
    width = max([len(label) for label in rows] + [len("module")]) + 2
    out.append(f"  {'module':<{width}}{'code':>8}{'const':>8}{'data':>8}{'zeroed':>8}{'flash':>9}{'RAM':>8}")
    totals = {"code": 0, "const": 0, "data": 0, "zeroed": 0, "config": 0}
    for label in sorted(rows, key=lambda k: (k.startswith("target") or "/" not in k, k)):
        r = rows[label]
        for k in totals:
            totals[k] += r[k]
        flash = r["code"] + r["const"] + r["data"] + r["config"]
        out.append(f"  {label:<{width}}{r['code']:>8}{r['const']:>8}{r['data']:>8}{r['zeroed']:>8}"
                   f"{flash:>9}{r['data'] + r['zeroed']:>8}")
    flash_total = totals["code"] + totals["const"] + totals["data"] + totals["config"]
    out.append(f"  {'total':<{width}}{totals['code']:>8}{totals['const']:>8}{totals['data']:>8}"
               f"{totals['zeroed']:>8}{flash_total:>9}{totals['data'] + totals['zeroed']:>8}")
    parts = {}
    for label, r in rows.items():
        part = part_of(label)
        p = parts.setdefault(part, [0, 0])
        p[0] += r["code"] + r["const"] + r["data"] + r["config"]
        p[1] += r["data"] + r["zeroed"]
    out.append("")
    out.append("By part (bytes: flash, RAM)")
    for part in PARTS:
        if part in parts:
            out.append(f"  {part:<36}{parts[part][0]:>8}{parts[part][1]:>8}")

    def sz(name):
        return sections.get(name, (0, 0))[0]

    program = sz(".exception_vectors") + sz(".text") + sz(".rodata") + sz(".data") + sz(".init_array")
    boot = sz(".reset") + sz(".bev_exception") + sz(".config_BFC02FF4") + sz(".config_BFC02FF8")
    heap = heap_bytes(inp)
    static = sz(".data") + sz(".bss") - heap
    stack = sz(".startup_stack")
    free_ram = RAM_BYTES - sz(".data") - sz(".bss") - stack
    out.append("")
    out.append("Memory (size -A of the image)")
    out.append(f"  program flash   {program:>7} of {FLASH_BYTES} bytes ({pct(program, FLASH_BYTES)})"
               "  code, constants, initial values of data")
    out.append(f"  boot flash      {boot:>7} of {BOOT_FLASH_BYTES} bytes ({pct(boot, BOOT_FLASH_BYTES)})"
               "  reset and boot exception vectors, configuration words")
    out.append(f"  RAM             {RAM_BYTES - free_ram:>7} of {RAM_BYTES} bytes ({pct(RAM_BYTES - free_ram, RAM_BYTES)})")
    out.append(f"    static data   {static:>7}  (initialised {sz('.data')}, zeroed {sz('.bss') - heap} without the heap)")
    out.append(f"    heap          {heap:>7}  (System/malloc's array; thread stacks and records come from it)")
    out.append(f"    start-up stack{stack:>7}  reserved at the top of RAM (at least {MIN_STARTUP_STACK})")
    out.append(f"    free          {free_ram:>7}  (between the data and the start-up stack; the start-up stack may grow into it)")
    if not inp.get("platform_linked"):
        kernel = object_sizes(inp["size"], inp["kernel_objects"])
        out.append(f"  not in this image: our kernel and library, compiled for the chip for their stack figures, would add")
        out.append(f"    code {kernel['code'] + kernel['const']}, initialised data {kernel['data']}, zeroed data "
                   f"{kernel['zeroed']} (its interrupt stack among them)")
    problems = []
    if program > FLASH_BYTES:
        problems.append(f"program flash overfull: {program} > {FLASH_BYTES}")
    if stack < MIN_STARTUP_STACK:
        problems.append(f"start-up stack {stack} below {MIN_STARTUP_STACK} bytes")
    out.append("")
    out.append("Configuration words")
    words = config_words(inp, sections)
    for name, value in words:
        out.append(f"  {name} = {value}")
    return problems


PARTS = ("firmware", "kernel (with its MIPS32r2 port)", "peripheral library", "start-up and C library")


def part_of(label):
    if label.startswith("platform/kernel/"):
        return PARTS[1]
    if label.startswith("platform/"):
        return PARTS[2]
    if label.startswith("target/"):
        return PARTS[3]
    return PARTS[0]


def object_sizes(size_tool, objects):
    """Code and data of unlinked objects, by the sections a link would keep."""
    totals = {"code": 0, "const": 0, "data": 0, "zeroed": 0}
    for obj in objects:
        for name, (size, _) in section_table(size_tool, obj).items():
            base = "." + name.split(".")[1]
            kind = KIND_OF_SECTION.get(base)
            if kind:
                totals[kind] += size
    return totals


def heap_bytes(inp):
    for name, (_, size) in elf_symbols(inp["nm"], inp["elf"]).items():
        if re.match(r"^_ZL11_Heap_start$|^_Heap_start$", name):
            return size
    return 0


def config_words(inp, sections):
    result = []
    for name, section in (("DEVCFG2", ".config_BFC02FF4"), ("DEVCFG1", ".config_BFC02FF8"),
                          ("DEVCFG0", ".config_BFC02FFC")):
        if sections.get(section, (0, 0))[0] != 4:
            result.append((name, "not built yet (no module states the configuration words)"))
            continue
        address = sections[section][1]
        word = read_image_word(inp["elf"], address)
        result.append((name, f"0x{word:08X} at 0x{address:08X}"))
    return result
