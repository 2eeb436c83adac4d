#!/usr/bin/env python3
"""Size and stack report of one image of the chip build.

    target_report.py build-target/IMAGE/report_inputs.json
    target_report.py --stack-json IMAGE/tesmar.stack.json build-target/IMAGE/report_inputs.json

The chip build makes one image per firmware build (delivered, communicator);
its inputs file names the image, the linked ELF file and its map, the objects
and the tools.

With --stack-json the report prints nothing and writes, for tesmar-sim's
summary, the worst-case stack of every thread of the image (the kernel's idle
thread included) and of the interrupt stack, with a digest of the ELF file
they belong to (STACK_JSON_FORMAT below). `make target` writes it beside each
tesmar.elf.

Sizes come from the linked image (section sizes with `size -A`, the share of
each module from the linker map). Stack depths come from the compiler's own
output (-fstack-usage, -fcallgraph-info=su): the deepest call path from each
thread entry and each interrupt handler, frames added up, plus

  - one context frame on every thread stack: the registers the kernel saves
    when the thread is switched out or interrupted (never both at once: the
    kernel switches with interrupts masked);
  - for each kernel call, the depth of that call inside our kernel, compiled
    for the chip with the same compiler, plus an allowance for each routine of
    the kernel's CPU port (written in assembly, not measured here).

Interrupt handlers run on the kernel's interrupt stack: the outermost
interrupt saves the thread's context on the thread's stack and moves to the
interrupt stack; a more urgent level nests on the interrupt stack with a
context frame of its own.

Exit status: 0 when every thread and handler stays within STACK_GOAL of its
stack and no call is unbounded; 1 otherwise; 2 when the inputs are unusable.
With --stack-json: 0 when the file is written, 2 when the inputs are unusable.
Entries whose module is not built yet are listed as such and are not errors.
"""
import json
import os
import re
import struct
import subprocess
import sys

# Registers the kernel's CPU port saves per context: 28 general registers
# (all but zero, k0, k1 and sp), HI, LO, Status and EPC, 4 bytes each, plus the
# 16-byte argument area the o32 ABI reserves for the C code it calls.
CONTEXT_FRAME = (28 + 4) * 4 + 16
# Own frame of one routine of the kernel's CPU port (status register access,
# wait, switch entry): leaf routines in assembly that save a few registers at
# most. The context they save on a switch is the context frame above.
PORT_ROUTINE = 16
# Routines in assembly, which the compiler's figures do not cover: the kernel
# port's and the start-up's fault stop.
ASSEMBLY_ROUTINE = re.compile(r"^(_Z\d+)?port_|^_fault_stop$")
# A thread or handler may use at most this share of its stack.
STACK_GOAL = 0.75

FLASH_BYTES = 512 * 1024
BOOT_FLASH_BYTES = 12 * 1024
RAM_BYTES = 32 * 1024
MIN_STARTUP_STACK = 1024

# The threads of each image. Stack sizes: the root thread's from ConfigTable
# in the image when it is there; "default" threads are created without a stack
# size and take the kernel's default stack; "symbol:NAME" threads get the
# size that the image's constant NAME holds.
THREADS = {
    "delivered": (
        ("root", "Main", "root"),
        ("maneuver", "maniobra", "default"),
        ("port 1 monitor", "puertoSerie1", "default"),
        ("port 2 monitor", "escuchaU2", "default"),
    ),
    "communicator": (
        ("root", "MainComunicador", "root"),
        ("modem receiver", "comunicador", "symbol:pilaComunicador"),
        ("link watch", "vigilaEnlace", "symbol:pilaVigilaEnlace"),
    ),
}
ROOT_STACK_DOCUMENTED = 900
# Interrupt handlers and their priority levels (single-vector mode).
HANDLERS = (
    (4, "Timer 1", "T1InterruptBody", 1),
    (8, "Timer 2", "timer_int", 1),
    (24, "UART 1", "interrupcionSerieU1", 3),
    (32, "UART 2", "interrupcionSerieU2", 1),
)
KERNEL_INTERRUPT_ENTRY = "kernel_interrupt_entry"
# The kernel's idle thread: created by Nano_Start with the kernel's own stack.
KERNEL_IDLE_ENTRY = "kernel_idle"
KERNEL_IDLE_STACK = re.compile(r"constexpr\s+uint32_t\s+kIdleStack\s*=\s*(\d+)")
ISR_STACK_SYMBOL = re.compile(r"^kernel_isr_stack$")

