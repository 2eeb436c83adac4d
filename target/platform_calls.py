#!/usr/bin/env python3
"""Checks what the firmware image and the platform expect of each other.

The platform (our kernel and peripheral library, or another kernel and library
linked in their place) exports its operations under their plain C names, as
the headers declare them with C linkage. The check compares names exactly as
the linker sees them, never demangled: a platform operation that a firmware
object reaches under a C++ name (`_Z8sem_waitP5sem_t` for `sem_wait`) would
never link against a kernel that exports `sem_wait`.

Every symbol the firmware objects use but none defines must be one of:
  - an operation or variable that the kernel and library headers declare,
    under exactly that name;
  - a register or start-up symbol that the linker scripts define;
  - a function that a firmware header declares but whose module is not in the
    build yet (listed as pending, so the image still links while modules land).
Anything else -- a compiler helper for 64-bit division or floating point
(Debian's libgcc for this target is not linked), a static constructor guard, a
name nobody declares, a platform operation under a C++ name -- stops the build
with the objects that use it. Names the platform calls in the firmware
(`malloc`, `free`, `main`, `ConfigTable`) must be defined under exactly those
names when the firmware defines them.

Two bindings:
  - declaration only (no --platform-objects): the symbols left open get
    placeholder addresses in a linker script fragment, so that a measurement
    image links; a build that links another kernel and library binds them;
  - complete (--platform-objects KERNEL_AND_LIBRARY_OBJECTS): every platform
    symbol the firmware uses must be defined by those objects, and everything
    they use must be defined by the firmware or the start-up, exactly; the
    fragment is then empty.

Writes the symbols bound (one a line: kind, name as linked, readable; kind is
function, data or pending) and the linker script fragment.

    platform_calls.py --nm NM --cxxfilt CXXFILT --headers H... \
        --firmware-headers H... --linker-scripts LD... \
        [--platform-objects OBJECT...] --list OUT.txt --ld OUT.ld -- OBJECT...
"""
import argparse
import re
import subprocess
import sys

HELPER_HINTS = (
    (re.compile(r"^__(u?(div|mod)di3|udivmoddi4|divmoddi4)$"),
     "64-bit division: libgcc for this target is not linked; keep the arithmetic in 32 bits"),
    (re.compile(r"^__(add|sub|mul|div|neg|cmp|eq|ne|lt|le|gt|ge|unord)(sf|df)\d$|^__(float|fix|extend|trunc)"),
     "floating point: the chip build has no floating-point support"),
    (re.compile(r"^__(ashl|ashr|lshr|mul)di3$|^__(ctz|clz|popcount|bswap)"),
     "libgcc helper: libgcc for this target is not linked"),
    (re.compile(r"^__cxa_|^__dso_handle$|^_ZdlPv|^_Znw"),
     "C++ run-time support (static constructor/destructor, guard or new/delete) is not part of the firmware"),
)


# Defined by the firmware though no firmware header declares them: the entry
# point that the start-up calls and the root-thread record (declared by the
# kernel header, never the kernel's to supply).
FIRMWARE_OWNED = {"main", "ConfigTable"}
# Names the platform reaches in the firmware by name: the start-up calls main,
# the kernel reads ConfigTable and allocates through malloc and free.
FIRMWARE_SUPPLIED = FIRMWARE_OWNED | {"malloc", "free"}


def strip_source(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
    # A C-linkage block: its declarations count as the file's own.
    text = re.sub(r'extern\s*"C"\s*\{', " ", text)
    text = re.sub(r"^\s*\}\s*$", " ", text, flags=re.M)
    # Drop brace bodies (struct members, extern "C" blocks keep their contents
    # flattened): members are not link-time symbols.
    while True:
        reduced = re.sub(r"\{[^{}]*\}", " ", text)
        if reduced == text:
            return text
        text = reduced


def declared_names(headers):
    """Functions and variables declared by the kernel and library headers."""
    functions, data = set(), set()
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = strip_source(f.read())
        for statement in text.split(";"):
            s = " ".join(statement.split())
            if not s or s.startswith("typedef"):
                continue
            m = re.match(r"^(?:extern\s+\"C\"\s+)?[\w\s\*]*?\b(\w+)\s*\((.*)\)$", s)
            if m and not s.startswith("struct "):
                functions.add(m.group(1))
                continue
            m = re.match(r"^extern\s+[\w\s\*]+?\b(\w+)$", s)
            if m:
                data.add(m.group(1))
    return functions - FIRMWARE_OWNED, data - FIRMWARE_OWNED


def linker_defined(scripts):
    names = set()
    for path in scripts:
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)
        names.update(re.findall(r"^\s*(?:PROVIDE\s*\(\s*)?(\w+)\s*=", text, flags=re.M))
    return names


