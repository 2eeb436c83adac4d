"""ELF, symbol table and linker map helpers shared by the size and stack reports."""
import os
import re
import struct
import subprocess


class InputError(Exception):
    """The report's inputs are missing or unusable (exit status 2)."""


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


def _elf_sections(path):
    """The bytes of a 32-bit little-endian ELF file and its section headers
    (name, type, flags, address, offset, size, link, info)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise InputError(f"{path}: not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    return data, [struct.unpack_from("<IIIIIIII", data, shoff + i * shentsize)[:8] for i in range(shnum)]


def read_image_word(elf, address):
    """A 32-bit word of the image at a virtual address, from the ELF file."""
    data, sections = _elf_sections(elf)
    for _, stype, _, addr, offset, size, _, _ in sections:
        if stype == 1 and addr <= address < addr + size:  # PROGBITS
            return struct.unpack_from("<I", data, offset + address - addr)[0]
    return None


def symbol_word(path, name):
    """The 32-bit word a defined symbol `name` labels in the ELF file at
    `path` (a linked image or a relocatable object), or None."""
    data, sections = _elf_sections(path)
    shnum = len(sections)
    relocatable = struct.unpack_from("<H", data, 0x10)[0] == 1
    for _, stype, _, _, offset, size, link, _ in sections:
        if stype != 2:  # SYMTAB
            continue
        strtab = sections[link][4]
        for at in range(offset, offset + size, 16):
            st_name, value, _, _, _, shndx = struct.unpack_from("<IIIBBH", data, at)
            end = data.index(b"\0", strtab + st_name)
            if data[strtab + st_name:end].decode() != name or shndx == 0 or shndx >= shnum:
                continue
            if relocatable:
                section = sections[shndx]
                if section[1] != 1:  # PROGBITS: has contents
                    return None
                return struct.unpack_from("<I", data, section[4] + value)[0]
            return read_image_word(path, value)
    return None


# The 64-bit FNV-1a hash of a file's bytes, in 16 lower-case hex digits.
def elf_digest(path):
    h = 0xCBF29CE484222325
    with open(path, "rb") as f:
        for byte in f.read():
            h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"