INDIRECT = "__indirect_call"


class InputError(Exception):
    pass


def run(args, data=None):
    try:
        return subprocess.run(args, input=data, check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise InputError(f"{' '.join(args[:2])}: {e}") from e


def norm(path):
    return os.path.normpath(path)


def module_label(obj):
    """firmware/CMakeFiles/fw_x.dir/System/x.cpp.obj -> System/x"""
    p = norm(obj).replace(os.sep, "/")
    m = re.search(r"/([^/]+)\.dir/(.*)$", p)
    if m:
        # Our start-up and C library functions are the target's, not firmware.
        p = ("target/" + os.path.basename(m.group(2))) if m.group(1) == "target_runtime" else m.group(2)
    else:
        p = os.path.basename(p)
    # Our kernel and library keep their place in the platform tree.
    if "/platform/" in "/" + p:
        p = "platform/" + ("/" + p).split("/platform/", 1)[1]
    # Modules listed by absolute path keep only their place in the firmware tree.
    p = p.split("/firmware/", 1)[-1]
    p = re.sub(r"\.(o|obj)$", "", p)
    return re.sub(r"\.(cpp|cc|c|S|s)$", "", p)


# ---------------------------------------------------------------- sizes

def section_table(size_tool, elf):
    out = run([size_tool, "-A", "-x", elf])
    sections = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith("."):
            sections[parts[0]] = (int(parts[1], 16), int(parts[2], 16) & 0xFFFFFFFF)
    return sections


def map_contributions(map_path, build_dir):
    """(output section, object path, bytes) for every input section placed.
    Object paths in the map are relative to the directory the linker ran in."""
    with open(map_path, encoding="utf-8") as f:
        lines = f.read().split("Linker script and memory map", 1)[-1].splitlines()
    out, current, pending_name = [], None, None
    entry = re.compile(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$")
    for line in lines:
        if re.match(r"^\S", line):
            current = line.split()[0]
            pending_name = None
            continue
        if current is None:
            continue
        m = re.match(r"^ (\.\S+|COMMON)\s*(.*)$", line)
        rest = None
        if m:
            if not m.group(2):
                pending_name = m.group(1)
                continue
            rest = "   " + m.group(2)
        elif pending_name:
            rest = line
        if rest is None:
            continue
        pending_name = None
        e = entry.match(rest)
        if e and int(e.group(2), 16):
            obj = e.group(3).strip()
            if not os.path.isabs(obj):
                obj = os.path.join(build_dir, obj)
            out.append((current, norm(obj), int(e.group(2), 16)))
    return out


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


def pct(part, whole):
    return f"{100.0 * part / whole:.1f} %"


def elf_symbols(nm_tool, elf):
    """name -> (address, size) of defined symbols."""
    symbols = {}
    for line in run([nm_tool, "-S", elf]).splitlines():
        parts = line.split()
        if len(parts) == 4:
            symbols[parts[3]] = (int(parts[0], 16) & 0xFFFFFFFF, int(parts[1], 16))
        elif len(parts) == 3 and parts[1] != "U":   # linker-script symbols carry no size
            symbols[parts[2]] = (int(parts[0], 16) & 0xFFFFFFFF, 0)
    return symbols


def heap_bytes(inp):
    for name, (_, size) in elf_symbols(inp["nm"], inp["elf"]).items():
        if re.match(r"^_ZL11_Heap_start$|^_Heap_start$", name):
            return size
    return 0


def read_image_word(elf, address):
    """A 32-bit word of the image at a virtual address, from the ELF file."""
    with open(elf, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise InputError(f"{elf}: not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    for i in range(shnum):
        _, stype, _, addr, offset, size = struct.unpack_from("<IIIIII", data, shoff + i * shentsize)
        if stype == 1 and addr <= address < addr + size:  # PROGBITS
            return struct.unpack_from("<I", data, offset + address - addr)[0]
    return None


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


# ---------------------------------------------------------------- call graph

NODE = re.compile(r'^node: \{ title: "([^"]*)" label: "((?:[^"\\]|\\.)*)"( shape : ellipse)? \}')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"(?: label: "([^"]*)")? \}')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)$")


class Graph:
    def __init__(self):
        self.frames = {}     # title -> (bytes, qualifier, source)
        self.calls = {}      # title -> [(target title, call site)]

    def load(self, path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = NODE.match(line)
                if m:
                    if m.group(3):
                        continue  # declaration only
                    title, label = m.group(1), m.group(2)
                    fm = FRAME.search(label)
                    if not fm:
                        raise InputError(f"{path}: no frame size for {title}")
                    parts = label.split("\\n")
                    source = parts[1] if len(parts) > 2 else ""
                    self.frames[title] = (int(fm.group(1)), fm.group(2), source)
                    self.calls.setdefault(title, [])
                    continue
                m = EDGE.match(line)
                if m:
                    self.calls.setdefault(m.group(1), []).append((m.group(2), m.group(3) or ""))


def plain(title):
    """Local functions carry their file as a prefix: path:mangled."""
    return title.rsplit(":", 1)[-1]


def find_entry(graph, name):
    """Title of the defined function `name` (any parameter list), or None."""
    prefix = re.compile(rf"^(?:.*:)?_Z{len(name)}{re.escape(name)}[A-Za-z]")
    for title in graph.frames:
        if prefix.match(title) or plain(title) == name:
            return title
    return None


class Analysis:
    """Deepest stack of a function, through firmware, kernel and port."""

    def __init__(self, firmware, kernel, pending):
        self.fw = firmware
        self.kernel = kernel                  # kernel calls resolve here
        self.pending = pending                # mangled names whose module is not built yet
        self.memo = {}
        self.unbounded = set()                # what the analysis cannot bound, described
        self.missing = set()

    def frame_of(self, title):
        for graph in (self.fw, self.kernel):
            if title in graph.frames:
                return graph, graph.frames[title]
        return None, None

    def depth(self, title, stack=()):
        """(bytes, path of titles, pending, unbounded) for the deepest path
        from title; pending: a call into a module not built yet; unbounded:
        the path meets recursion, an indirect call or a dynamic frame."""
        if title in self.memo:
            return self.memo[title]
        if title in stack:
            cycle = " -> ".join(demangled(t) for t in stack[stack.index(title):] + (title,))
            self.unbounded.add(f"recursion: {cycle}")
            return 0, [title], False, True
        graph, frame = self.frame_of(title)
        if graph is None:
            if ASSEMBLY_ROUTINE.match(title):
                result = (PORT_ROUTINE, [title], False, False)
            elif title in self.pending:
                self.missing.add(title)
                result = (0, [title], True, False)
            else:
                self.unbounded.add(f"no stack figure for {demangled(title)} (not compiled in this build)")
                result = (0, [title], False, True)
            self.memo[title] = result
            return result
        size, qualifier, source = frame
        pending = False
        unbounded = qualifier == "dynamic"
        if unbounded:
            self.unbounded.add(f"dynamic frame: {demangled(title)} at {source}")
        best, best_path = 0, []
        for target, site in graph.calls.get(title, []):
            if target == INDIRECT:
                if title == KERNEL_INTERRUPT_ENTRY:
                    continue  # the handler table: handlers are analysed one by one
                self.unbounded.add(f"indirect call in {demangled(title)} at {site}")
                unbounded = True
                continue
            d, p, callee_pending, callee_unbounded = self.depth(target, stack + (title,))
            pending |= callee_pending
            unbounded |= callee_unbounded
            if d > best or not best_path:
                best, best_path = d, p
        result = (size + best, [title] + best_path, pending, unbounded)
        self.memo[title] = result
        return result


_DEMANGLED = {}


def demangle_all(cxxfilt, titles):
    names = sorted({plain(t) for t in titles} - set(_DEMANGLED))
    if names:
        for name, text in zip(names, run([cxxfilt], "\n".join(names)).splitlines()):
            _DEMANGLED[name] = text


def demangled(title):
    """The function's name without its parameters, as people write it."""
    text = _DEMANGLED.get(plain(title), plain(title)).replace("(anonymous namespace)::", "")
    return text.split("(", 1)[0] if "(" in text else text


def ci_path(obj):
    return re.sub(r"\.(o|obj)$", ".ci", norm(obj))


def load_graph(objects):
    graph = Graph()
    for obj in objects:
        if re.search(r"\.[sS]\.(o|obj)$", obj):
            continue  # assembly: the start-up runs before any stack is in use
        path = ci_path(obj)
        if not os.path.exists(path):
            raise InputError(f"{path}: no call graph (was the object compiled with -fcallgraph-info=su?)")
        graph.load(path)
    return graph


def isr_stack_bytes(nm_tool, objects):
    for obj in objects:
        for line in run([nm_tool, "-S", obj]).splitlines():
            parts = line.split()
            if len(parts) == 4 and ISR_STACK_SYMBOL.match(parts[3]):
                return int(parts[1], 16)
    raise InputError("the kernel's interrupt stack (kernel_isr_stack) was not found in the kernel object")


def default_stack(pthread_header):
    with open(pthread_header, encoding="utf-8") as f:
        m = re.search(r"#define\s+PTHREAD_DEFAULT_STACK\s+(\d+)", f.read())
    if not m:
        raise InputError(f"{pthread_header}: PTHREAD_DEFAULT_STACK not found")
    return int(m.group(1))


def root_record(inp):
    """(entry symbol, stack bytes) of ConfigTable in the image, or None."""
    symbols = elf_symbols(inp["nm"], inp["elf"])
    if "ConfigTable" not in symbols:
        return None
    address, _ = symbols["ConfigTable"]
    routine = read_image_word(inp["elf"], address)
    stack = read_image_word(inp["elf"], address + 4)
    if routine is None or stack is None:
        raise InputError("ConfigTable is not in the image's initialised data")
    by_address = {a: name for name, (a, size) in symbols.items() if size}
    return by_address.get(routine), stack


def image_constant(inp, name):
    """The 32-bit value of the image's constant `name`, or None."""
    symbols = elf_symbols(inp["nm"], inp["elf"])
    if name not in symbols:
        return None
    return read_image_word(inp["elf"], symbols[name][0])


def format_path(analysis, path):
    parts = []
    for t in path:
        graph, frame = analysis.frame_of(t)
        if frame:
            parts.append(f"{demangled(t)}[{frame[0]}]")
        elif ASSEMBLY_ROUTINE.match(t):
            parts.append(f"{demangled(t)}[{PORT_ROUTINE}, port allowance]")
        else:
            parts.append(f"{demangled(t)}[not built yet]")
    return " > ".join(parts)


def bound_text(worst, pending, unbounded):
    """A depth as printed, "≥" when it is only a lower bound, and why."""
    note = "  unbounded" if unbounded else ("  (calls not built yet)" if pending else "")
    return ("≥" if pending or unbounded else "") + str(worst), note


def stack_report(inp, out, figures=None):
    """Prints the stack part of the report; `figures`, a dict, gets what
    --stack-json writes: "threads" (entry, stack, worst, bounded) and
    "interrupts" (stack, worst, bounded)."""
    if figures is None:
        figures = {}
    figures["threads"] = []
    figures["interrupts"] = None
    firmware = load_graph(inp["firmware_objects"])
    kernel = load_graph(inp["kernel_objects"])
    platform_calls, pending = set(), set()
    with open(inp["platform_calls"], encoding="utf-8") as f:
        for line in f:
            kind, name, _ = line.rstrip("\n").split("\t")
            (pending if kind == "pending" else platform_calls).add(name)
    titles = set(firmware.frames) | set(kernel.frames) | platform_calls | pending
    for g in (firmware, kernel):
        for calls in g.calls.values():
            titles.update(t for t, _ in calls)
    demangle_all(inp["cxxfilt"], titles)
    analysis = Analysis(firmware, kernel, pending)
    problems, not_built = [], 0

    out.append("")
    out.append("Stack, worst case (bytes)")
    out.append(f"  frames from -fstack-usage along the deepest -fcallgraph-info path; every thread stack also holds "
               f"one {CONTEXT_FRAME}-byte context frame;")
    out.append(f"  kernel calls: their depth in our kernel compiled for the chip, each kernel CPU-port routine "
               f"{PORT_ROUTINE} bytes; goal: at most {int(STACK_GOAL * 100)} % of the stack")

    workers = default_stack(inp["pthread_header"])
    record = root_record(inp)
    root, root_source = ROOT_STACK_DOCUMENTED, "thread table; ConfigTable not built yet"
    if record:
        root, root_source = record[1], "image's ConfigTable"
    out.append(f"  {'thread':<18}{'entry':<18}{'stack':>6}{'worst':>7}{'use':>8}{'free':>6}{'to goal':>9}")
    rows = []
    startup_entry = find_entry(firmware, "main")
    threads = THREADS.get(inp.get("image"), tuple(t for image in THREADS.values() for t in image))
    for kind, entry, which in threads:
        size = root if which == "root" else workers
        if which.startswith("symbol:"):
            size = image_constant(inp, which[len("symbol:"):]) or workers
        title = find_entry(firmware, entry)
        if which == "root" and record and record[0] != (title and plain(title)):
            problems.append(f"ConfigTable names {record[0] and demangled(record[0])} as the root thread, not {entry}")
        rows.append((kind, entry, size, title, CONTEXT_FRAME))
    rows.append(("start-up", "main", MIN_STARTUP_STACK, startup_entry, CONTEXT_FRAME))
    details = []
    for kind, entry, size, title, extra in rows:
        if title is None:
            out.append(f"  {kind:<18}{entry:<18}{size:>6}{'':>7}  not built yet")
            not_built += 1
            continue
        d, path, pending, unbounded = analysis.depth(title)
        worst = d + extra
        figure, note = bound_text(worst, pending, unbounded)
        margin = int(size * STACK_GOAL) - worst
        out.append(f"  {kind:<18}{entry:<18}{size:>6}{figure:>7}{pct(worst, size):>8}"
                   f"{size - worst:>6}{margin:>9}{note}")
        details.append(f"  {entry}: {format_path(analysis, path)} + context {extra}")
        if kind != "start-up":
            figures["threads"].append(stack_figure(entry, size, worst, pending or unbounded))
        if worst > size * STACK_GOAL:
            problems.append(f"{entry} needs {worst} of its {size}-byte stack, over {int(STACK_GOAL * 100)} %")
    out.append(f"  (root stack from the {root_source}; the others: the kernel's default stack; start-up: the")
    out.append(f"   reserved minimum, used by main until Nano_Start; free = stack - worst; to goal = "
               f"{int(STACK_GOAL * 100)} % of the stack - worst)")
    out.append("  deepest paths, frame sizes in brackets:")
    out.extend(details)

    idle = find_entry(kernel, KERNEL_IDLE_ENTRY)
    if idle is not None:
        d, _, pending, unbounded = analysis.depth(idle)
        figures["threads"].insert(0, stack_figure(KERNEL_IDLE_ENTRY, idle_stack_bytes(inp), d + CONTEXT_FRAME,
                                                  pending or unbounded))

    isr_stack = isr_stack_bytes(inp["nm"], inp["kernel_objects"])
    entry_frame = kernel.frames.get(KERNEL_INTERRUPT_ENTRY, (None,))[0]
    if entry_frame is None:
        raise InputError("kernel_interrupt_entry not found in the kernel's call graph")
    out.append("")
    out.append(f"Interrupt handlers (kernel interrupt stack {isr_stack} bytes; the kernel's interrupt entry "
               f"{entry_frame} bytes before each handler)")
    out.append(f"  {'vector':<8}{'source':<9}{'handler':<22}{'level':>6}{'worst':>7}")
    by_level, handler_rows, handler_details = {}, [], []
    handlers_unbounded = False
    for vector, source, name, level in HANDLERS:
        title = find_entry(firmware, name)
        if title is None:
            out.append(f"  {vector:<8}{source:<9}{name:<22}{level:>6}  not built yet")
            not_built += 1
            handlers_unbounded = True
            continue
        d, path, pending, unbounded = analysis.depth(title)
        worst = entry_frame + d
        handlers_unbounded |= pending or unbounded
        by_level[level] = max(by_level.get(level, 0), worst)
        handler_rows.append((name, level, worst))
        figure, note = bound_text(worst, pending, unbounded)
        out.append(f"  {vector:<8}{source:<9}{name:<22}{level:>6}{figure:>7}{note}")
        handler_details.append(f"  {name}: kernel_interrupt_entry[{entry_frame}] > {format_path(analysis, path)}")
    if handler_rows:
        # Handlers of one level never nest; a more urgent level nests on top
        # with a context frame of its own.
        nest = sum(by_level.values()) + CONTEXT_FRAME * (len(by_level) - 1)
        out.append(f"  deepest nesting (one handler per level, levels {sorted(by_level)}): {nest} of {isr_stack} "
                   f"({pct(nest, isr_stack)}), margin {int(isr_stack * STACK_GOAL) - nest} to the goal")
        out.extend(handler_details)
        figures["interrupts"] = {"stack": isr_stack, "worst": nest, "bounded": not handlers_unbounded}
        if nest > isr_stack * STACK_GOAL:
            names = ", ".join(n for n, _, _ in handler_rows)
            problems.append(f"interrupt stack: nesting of {names} needs {nest} of {isr_stack}")

    out.append("")
    if analysis.missing:
        out.append("Called but not built yet (their depth counts as 0 until their modules land): " +
                   ", ".join(sorted(demangled(t) for t in analysis.missing)))
    # Every function of the firmware is examined, reachable from an entry or not.
    for title in sorted(firmware.frames):
        analysis.depth(title)
    if analysis.unbounded:
        out.append("What the analysis cannot bound:")
        for text in sorted(analysis.unbounded):
            out.append(f"  {text}")
            problems.append(text)
    else:
        out.append("No indirect call, recursion or dynamic frame outside the kernel's handler table.")
    return problems, not_built


def stack_figure(entry, stack, worst, lower_bound):
    """One row of --stack-json: `bounded` is false when `worst` is only a
    lower bound (a call not built yet, recursion, an indirect call or a
    dynamic frame on the way)."""
    return {"entry": entry, "stack": stack, "worst": worst, "bounded": not lower_bound}


def idle_stack_bytes(inp):
    """The idle thread's stack, from the kernel's source."""
    with open(inp["kernel_source"], encoding="utf-8") as f:
        m = KERNEL_IDLE_STACK.search(f.read())
    if not m:
        raise InputError(f"{inp['kernel_source']}: kIdleStack not found")
    return int(m.group(1))


# What --stack-json writes. "elf_fnv1a64" is the 64-bit FNV-1a hash of the
# ELF file's bytes, in 16 lower-case hex digits: tesmar-sim uses the figures
# only for the very file they were computed from.
STACK_JSON_FORMAT = "tesmar-stack-1"


def elf_digest(path):
    h = 0xCBF29CE484222325
    with open(path, "rb") as f:
        for byte in f.read():
            h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def write_stack_json(inp, figures, path):
    doc = {
        "format": STACK_JSON_FORMAT,
        "image": inp.get("image", ""),
        "elf_fnv1a64": elf_digest(inp["elf"]),
        "goal": STACK_GOAL,
        "context_frame": CONTEXT_FRAME,
        "threads": figures["threads"],
        "interrupts": figures["interrupts"],
    }
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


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