def symbols(nm, objects):
    """(undefined name -> objects using it, defined names) over all objects."""
    defined, undefined = set(), {}
    for obj in objects:
        out = subprocess.run([nm, obj], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == "U":
                undefined.setdefault(parts[1], []).append(obj)
            elif len(parts) == 3 and parts[1] not in ("U", "w", "v"):
                defined.add(parts[2])
    return {name: objs for name, objs in undefined.items() if name not in defined}, defined


def demangle(cxxfilt, names):
    """Readable forms, for messages only: the check itself compares linked names."""
    if not names:
        return {}
    out = subprocess.run([cxxfilt], input="\n".join(names), check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out))


def base_name(readable):
    return readable.split("(", 1)[0].strip()


CXX_LINKAGE = "a C++ name for a platform name; the platform's is `{0}` (declare it with C linkage, extern \"C\")"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--cxxfilt", required=True)
    ap.add_argument("--headers", nargs="+", required=True)
    ap.add_argument("--firmware-headers", nargs="*", default=[])
    ap.add_argument("--linker-scripts", nargs="*", default=[])
    ap.add_argument("--platform-objects", nargs="*", default=None)
    ap.add_argument("--list", required=True)
    ap.add_argument("--ld", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()

    functions, data = declared_names(args.headers)
    platform_names = functions | data
    firmware_functions, _ = declared_names(args.firmware_headers)
    undefined, defined = symbols(args.nm, args.objects)
    scripted = linker_defined(args.linker_scripts)
    for name in scripted:
        undefined.pop(name, None)
    readable = demangle(args.cxxfilt, sorted(set(undefined) | defined))

    used, errors = [], []
    # Names the platform calls in the firmware, defined by the firmware.
    for name in sorted(defined):
        base = base_name(readable[name])
        if name != base and base in FIRMWARE_SUPPLIED:
            errors.append(f"  {readable[name]} ({name}): {CXX_LINKAGE.format(base)}\n"
                          f"      defined by the firmware, called by the platform")
    for name in sorted(undefined):
        base = base_name(readable[name])
        users = ", ".join(sorted(set(undefined[name])))
        if name in functions:
            used.append(("function", name, readable[name]))
        elif name in data:
            used.append(("data", name, readable[name]))
        elif name != base and base in platform_names:
            errors.append(f"  {readable[name]} ({name}): {CXX_LINKAGE.format(base)}\n      used by {users}")
        elif base in firmware_functions or name in FIRMWARE_OWNED:
            used.append(("pending", name, readable[name]))
        else:
            hint = next((h for pattern, h in HELPER_HINTS if pattern.search(name)),
                        "defined by no firmware module and declared by no kernel or library header")
            errors.append(f"  {readable[name]} ({name}): {hint}\n      used by {users}")

    if args.platform_objects is not None:
        platform_undefined, platform_defined = symbols(args.nm, args.platform_objects)
        for kind, name, text in used:
            if kind == "pending":
                errors.append(f"  {text} ({name}): declared by a firmware header, defined by no module "
                              f"(a complete image leaves nothing unbound)")
            elif name not in platform_defined:
                errors.append(f"  {text} ({name}): used by the firmware, defined by neither the kernel "
                              f"nor the library")
        for name in sorted(platform_undefined):
            if name in defined or name in scripted:
                continue
            users = ", ".join(sorted(set(platform_undefined[name])))
            errors.append(f"  {name}: the platform needs it and no firmware module defines it "
                          f"(as the linker sees it)\n      used by {users}")

    if errors:
        sys.stderr.write("target image: symbols the firmware and the platform do not agree on:\n")
        sys.stderr.write("\n".join(errors) + "\n")
        return 1

    for kind, name, text in used:
        if kind == "pending":
            print(f"target image: {text}: its module is not built yet")
    with open(args.list, "w", encoding="utf-8") as f:
        for kind, name, text in used:
            f.write(f"{kind}\t{name}\t{text}\n")
    with open(args.ld, "w", encoding="utf-8") as f:
        if args.platform_objects is not None:
            f.write("/* Generated: the kernel and library are linked; nothing is left to bind. */\n")
            bound = []
        else:
            f.write("/* Generated: kernel and library symbols the firmware uses, bound to\n"
                    "   placeholders (this image measures the firmware; it does not run). */\n")
            bound = [(kind, name) for kind, name, _ in used]
        for kind, name in bound:
            point = "_platform_data_point" if kind == "data" else "_platform_code_point"
            f.write(f"PROVIDE({name} = {point});\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
