"""Worst-case stack of every thread and interrupt handler of one chip image,
from the compiler's own output (-fstack-usage, -fcallgraph-info=su): the
deepest call path from each thread entry and each interrupt handler, frames
added up, plus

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

Which threads and handlers an image has comes from its entries file
(target/image_entries.json, named by the report's inputs), checked against
the image's own calls of pthread_create and i_set_interrupt; stack sizes
from the image itself.
"""
import json
import os
import re

from .elf_map import InputError, elf_digest, elf_symbols, norm, pct, read_image_word, run, symbol_word
from .image_calls import call_arguments
from .size_report import MIN_STARTUP_STACK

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

KERNEL_INTERRUPT_ENTRY = "kernel_interrupt_entry"
# The kernel's idle thread: created by Nano_Start with the kernel's own stack,
# whose size the kernel keeps by name.
KERNEL_IDLE_ENTRY = "kernel_idle"
KERNEL_IDLE_STACK_SYMBOL = "kernel_idle_stack_bytes"
ISR_STACK_SYMBOL = re.compile(r"^kernel_isr_stack$")

INDIRECT = "__indirect_call"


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

    entries = image_entries(inp)
    workers = default_stack(inp["pthread_header"])
    record = root_record(inp)
    root, root_source = entries["root_stack_documented"], "thread table; ConfigTable not built yet"
    if record:
        root, root_source = record[1], "image's ConfigTable"
    out.append(f"  {'thread':<18}{'entry':<18}{'stack':>6}{'worst':>7}{'use':>8}{'free':>6}{'to goal':>9}")
    rows = []
    startup_entry = find_entry(firmware, "main")
    for kind, entry, which in entries["threads"]:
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
    for vector, source, name, level in entries["handlers"]:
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

    problems += entries_against_image(inp, entries)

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
    """The idle thread's stack, as the kernel keeps it: from the image, or
    from the kernel's objects when the image does not link our kernel."""
    for path in [inp["elf"]] + inp["kernel_objects"]:
        if not re.search(r"\.[sS]\.(o|obj)$", path):
            value = symbol_word(path, KERNEL_IDLE_STACK_SYMBOL)
            if value is not None:
                return value
    raise InputError(f"{KERNEL_IDLE_STACK_SYMBOL} is neither in the image nor in the kernel's objects")


def entries_against_image(inp, entries):
    """What the image creates or records that its entries file does not say:
    a thread entry passed to pthread_create that is not listed, a handler
    recorded with i_set_interrupt for a vector the file gives another."""
    objdump = inp.get("objdump") or inp["nm"].replace("-nm", "-objdump")
    by_address = {a: n for n, (a, size) in elf_symbols(inp["nm"], inp["elf"]).items() if size}
    demangle_all(inp["cxxfilt"], by_address.values())
    problems = []
    listed_threads = {entry for _, entry, _ in entries["threads"]}
    for call in call_arguments(objdump, inp["elf"], "pthread_create"):
        name = demangled(by_address.get(call["a2"], ""))
        if name and name not in listed_threads:
            problems.append(f"the image creates a thread {name} that the entries file does not list")
    listed_handlers = {vector: handler for vector, _, handler, _ in entries["handlers"]}
    for call in call_arguments(objdump, inp["elf"], "i_set_interrupt"):
        name = demangled(by_address.get(call["a1"], ""))
        vector = call["a0"]
        if name and vector is not None and listed_handlers.get(vector) != name:
            problems.append(f"the image records {name} for vector {vector}; the entries file gives "
                            f"{listed_handlers.get(vector, 'no handler')}")
    return problems


def image_entries(inp):
    """The image's threads as (name, entry, stack) and the interrupt handlers
    as (vector, source, handler, level), from the entries file the inputs
    name; an image the file does not know gets every image's threads."""
    path = inp["entries"]
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        images = doc["images"]
        chosen = [images[inp["image"]]] if inp.get("image") in images else list(images.values())
        threads = [(t["name"], t["entry"], t["stack"]) for image in chosen for t in image["threads"]]
        handlers = [(h["vector"], h["source"], h["handler"], h["level"]) for h in doc["handlers"]]
        return {"threads": threads, "handlers": handlers, "root_stack_documented": doc["root_stack_documented"]}
    except (KeyError, TypeError, ValueError) as e:
        raise InputError(f"{path}: not an entries file ({e})") from e


# What --stack-json writes. "elf_fnv1a64" is the 64-bit FNV-1a hash of the
# ELF file's bytes, in 16 lower-case hex digits: tesmar-sim uses the figures
# only for the very file they were computed from.
STACK_JSON_FORMAT = "tesmar-stack-1"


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
