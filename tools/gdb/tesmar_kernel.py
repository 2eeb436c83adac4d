# GDB's view of our kernel in a native run of the virtual board (tesmar-sim
# or a test with the firmware as a host image, docs/debugging.md).
#
#   (gdb) source tools/gdb/tesmar_kernel.py
#   (gdb) info kernel-threads [BOARD]
#
# lists every kernel thread of every board's image copy (or of board BOARD,
# counted from 1 in the order GDB lists the copies), as the chip image's GDB
# server does:
#
#   Id  Name  Priority  State
#
# State is "running", "ready", "blocked on NAME" (the mutex or semaphore the
# thread waits on, by its variable's name; its address when it is no
# variable), "sleeping until 1.234000 s" (board time) or "ended". The thread
# records are read from kernel_threads and kernel_thread_count with the
# layout of platform/kernel/thread_record.h, read from that header.
import os
import re
import struct

import gdb

_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "kernel",
                       "thread_record.h")
# The kernel's own statics (platform/kernel/kernel.cpp).
_CURRENT = "(anonymous namespace)::current"
_TICKS = "(anonymous namespace)::ticks"
_TICK_NS = "(anonymous namespace)::tick_ns"
# The types whose variables a thread can wait on, each with a wait queue
# `waiters` (platform/include/sys/types.h; the host build prefixes their
# names, platform/host/include/platform_names.h).
_WAIT_OBJECT_TYPES = ("pthread_mutex_t$", "sem_t$")


def _record_layout():
    """THREAD_RECORD_*, THREAD_STATE_*, KERNEL_* from the kernel's header."""
    layout = {}
    with open(_HEADER) as header:
        for line in header:
            m = re.match(r"#define\s+((?:THREAD_RECORD|THREAD_STATE|KERNEL)_\w+)\s+(\w+)", line)
            if m:
                layout[m.group(1)] = int(m.group(2), 0)
    return layout


_LAYOUT = _record_layout()


def _symbol(objfile, name):
    return objfile.lookup_global_symbol(name) or objfile.lookup_static_symbol(name)


def _anchor(objfile):
    return int(objfile.lookup_static_symbol(_CURRENT).value().address)


def _owner(address):
    """The image copy whose memory holds `address` (None: none of them)."""
    text = gdb.execute("info symbol %d" % address, to_string=True).strip()
    m = re.search(r" of (\S+)$", text)
    if not m:
        return None
    for objfile in gdb.objfiles():
        if objfile.filename == m.group(1) and objfile.lookup_static_symbol(_CURRENT) is not None:
            return objfile
    return None


