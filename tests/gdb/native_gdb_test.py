#!/usr/bin/env python3
"""The GDB extension for native runs (tools/gdb/tesmar_kernel.py) in the
host's gdb: two boards of the delivered image in one process (two_boards).
Stopped in a firmware function of the first board before the second has
run, `info kernel-threads` lists the first board's threads with the thread
that called it running, and none of the second's; stopped once both have
run, every thread of each board with a plausible state; one board on its
own; a board that is not there refused.

usage: native_gdb_test.py GDB EXTENSION PROGRAM
"""
import re
import subprocess
import sys

THREADS = ["idle", "Main", "maniobra", "puertoSerie1", "escuchaU2"]
STATE = re.compile(r"^(running|ready|ended|blocked on \S+|sleeping until \d+\.\d{6} s)$")
ROW = re.compile(r"^(\d+)\s+(\S+)\s+(\d+)\s+(.*\S)\s*$")
LIMIT_S = 150


def main():
    gdb, extension, program = sys.argv[1:4]
    commands = ["set pagination off", "set confirm off", "set breakpoint pending on", "source " + extension,
                "break leeReloj", "run", "info kernel-threads", "delete", "break both_boards_ran", "continue",
                "echo ---both ran---\\n", "info kernel-threads", "echo ---one board---\\n", "info kernel-threads 2",
                "info kernel-threads 3", "info kernel-threads x", "kill"]
    args = [gdb, "-q", "-batch", "-nx"]
    for c in commands:
        args += ["-ex", c]
    args += ["--args", program]
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=LIMIT_S)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return fail("gdb did not finish within %d s:\n%s" % (LIMIT_S, out[-3000:]))
    out = done.stdout
    errors = []
    if not re.search(r"Breakpoint 1(\.\d+)?, leeReloj", out):
        errors.append("the breakpoint in the firmware function leeReloj was not hit")
    first, _, rest = out.partition("---both ran---")
    listing, _, rest = rest.partition("---one board---")
    early = list(parse_boards(first).values())
    if len(early) != 2 or [r[1] for r in early[0]] != THREADS or early[1]:
        errors.append("stopped in leeReloj on the first board: expected its threads and none of the second's, got %s"
                      % early)
    elif [r[1] for r in early[0] if r[3] == "running"] != ["maniobra"]:
        # leeReloj runs in the maneuver thread.
        errors.append("stopped in leeReloj, but maniobra is not the one running: %s" % early[0])
    boards = parse_boards(listing)
    if len(boards) != 2:
        errors.append("expected two boards, got %d" % len(boards))
    for name, rows in boards.items():
        names = [r[1] for r in rows]
        if names != THREADS:
            errors.append("%s: threads %s, expected %s" % (name, names, THREADS))
        if [r[0] for r in rows] != list(range(len(rows))):
            errors.append("%s: ids %s" % (name, [r[0] for r in rows]))
        for r in rows:
            if not STATE.match(r[3]):
                errors.append("%s: thread %s has state '%s'" % (name, r[1], r[3]))
        if rows and rows[0][2] != 0:
            errors.append("%s: the idle thread has priority %d" % (name, rows[0][2]))
        running = [r[1] for r in rows if r[3] == "running"]
        if len(running) != 1:
            errors.append("%s: %d threads running: %s" % (name, len(running), running))
    one = parse_boards(rest.split("there are")[0])
    if list(one) != [b for b in boards if b.startswith("board 2 ")] or len(one) != 1:
        errors.append("info kernel-threads 2 listed %s" % list(one))
    if "there are 2 boards: give 1 to 2" not in rest:
        errors.append("board 3 was not refused")
    if "takes a board number, not 'x'" not in rest:
        errors.append("board x was not refused")
    if errors:
        return fail("\n".join(errors) + "\n--- gdb's output ---\n" + out[-4000:])
    print("ok: %d boards, %d threads each" % (len(boards), len(THREADS)))
    return 0


def parse_boards(text):
    boards, name = {}, None
    for line in text.splitlines():
        if line.startswith("board "):
            name = line
            boards[name] = []
        elif name is not None:
            m = ROW.match(line)
            if m:
                boards[name].append((int(m.group(1)), m.group(2), int(m.group(3)), m.group(4)))
    return boards


def fail(message):
    print("FAILED: " + message)
    return 1


if __name__ == "__main__":
    sys.exit(main())
