"""What the image's own code passes to a function: the arguments of each
call, where the straight-line code before it (and its delay slot) loads them
from constants. The stack report checks its entries file with it: the
handlers the image records with i_set_interrupt and the threads it creates
with pthread_create."""
import re

from .elf_map import run

ARGUMENTS = ("a0", "a1", "a2", "a3")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*$")
# Anything that leaves the straight line: its delay slot still belongs to
# the code before it, and a called function may change the argument registers.
FLOW = re.compile(r"^(j|jal|jalr|jr|b\w*)(\.hb)?$")
STORES = ("sb", "sh", "sw", "swl", "swr")


def disassemble(objdump, elf):
    """Instructions as (op, operands) in address order, with None between functions."""
    out = []
    for line in run([objdump, "-d", "--no-show-raw-insn", elf]).splitlines():
        if line.endswith(">:"):
            out.append(None)
            continue
        m = INSTRUCTION.match(line)
        if m:
            out.append((m.group(2), m.group(3)))
    return out


def evaluate(instructions):
    """The argument registers after running `instructions` from unknown values."""
    regs = {}
    for op, operands in instructions:
        a = operands.split(",")
        if op in STORES or not a[0]:
            continue
        value = None
        if op == "lui":
            value = int(a[1], 0) << 16
        elif op == "li":
            value = int(a[1], 0)
        elif op == "move":
            value = 0 if a[1] == "zero" else regs.get(a[1])
        elif op in ("addiu", "ori") and regs.get(a[1]) is not None:
            value = regs[a[1]] + int(a[2], 0) if op == "addiu" else regs[a[1]] | int(a[2], 0)
        regs[a[0]] = None if value is None else value & 0xFFFFFFFF
    return {r: regs.get(r) for r in ARGUMENTS}


def call_arguments(objdump, elf, callee):
    """For every `jal callee` of the image, a0..a3 as constants (None where
    the code computes them otherwise)."""
    code = disassemble(objdump, elf)
    calls = []
    for i, item in enumerate(code):
        if item is None or item[0] != "jal" or not item[1].endswith(f"<{callee}>"):
            continue
        start = i
        while start > 0 and code[start - 1] is not None and not FLOW.match(code[start - 1][0]):
            start -= 1
        if start > 0 and code[start - 1] is not None:
            start += 1  # the delay slot of the jump or call before: a call there may change what it loads
        delay = [code[i + 1]] if i + 1 < len(code) and code[i + 1] is not None else []
        calls.append(evaluate(code[start:i] + delay))
    return calls