class _Board:
    """One board's copy of the image: an objfile with the kernel's records."""

    def __init__(self, objfile):
        self.objfile = objfile
        self.inferior = gdb.selected_inferior()
        self.pointer = gdb.lookup_type("void").pointer().sizeof

    def word(self, address, size=4, signed=False):
        code = {4: "i", 8: "q"}[size]
        data = bytes(self.inferior.read_memory(address, size))
        return struct.unpack("<" + (code if signed else code.upper()), data)[0]

    def slot(self, record, offset):
        """A pointer in its 8-byte slot of a thread record."""
        return self.word(record + offset, self.pointer)

    def value(self, name):
        """This copy's variable. gdb resolves a global variable as the dynamic
        loader would without -Bsymbolic, to the first copy that defines it;
        the copies are one file, so this copy's lies as far from its own
        `current` (a static, which gdb takes from each copy) as the first
        copy's lies from that copy's."""
        sym = _symbol(self.objfile, name)
        if sym is None:
            return None
        value = sym.value()
        if value.address is None:
            return value
        address = int(value.address)
        owner = _owner(address)
        if owner is not None and owner != self.objfile:
            address += _anchor(self.objfile) - _anchor(owner)
        return gdb.Value(address).cast(value.type.pointer()).dereference()

    def records(self):
        count = int(self.value("kernel_thread_count"))
        table = self.value("kernel_threads")
        count = max(0, min(count, _LAYOUT["KERNEL_MAX_THREADS"]))
        return [int(table[i]) for i in range(count)]

    def function_name(self, address):
        block = gdb.current_progspace().block_for_pc(address)
        while block is not None and block.function is None:
            block = block.superblock
        if block is not None:
            return block.function.print_name.split("(")[0]
        text = gdb.execute("info symbol 0x%x" % address, to_string=True)
        return text.split(" in section")[0].split(" + ")[0].strip() or "0x%x" % address

    def wait_objects(self):
        """The mutexes and semaphores that are variables: (name, address of their waiters' head)."""
        text = "".join(gdb.execute("info variables -q -t %s" % t, to_string=True) for t in _WAIT_OBJECT_TYPES)
        found = []
        for line in text.splitlines():
            m = re.match(r"^(?:\d+:)?\s+(?:static\s+)?\w+\s+([\w:]+);$", line)
            if not m:
                continue
            value = self.value(m.group(1))
            if value is None:
                continue
            found.append((m.group(1), int(value.address), int(value["waiters"]["head"])))
        return found

    def board_seconds(self):
        """Board time now, from the simulator's CPU this copy calls (None when unknown)."""
        host = self.value("tesmar_host")
        if host is None:
            return None
        try:
            cpu = "((tesmar::sim::NativeCpu *) %d)" % int(host["context"])
            cycles = int(gdb.parse_and_eval(cpu + "->engine_.cycles_"))
            hz = int(gdb.parse_and_eval(cpu + "->engine_.sysclk_hz_"))
            return cycles / hz
        except gdb.error:
            return None

    def rows(self):
        records = self.records()
        current = int(self.value(_CURRENT) or 0)
        state_of = {r: self.word(r + _LAYOUT["THREAD_RECORD_STATE"], signed=True) for r in records}
        blocked = [r for r in records if state_of[r] == _LAYOUT["THREAD_STATE_BLOCKED"]]
        objects = self.wait_objects() if blocked else []
        ticks = tick_ns = now = None
        rows = []
        for index, record in enumerate(records):
            entry = self.slot(record, _LAYOUT["THREAD_RECORD_ENTRY"])
            name = "idle" if index == 0 else self.function_name(entry)
            priority = self.word(record + _LAYOUT["THREAD_RECORD_PRIORITY"], signed=True)
            state = state_of[record]
            if state == _LAYOUT["THREAD_STATE_READY"]:
                text = "running" if record == current else "ready"
            elif state == _LAYOUT["THREAD_STATE_BLOCKED"]:
                text = "blocked on " + self.waited_on(record, blocked, objects)
            elif state == _LAYOUT["THREAD_STATE_SLEEPING"]:
                if ticks is None:
                    ticks, tick_ns, now = int(self.value(_TICKS)), int(self.value(_TICK_NS)), self.board_seconds()
                wake = self.word(record + _LAYOUT["THREAD_RECORD_WAKE_TICK"])
                ahead = (wake - ticks) & 0xFFFFFFFF
                ahead = ahead - (1 << 32) if ahead >= 1 << 31 else ahead
                if now is None:
                    text = "sleeping until tick %d" % wake
                else:
                    text = "sleeping until %.6f s" % (now + ahead * tick_ns / 1e9)
            elif state == _LAYOUT["THREAD_STATE_ENDED"]:
                text = "ended"
            else:
                text = "state %d" % state
            rows.append((index, name, priority, text))
        return rows

    def waited_on(self, record, blocked, objects):
        # The first thread of its wait queue: follow the links backwards.
        head = record
        for _ in range(len(blocked)):
            before = [b for b in blocked if b != head and self.slot(b, _LAYOUT["THREAD_RECORD_NEXT"]) == head]
            if not before:
                break
            head = before[0]
        for name, address, first in objects:
            if first == head:
                return name
        # No variable: the object's waiters' head, found in memory.
        return "the object whose wait queue starts at thread record 0x%x" % head


def image_boards():
    """Every image copy loaded in the inferior: the objfiles holding the kernel's records."""
    boards = []
    for objfile in gdb.objfiles():
        if objfile.lookup_global_symbol("kernel_threads") is not None:
            boards.append(_Board(objfile))
    return boards


class InfoKernelThreads(gdb.Command):
    """List the kernel's threads of each board's firmware image: info kernel-threads [BOARD]."""

    def __init__(self):
        super().__init__("info kernel-threads", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        boards = image_boards()
        if not boards:
            raise gdb.GdbError("no firmware image with kernel threads is loaded (run to a firmware function first)")
        chosen = range(1, len(boards) + 1)
        if argument.strip():
            try:
                number = int(argument)
            except ValueError:
                raise gdb.GdbError("info kernel-threads takes a board number, not '%s'" % argument.strip())
            if not 1 <= number <= len(boards):
                raise gdb.GdbError("there are %d boards: give 1 to %d" % (len(boards), len(boards)) if len(boards) > 1
                                   else "there is one board: give 1 or nothing")
            chosen = [number]
        for number in chosen:
            board = boards[number - 1]
            if len(boards) > 1 or argument.strip():
                gdb.write("board %d (%s):\n" % (number, board.objfile.filename))
            gdb.write("%-4s %-20s %-9s %s\n" % ("Id", "Name", "Priority", "State"))
            for index, name, priority, state in board.rows():
                gdb.write("%-4d %-20s %-9d %s\n" % (index, name, priority, state))


InfoKernelThreads()
