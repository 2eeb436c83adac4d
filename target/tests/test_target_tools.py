"""Tests of the chip build's tools, run by CTest in the chip build directory.

The report runs on a fixture image (report_fixture.cpp) whose threads each
show one thing the analysis must find; expected figures are added up from the
compiler's -fstack-usage file, which the report does not read.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ["TESMAR_ROOT"]
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "target"))

import image_hex  # noqa: E402
import platform_calls  # noqa: E402
import sfr_symbols  # noqa: E402
from chip_report import elf_map, image_calls, size_report, stack_report  # noqa: E402

REPORT = os.path.join(ROOT, "tools", "target_report.py")
CHECK = os.path.join(ROOT, "target", "platform_calls.py")
OBJCOPY = os.environ.get("TESMAR_NM", "mipsel-linux-gnu-nm").replace("-nm", "-objcopy")
FIXTURE_SOURCE = os.path.join(ROOT, "target", "tests", "report_fixture.cpp")
KERNEL_HEADERS = [os.path.join(ROOT, "platform", "include", h)
                  for h in ("sys.h", "pthread.h", "semaphore.h", "time.h", "errno.h", "pic32_periph.h")]
CONTEXT = stack_report.CONTEXT_FRAME


def frames_from_su(obj):
    """Function name -> frame bytes, from the object's .su file."""
    frames = {}
    with open(re.sub(r"\.(o|obj)$", ".su", os.path.normpath(obj)), encoding="utf-8") as f:
        for line in f:
            where, size, _ = line.rstrip("\n").split("\t")
            name = re.search(r"(\w+)\(", where.split(":", 3)[3]).group(1)
            frames[name] = int(size)
    return frames


class ReportOnFixtureImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.environ["TESMAR_FIXTURE_INPUTS"], encoding="utf-8") as f:
            inputs = json.load(f)
        inputs["image"] = "delivered"   # the delivered image's thread table
        cls.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(cls.tmp.name, "inputs.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(inputs, f)
        run = subprocess.run([sys.executable, REPORT, path], capture_output=True, text=True)
        cls.status, cls.out, cls.err = run.returncode, run.stdout, run.stderr
        fixture = next(o for o in inputs["firmware_objects"] if "report_fixture" in o)
        cls.su = frames_from_su(fixture)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def row(self, entry):
        m = re.search(rf"^  .{{18}}{entry}\s+(\d+)\s+(≥?)(\d+)", self.out, flags=re.M)
        self.assertIsNotNone(m, f"no row for {entry}:\n{self.out}")
        return int(m.group(1)), m.group(2), int(m.group(3))

    def test_fails_for_the_faults_it_shows(self):
        self.assertEqual(self.status, 1, self.err)
        self.assertIn("FAILED:", self.out)

    def test_root_thread_deepest_path_and_stack_from_config_table(self):
        stack, mark, worst = self.row("Main")
        self.assertEqual(stack, 900)
        self.assertEqual(mark, "")
        su = self.su
        self.assertEqual(worst, su["Main"] + su["block"] + su["fill"] + CONTEXT)
        self.assertIn(f"Main: Main[{su['Main']}] > block[{su['block']}] > fill[{su['fill']}]", self.out)
        self.assertIn("root stack from the image's ConfigTable", self.out)

    def test_thread_over_three_quarters_of_its_stack_fails(self):
        stack, _, worst = self.row("maniobra")
        su = self.su
        self.assertEqual(stack, 512)
        self.assertEqual(worst, su["maniobra"] + su["large"] + su["fill"] + CONTEXT)
        self.assertIn(f"maniobra needs {worst} of its 512-byte stack, over 75 %", self.out)
        self.assertNotIn("Main needs", self.out)

    def test_recursion_indirect_call_and_dynamic_frame_are_named(self):
        with open(FIXTURE_SOURCE, encoding="utf-8") as f:
            hook_line = next(n for n, text in enumerate(f, 1) if "hook();" in text)
        failures = self.out.split("FAILED:", 1)[1]
        self.assertIn("recursion: nested -> nested", failures)
        self.assertRegex(failures, rf"indirect call in escuchaU2 at \S*report_fixture.cpp:{hook_line}:")
        self.assertRegex(failures, r"dynamic frame: T1InterruptBody at \S*report_fixture.cpp:\d+")
        for entry in ("puertoSerie1", "escuchaU2"):
            self.assertEqual(self.row(entry)[1], "≥")
        self.assertRegex(self.out, r"T1InterruptBody\s+1\s+≥\d+\s+unbounded")

    def test_entries_not_built_are_listed_not_errors(self):
        for name in ("timer_int", "interrupcionSerieU1", "interrupcionSerieU2"):
            self.assertRegex(self.out, rf"{name}\s+\d\s+not built yet")
        self.assertNotRegex(self.out.split("FAILED:", 1)[1], r"timer_int|interrupcionSerie")

    def test_start_up_path_goes_through_the_kernel(self):
        stack, _, worst = self.row("main")
        self.assertEqual(stack, size_report.MIN_STARTUP_STACK)
        path = re.search(r"^  main: (.*)$", self.out, flags=re.M).group(1)
        self.assertTrue(path.startswith(f"main[{self.su['main']}] > Nano_Start["), path)
        # The kernel's port is compiled C here, measured like the rest.
        self.assertRegex(path, r"> port_context_create\[\d+\]")
        frames = [int(x) for x in re.findall(r"\[(\d+)", path)]
        self.assertEqual(worst, sum(frames) + CONTEXT)

    def test_configuration_words_and_memory(self):
        self.assertIn("DEVCFG2 = 0xFFF8FFD9 at 0xBFC02FF4", self.out)
        self.assertIn("DEVCFG1 = 0xFF6DDEFB at 0xBFC02FF8", self.out)
        self.assertIn("DEVCFG0 = 0x7FFFFFFF at 0xBFC02FFC", self.out)
        self.assertRegex(self.out, r"heap\s+12000\b")
        self.assertRegex(self.out, r"start-up stack\s*1024\b")
        self.assertRegex(self.out, r"System/malloc\s+\d+\s+0\s+0\s+12000\s")


class StackFiguresForTheSimulator(unittest.TestCase):
    """--stack-json: the figures the report prints, for tesmar-sim."""

    @classmethod
    def setUpClass(cls):
        with open(os.environ["TESMAR_FIXTURE_INPUTS"], encoding="utf-8") as f:
            cls.inputs = json.load(f)
        cls.inputs["image"] = "delivered"
        cls.tmp = tempfile.TemporaryDirectory()
        cls.inputs_path = os.path.join(cls.tmp.name, "inputs.json")
        with open(cls.inputs_path, "w", encoding="utf-8") as f:
            json.dump(cls.inputs, f)
        cls.out_path = os.path.join(cls.tmp.name, "tesmar.stack.json")
        cls.written = subprocess.run([sys.executable, REPORT, "--stack-json", cls.out_path, cls.inputs_path],
                                 capture_output=True, text=True)
        with open(cls.out_path, encoding="utf-8") as f:
            cls.doc = json.load(f)
        report = subprocess.run([sys.executable, REPORT, cls.inputs_path], capture_output=True, text=True)
        cls.printed = report.stdout

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def thread(self, entry):
        rows = [t for t in self.doc["threads"] if t["entry"] == entry]
        self.assertEqual(len(rows), 1, self.doc)
        return rows[0]

    def test_written_quietly_even_for_an_image_that_fails_its_goals(self):
        self.assertEqual(self.written.returncode, 0, self.written.stderr)
        self.assertEqual(self.written.stdout, "")
        self.assertIn("FAILED:", self.printed)
        self.assertEqual(self.doc["format"], "tesmar-stack-1")
        self.assertEqual(self.doc["goal"], stack_report.STACK_GOAL)

    def test_each_thread_as_the_report_prints_it(self):
        for entry in ("Main", "maniobra", "puertoSerie1", "escuchaU2"):
            m = re.search(rf"^  .{{18}}{entry}\s+(\d+)\s+(≥?)(\d+)", self.printed, flags=re.M)
            row = self.thread(entry)
            self.assertEqual((row["stack"], row["worst"], row["bounded"]),
                             (int(m.group(1)), int(m.group(3)), m.group(2) == ""), entry)
        self.assertEqual(self.thread("Main")["worst"], self.su("Main") + self.su("block") + self.su("fill") + CONTEXT)
        self.assertFalse(self.thread("puertoSerie1")["bounded"])
        self.assertNotIn("main", [t["entry"] for t in self.doc["threads"]])   # start-up: not a kernel thread

    def su(self, name):
        fixture = next(o for o in self.inputs["firmware_objects"] if "report_fixture" in o)
        return frames_from_su(fixture)[name]

    def test_idle_thread_from_the_kernel_and_the_interrupt_stack(self):
        idle = self.doc["threads"][0]
        self.assertEqual(idle["entry"], "kernel_idle")
        self.assertEqual(idle["stack"], 512)
        self.assertGreaterEqual(idle["worst"], CONTEXT)
        # One handler is unbounded (a dynamic frame), others are not built:
        # the interrupt stack's figure is only a lower bound.
        isr = self.doc["interrupts"]
        self.assertEqual(isr["stack"], 1024)
        self.assertFalse(isr["bounded"])
        m = re.search(r"deepest nesting .*?: (\d+) of 1024", self.printed)
        self.assertEqual(isr["worst"], int(m.group(1)))

    def test_idle_stack_is_the_kernels_own_in_image_and_object_alike(self):
        kernel = next(o for o in self.inputs["kernel_objects"] if o.endswith("kernel.cpp.obj"))
        self.assertEqual(elf_map.symbol_word(self.inputs["elf"], "kernel_idle_stack_bytes"), 512)
        self.assertEqual(elf_map.symbol_word(kernel, "kernel_idle_stack_bytes"), 512)
        self.assertIsNone(elf_map.symbol_word(kernel, "no_such_symbol"))

    def report_with_entries(self, entries, *options):
        """Runs the report on the fixture with another entries file."""
        path = os.path.join(self.tmp.name, "entries.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(entries if isinstance(entries, str) else json.dumps(entries))
        inputs = os.path.join(self.tmp.name, "inputs_entries.json")
        with open(inputs, "w", encoding="utf-8") as f:
            json.dump(dict(self.inputs, entries=path), f)
        return subprocess.run([sys.executable, REPORT, *options, inputs], capture_output=True, text=True)

    def test_threads_and_handlers_come_from_the_entries_file(self):
        entries = {"images": {"delivered": {"threads": [{"name": "worker", "entry": "maniobra", "stack": "default"}]}},
                   "root_stack_documented": 900,
                   "handlers": [{"vector": 4, "source": "Timer 1", "handler": "T1InterruptBody", "level": 5}]}
        out = os.path.join(self.tmp.name, "entries.stack.json")
        written = self.report_with_entries(entries, "--stack-json", out)
        self.assertEqual(written.returncode, 0, written.stderr)
        with open(out, encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual([t["entry"] for t in doc["threads"]], ["kernel_idle", "maniobra"])
        printed = self.report_with_entries(entries).stdout
        self.assertRegex(printed, re.compile(r"^  worker\s+maniobra\s+512\b", re.M))
        self.assertRegex(printed, r"T1InterruptBody\s+5\s+≥\d+", printed)
        self.assertIn("levels [5]", printed)
        self.assertNotIn("Main", printed.split("Interrupt handlers", 1)[0])

    def test_entries_file_that_disagrees_with_the_images_calls_fails(self):
        # The fixture records T1InterruptBody for vector 4 (i_set_interrupt).
        cases = (
            ([{"vector": 4, "source": "Timer 1", "handler": "timer_int", "level": 1}],
             "the image records T1InterruptBody for vector 4; the entries file gives timer_int"),
            ([{"vector": 8, "source": "Timer 2", "handler": "T1InterruptBody", "level": 1}],
             "the image records T1InterruptBody for vector 4; the entries file gives no handler"),
        )
        for handlers, problem in cases:
            entries = {"images": {"delivered": {"threads": [{"name": "root", "entry": "Main", "stack": "root"}]}},
                       "root_stack_documented": 900, "handlers": handlers}
            run = self.report_with_entries(entries)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn(problem, run.stdout.split("FAILED:", 1)[1])
        self.assertNotIn("the image records", self.printed)

    def test_arguments_of_the_images_calls(self):
        objdump = os.environ["TESMAR_NM"].replace("-nm", "-objdump")
        calls = image_calls.call_arguments(objdump, self.inputs["elf"], "i_set_interrupt")
        handler = elf_map.elf_symbols(os.environ["TESMAR_NM"], self.inputs["elf"])["_Z15T1InterruptBodyPj"][0]
        self.assertEqual(calls, [{"a0": 4, "a1": handler, "a2": 0, "a3": None}])
        code = [("lui", "a1,0x9d00"), ("jal", "9d000010 <f>"), ("li", "a0,3"), ("addiu", "a1,a1,16"),
                ("move", "a2,zero"), ("lw", "a3,4(sp)"), ("sw", "a0,0(sp)")]
        self.assertEqual(image_calls.evaluate(code[2:] + [("ori", "a0,a0,0x10")]),
                         {"a0": 0x13, "a1": None, "a2": 0, "a3": None})

    def test_malformed_entries_file_is_refused(self):
        for text in ("{}", "not json", '{"images": {}, "handlers": [{"vector": 4}], "root_stack_documented": 1}'):
            run = self.report_with_entries(text)
            self.assertEqual(run.returncode, 2, text)
            self.assertIn("entries.json", run.stderr, text)

    def test_digest_names_the_elf_file(self):
        self.assertEqual(self.doc["elf_fnv1a64"], elf_map.elf_digest(self.inputs["elf"]))
        for data, digest in ((b"", "cbf29ce484222325"), (b"a", "af63dc4c8601ec8c"), (b"foobar", "85944171f73967e8")):
            path = os.path.join(self.tmp.name, "bytes")
            with open(path, "wb") as f:
                f.write(data)
            self.assertEqual(elf_map.elf_digest(path), digest)

    def test_unusable_inputs_write_nothing(self):
        bad = dict(self.inputs, entries=os.path.join(self.tmp.name, "missing.json"))
        path = os.path.join(self.tmp.name, "bad_inputs.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(bad, f)
        out = os.path.join(self.tmp.name, "never.json")
        run = subprocess.run([sys.executable, REPORT, "--stack-json", out, path], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("missing.json", run.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(out + ".tmp"))


class StartUp(unittest.TestCase):
    """The reset path of a linked image, read back from its machine code."""

    @classmethod
    def setUpClass(cls):
        with open(os.environ["TESMAR_FIXTURE_INPUTS"], encoding="utf-8") as f:
            cls.elf = json.load(f)["elf"]
        objdump = os.environ["TESMAR_NM"].replace("nm", "objdump")
        cls.code = subprocess.run([objdump, "-d", "-j", ".reset", cls.elf], check=True,
                                  capture_output=True, text=True).stdout
        cls.symbols = elf_map.elf_symbols(os.environ["TESMAR_NM"], cls.elf)

    def loaded(self, register):
        """Values loaded into a register with lui/addiu pairs, in order."""
        values, high = [], None
        for op, args in re.findall(r"^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(\w+)[ \t]*(\S*)", self.code, re.M):
            parts = args.split(",")
            if op == "lui" and parts[0] == register:
                high = int(parts[1], 16) << 16
            elif op == "addiu" and parts[0] == parts[1] == register and high is not None:
                values.append((high + int(parts[2])) & 0xFFFFFFFF)
                high = None
        return values

    def test_stack_at_top_of_ram_and_main_called_from_program_flash(self):
        self.assertEqual(self.loaded("sp"), [0x80008000 - 16])
        self.assertIn("jalr.hb\tt0", self.code)
        self.assertEqual(self.loaded("t0")[-1], self.symbols["main"][0])
        self.assertEqual(self.symbols["_reset"][0], 0xBFC00000)

    def test_data_copied_from_flash_and_zeroed_data_below_the_start_up_stack(self):
        sym = {k: v[0] for k, v in self.symbols.items()}
        self.assertEqual(self.loaded("t0")[0], sym["_data_load"])
        self.assertTrue(0x9D000000 <= sym["_data_load"] < 0x9D080000)
        self.assertEqual(self.loaded("t1"), [sym["_data_start"], sym["_bss_start"]])
        self.assertEqual(self.loaded("t2"), [sym["_data_end"], sym["_bss_end"]])
        self.assertLessEqual(sym["_bss_end"], 0x80008000 - 1024)
        self.assertEqual(read_word(self.elf, sym["ConfigTable"] + 4), 900)


def read_word(elf, address):
    return elf_map.read_image_word(elf, address)


def compile_source(tmp, text):
    """A chip object from C++ text, with the platform headers."""
    source = os.path.join(tmp, "user.cpp")
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    obj = os.path.join(tmp, "user.o")
    subprocess.run(["mipsel-linux-gnu-g++", "-c", "-Os", "-mno-abicalls", "-fno-pic", "-ffreestanding",
                    "-nostdinc", "-I", os.path.join(ROOT, "platform", "include"),
                    "-isystem", subprocess.run(["mipsel-linux-gnu-g++", "-print-file-name=include"],
                                               capture_output=True, text=True).stdout.strip(),
                    source, "-o", obj], check=True)
    return obj


class PlatformCallCheck(unittest.TestCase):
    LINKER_SCRIPTS = (os.path.join(ROOT, "target", "pic32mx340f512h.ld"), os.environ.get("TESMAR_SFR_LD", ""))

    def check(self, objects, firmware_headers=(), linker_scripts=()):
        tmp = tempfile.mkdtemp()
        listing, fragment = os.path.join(tmp, "calls.txt"), os.path.join(tmp, "calls.ld")
        run = subprocess.run(
            [sys.executable, CHECK, "--nm", os.environ["TESMAR_NM"], "--cxxfilt", os.environ["TESMAR_CXXFILT"],
             "--headers", *KERNEL_HEADERS, "--firmware-headers", *firmware_headers,
             "--linker-scripts", *linker_scripts,
             "--list", listing, "--ld", fragment, "--", *objects],
            capture_output=True, text=True)
        rows, ld = [], ""
        if run.returncode == 0:
            with open(listing, encoding="utf-8") as f:
                rows = [line.rstrip("\n").split("\t") for line in f]
            with open(fragment, encoding="utf-8") as f:
                ld = f.read()
        return run, rows, ld

    def test_64_bit_division_is_refused_with_its_user(self):
        obj = os.environ["TESMAR_WIDE_DIVISION"]
        run, _, _ = self.check([obj])
        self.assertEqual(run.returncode, 1)
        self.assertIn("__divdi3", run.stderr)
        self.assertIn("64-bit division", run.stderr)
        self.assertIn(os.path.basename(obj), run.stderr)

    def test_kernel_calls_are_listed_and_bound(self):
        with open(os.environ["TESMAR_FIXTURE_INPUTS"], encoding="utf-8") as f:
            objects = json.load(f)["firmware_objects"]
        fixture = [o for o in objects if "report_fixture" in o]
        run, rows, ld = self.check(fixture, linker_scripts=self.LINKER_SCRIPTS)
        self.assertEqual(run.returncode, 0, run.stderr)
        # Bound under the plain names a kernel built as C exports.
        self.assertIn(["function", "sem_post", "sem_post"], rows)
        self.assertIn("PROVIDE(sem_post = _platform_code_point);", ld)
        self.assertFalse(any(r[1].startswith("_Z") for r in rows), rows)
        # Registers and start-up symbols are the linker scripts' to define.
        self.assertFalse(any(r[1] == "LATB" for r in rows))
        run, _, _ = self.check(fixture)
        self.assertEqual(run.returncode, 1)
        self.assertIn("LATB (LATB): defined by no firmware module", run.stderr)

    def test_declared_firmware_function_without_module_is_pending(self):
        with tempfile.TemporaryDirectory() as tmp:
            header = os.path.join(tmp, "later.h")
            with open(header, "w", encoding="utf-8") as f:
                f.write("/* x */\n#ifndef L\n#define L\nvoid notYetWritten(void);\nint other(int);\n#endif\n")
            source = os.path.join(tmp, "user.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write('#include "later.h"\nvoid user(void) { notYetWritten(); }\n')
            obj = os.path.join(tmp, "user.o")
            subprocess.run(["mipsel-linux-gnu-g++", "-c", "-Os", "-mno-abicalls", "-fno-pic", "-ffreestanding",
                            source, "-o", obj], check=True)
            run, rows, ld = self.check([obj], [header])
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(rows, [["pending", "_Z13notYetWrittenv", "notYetWritten()"]])
            self.assertIn("not built yet", run.stdout)
            run, _, _ = self.check([obj])
            self.assertEqual(run.returncode, 1)
            self.assertIn("declared by no kernel or library header", run.stderr)

    def test_platform_names_under_cxx_linkage_are_refused_without_demangling(self):
        # Each source declares or defines a platform name the way a header
        # without C linkage would; the linker would look for the C++ name.
        cases = (
            ("a kernel call", "struct sem_t;\nint sem_post(sem_t *);\nint f(sem_t *s) { return sem_post(s); }\n",
             "_Z8sem_postP5sem_t", "used by"),
            ("a library call", "void IdleI2C1(void);\nvoid f(void) { IdleI2C1(); }\n",
             "_Z8IdleI2C1v", "used by"),
            ("the allocator the kernel calls", "#include <stddef.h>\nvoid *malloc(size_t n) { return (void *)n; }\n",
             "_Z6mallocj", "called by the platform"),
        )
        for what, text, mangled, where in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                run, _, _ = self.check([compile_source(tmp, text)])
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(f"({mangled}): a C++ name for a platform name", run.stderr)
                self.assertIn("C linkage", run.stderr)
                self.assertIn(where, run.stderr)

    def test_platform_headers_give_c_names(self):
        text = ('#include <sys.h>\n#include <pthread.h>\n#include <semaphore.h>\n#include <time.h>\n'
                '#include <errno.h>\n#include <stdlib.h>\n#include <string.h>\n#include <pic32_periph.h>\n'
                'void *malloc(size_t n) { return pool_alloc(0, n); }\n'
                'void free(void *p) { pool_free(0, p); }\n'
                'int f(sem_t *s) { IdleI2C1(); timespec t{0, 1}; nanosleep(&t, &t); memset(&t, 0, 4);\n'
                '  return sem_post(s) + i_disable() + errno + pthreadStackFill; }\n')
        with tempfile.TemporaryDirectory() as tmp:
            obj = compile_source(tmp, text)
            names = subprocess.run([os.environ["TESMAR_NM"], "-u", obj], capture_output=True, text=True).stdout
            self.assertIn("sem_post", names)
            self.assertFalse(re.search(r"\b_Z", names), names)
            with open(os.environ["TESMAR_FIXTURE_INPUTS"], encoding="utf-8") as f:
                runtime = [o for o in json.load(f)["firmware_objects"] if "runtime.cpp" in o]
            run, rows, _ = self.check([obj, *runtime])   # memset from our C library
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual({r[1] for r in rows},
                             {"pool_alloc", "pool_free", "IdleI2C1", "nanosleep", "sem_post", "i_disable",
                              "errno", "pthreadStackFill"})

    def test_header_parser_reads_functions_and_variables(self):
        functions, data = platform_calls.declared_names(KERNEL_HEADERS)
        self.assertTrue({"pthread_create", "sem_post", "nanosleep", "i_disable", "Nano_Start",
                         "IdleI2C1", "MasterWriteI2C1"} <= functions)
        self.assertEqual(data, {"errno", "pthreadStackFill", "_isrStackFill"})
        self.assertNotIn("ConfigTable", functions | data)     # the firmware's to define
        self.assertNotIn("isr_handler", functions)            # a type, not an operation


class CompleteBinding(unittest.TestCase):
    """The check with our kernel and library linked: both directions, exactly."""

    @classmethod
    def setUpClass(cls):
        with open(os.environ["TESMAR_FIXTURE_INPUTS"], encoding="utf-8") as f:
            inputs = json.load(f)
        cls.firmware = inputs["firmware_objects"]
        cls.platform = inputs["kernel_objects"]

    def check_complete(self, objects, platform):
        tmp = tempfile.mkdtemp()
        listing, fragment = os.path.join(tmp, "calls.txt"), os.path.join(tmp, "calls.ld")
        run = subprocess.run(
            [sys.executable, CHECK, "--nm", os.environ["TESMAR_NM"], "--cxxfilt", os.environ["TESMAR_CXXFILT"],
             "--headers", *KERNEL_HEADERS, "--linker-scripts", *PlatformCallCheck.LINKER_SCRIPTS,
             "--platform-objects", *platform, "--list", listing, "--ld", fragment, "--", *objects],
            capture_output=True, text=True)
        ld = ""
        if run.returncode == 0:
            with open(fragment, encoding="utf-8") as f:
                ld = f.read()
        return run, ld

    def test_linked_platform_leaves_nothing_to_placeholders(self):
        run, ld = self.check_complete(self.firmware, self.platform)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("PROVIDE", ld)

    def test_what_one_side_misses_is_named(self):
        without_allocator = [o for o in self.firmware if "malloc" not in o]
        without_library = [o for o in self.platform if "periph" not in o]
        with tempfile.TemporaryDirectory() as tmp:
            i2c_user = compile_source(
                tmp, '#include <pic32_periph.h>\nextern "C" void user(void) { IdleI2C1(); }\n')
            cases = (
                ("the kernel's allocator", without_allocator, self.platform,
                 "malloc: the platform needs it and no firmware module defines it"),
                ("a library call", self.firmware + [i2c_user], without_library,
                 "IdleI2C1 (IdleI2C1): used by the firmware, defined by neither the kernel nor the library"),
            )
            for what, objects, platform, message in cases:
                with self.subTest(what):
                    run, _ = self.check_complete(objects, platform)
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertIn(message, run.stderr)


class ImageFiles(unittest.TestCase):
    """The linked image: vectors where the core looks, and the programmer's HEX file."""

    @classmethod
    def setUpClass(cls):
        with open(os.environ["TESMAR_FIXTURE_INPUTS"], encoding="utf-8") as f:
            inputs = json.load(f)
        cls.elf, cls.hex = inputs["elf"], inputs["hex"]
        cls.symbols = elf_map.elf_symbols(os.environ["TESMAR_NM"], cls.elf)
        objdump = os.environ["TESMAR_NM"].replace("-nm", "-objdump")
        cls.code = subprocess.run([objdump, "-d", "-j", ".reset", "-j", ".exception_vectors", cls.elf],
                                  check=True, capture_output=True, text=True).stdout

    def reset_path(self):
        """(CP0 register, value written) for each mtc0 of _reset before main, and the
        instructions in order; a value is what lui/ori/addiu last put in the source
        register (0 for zero, None for a read-modify-write)."""
        reset = self.code.split("<_reset>:", 1)[1].split("jalr", 1)[0]
        writes, ops, regs = [], [], {"zero": 0}
        for op, args in re.findall(r"^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(\S+)[ \t]*(\S*)", reset, re.M):
            a = args.split(",")
            ops.append(op)
            if op == "lui":
                regs[a[0]] = int(a[1], 16) << 16
            elif op in ("ori", "addiu") and regs.get(a[1]) is not None:
                regs[a[0]] = (regs[a[1]] | int(a[2], 0)) if op == "ori" else (regs[a[1]] + int(a[2], 0))
            elif op == "li":
                regs[a[0]] = int(a[1], 0)
            elif op in ("mfc0", "ins", "and", "or"):
                regs[a[0]] = None
            elif op == "mtc0":
                writes.append((a[1], regs.get(a[0])))
        return writes, ops

    def test_start_up_writes_every_cp0_register_it_relies_on_whole(self):
        ebase = self.symbols["_ebase"][0]
        writes, ops = self.reset_path()
        # Status first (BEV, ERL, all else 0), EBase while BEV is set, IntCtl with
        # VS != 0 (EIC mode), Cause whole (IV), Config.K0, then Status whole (0).
        self.assertEqual(writes, [("c0_status", 0x00400004), ("c0_ebase", ebase),
                                  ("c0_intctl", self.symbols["_intctl_vs"][0]), ("c0_cause", 0x00800000),
                                  ("c0_config", None), ("c0_status", 0)])
        self.assertEqual(ops[:4], ["lui", "ori", "mtc0", "ehb"])       # before anything else
        vs = (self.symbols["_intctl_vs"][0] >> 5) & 0x1F
        self.assertIn(vs, (1, 2, 4, 8, 16))                             # a spacing the core defines
        self.assertEqual(self.symbols["_intctl_vs"][0] & ~(0x1F << 5), 0)
        self.assertEqual(vs * 32, self.symbols["_vector_spacing"][0])
        # Config.K0 = 2, then a hazard barrier before the final Status write and one
        # after it; main is called with jalr.hb.
        config = ops.index("ins")
        self.assertEqual(ops[config - 1:config + 3], ["li", "ins", "mtc0", "ehb"])
        self.assertRegex(self.code, r"li\tt5,2\n[^\n]*\tins\tt4,t5,0x0,0x3\n")
        self.assertEqual(ops[-4:], ["mtc0", "ehb", "lui", "addiu"])
        self.assertRegex(self.code, r"jalr\.hb\tt0")

    def test_vectors_where_the_core_looks_in_eic_mode(self):
        ebase = self.symbols["_ebase"][0]
        self.assertEqual(ebase & 0xFFF, 0)
        # Single-vector mode: vector 0, at EBase + 0x200 whatever the spacing.
        self.assertEqual(self.symbols["port_interrupt_vector"][0], ebase + 0x200)
        self.assertLessEqual(self.symbols["port_interrupt_vector"][1], self.symbols["_vector_spacing"][0])
        self.assertEqual(self.symbols["port_general_exception"][0], ebase + 0x180)
        self.assertEqual(self.symbols["_bev_exception"][0], 0xBFC00380)
        self.assertRegex(self.code, r"j\s+[0-9a-f]+ <port_interrupt_entry>")
        self.assertRegex(self.code, r"j\s+[0-9a-f]+ <_fault_record>")

    def test_fault_stop_masks_interrupts_before_anything_else(self):
        objdump = os.environ["TESMAR_NM"].replace("-nm", "-objdump")
        start, size = self.symbols["_fault_stop"]
        code = subprocess.run([objdump, "-d", f"--start-address={start}", f"--stop-address={start + 16}",
                               self.elf], check=True, capture_output=True, text=True).stdout
        ops = re.findall(r"^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(\w+)", code, re.M)
        self.assertEqual(ops[:3], ["di", "ehb", "wait"])
        self.assertNotRegex(code, r"\bk[01]\b")

    def test_debugger_symbols_have_their_documented_sizes(self):
        for name, size in (("kernel_threads", 16 * 4), ("kernel_thread_count", 4), ("kernel_isr_stack", 1024),
                           ("kernel_halt_reason", 4), ("_fault_cause", 0), ("_fault_epc", 0)):
            with self.subTest(name):
                self.assertIn(name, self.symbols)
                if size:
                    self.assertEqual(self.symbols[name][1], size)
                self.assertTrue(0x80000000 <= self.symbols[name][0] < 0x80008000)
        self.assertTrue(0x9D000000 <= self.symbols["_fault_stop"][0] < 0x9D080000)

    def test_hex_holds_the_image_at_physical_addresses(self):
        memory = {}
        base = 0
        with open(self.hex, encoding="ascii") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[-1], ":00000001FF")
        for number, line in enumerate(lines, 1):
            kind, offset, data = image_hex.parse(line, number)
            if kind == 4:
                base = int.from_bytes(data, "big") << 16
            elif kind == 0:
                for i, byte in enumerate(data):
                    memory[base + offset + i] = byte
        flash = (image_hex.PROGRAM_FLASH, image_hex.BOOT_FLASH)
        self.assertTrue(all(any(lo <= a < hi for lo, hi in flash) for a in memory))

        def word(physical):
            return int.from_bytes(bytes(memory[physical + i] for i in range(4)), "little")

        self.assertEqual(word(0x1FC02FF4), 0xFFF8FFD9)   # DEVCFG2
        self.assertEqual(word(0x1FC02FF8), 0xFF6DDEFB)   # DEVCFG1
        self.assertEqual(word(0x1FC02FFC), 0x7FFFFFFF)   # DEVCFG0
        self.assertNotIn(0x1FC02FF0, memory)            # DEVCFG3 stays erased
        for name in ("_reset", "port_interrupt_vector", "main"):
            address = self.symbols[name][0]
            self.assertEqual(word(address & 0x1FFFFFFF), elf_map.read_image_word(self.elf, address), name)
        # Initial values of data sit in program flash at their load address.
        config_table = self.symbols["ConfigTable"][0] - self.symbols["_data_start"][0] + self.symbols["_data_load"][0]
        self.assertEqual(word((config_table + 4) & 0x1FFFFFFF), 900)

    def test_hex_writer_refuses_what_no_programmer_can_place(self):
        cases = (
            ("RAM", [image_hex.record(4, 0, [0x80, 0x00]), image_hex.record(0, 0, [1, 2, 3, 4])],
             "outside the chip's flash"),
            ("flash end", [image_hex.record(4, 0, [0x9D, 0x07]), image_hex.record(0, 0xFFFE, [1, 2, 3, 4])],
             "outside the chip's flash"),
            ("checksum", [":0400000001020304F1"], "checksum"),
        )
        for what, lines, message in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(ValueError, message):
                    image_hex.check(image_hex.fold(lines)[1])
        folded, spans = image_hex.fold([image_hex.record(4, 0, [0xBF, 0xC0]), image_hex.record(0, 0x10, [7]),
                                        image_hex.record(5, 0, [0xBF, 0xC0, 0, 0]), ":00000001FF"])
        self.assertEqual(folded, [image_hex.record(4, 0, [0x1F, 0xC0]), image_hex.record(0, 0x10, [7]),
                                  ":00000001FF"])                 # no start address record
        self.assertEqual(spans, [(0x1FC00010, 0x1FC00011)])


# Configuration words: (name, physical address, bits the PIC32MX320/340/360 implements
# (the flash programming guide (DS61145)'s mask values), value every image programs or
# None for the firmware's own, whether the word is in the image). Every other bit is
# reserved: programmed 1, except DEVCFG0 bit 31, which must be programmed 0.
CONFIG_WORDS = (
    ("DEVCFG3", 0x1FC02FF0, 0x0000FFFF, None, False),
    ("DEVCFG2", 0x1FC02FF4, 0x00070077, None, True),
    ("DEVCFG1", 0x1FC02FF8, 0x009FF7A7, None, True),
    ("DEVCFG0", 0x1FC02FFC, 0x110FF00B, 0x7FFFFFFF, True),
)
RESERVED_ZERO = {"DEVCFG0": 0x80000000}
FIRMWARE_WORDS = {"DEVCFG2": 0xFFF8FFD9, "DEVCFG1": 0xFF6DDEFB}   # firmware/System/setup.cpp


class ProgrammerFiles(unittest.TestCase):
    """Every HEX file the build writes, record by record, as a PIC32 programmer reads it."""

    IMAGES = ("delivered", "communicator", "report_fixture")

    @staticmethod
    def records(path):
        with open(path, encoding="ascii") as f:
            return [image_hex.parse(line, n) for n, line in enumerate(f.read().splitlines(), 1)]

    def test_records_and_configuration_words(self):
        build = os.environ["TESMAR_IMAGES"]
        for image in self.IMAGES:
            with self.subTest(image):
                records = self.records(os.path.join(build, image, "tesmar.hex"))
                kinds = [kind for kind, _, _ in records]
                # Data, end of file, extended linear address: the types the flash
                # flash programming guide names; one end record, last.
                self.assertEqual(set(kinds), {0x00, 0x01, 0x04})
                self.assertEqual(kinds.count(0x01), 1)
                self.assertEqual(records[-1], (0x01, 0, b""))
                memory, base = {}, None
                for kind, offset, data in records:
                    if kind == 0x04:
                        self.assertEqual(len(data), 2)
                        base = int.from_bytes(data, "big") << 16
                    elif kind == 0x00:
                        self.assertIsNotNone(base, "data before an address record")
                        self.assertEqual(offset % 4, 0, "a data record not on a word (pic32prog refuses it)")
                        for i, byte in enumerate(data):
                            self.assertNotIn(base + offset + i, memory, "a byte written twice")
                            memory[base + offset + i] = byte
                for name, address, implemented, value, present in CONFIG_WORDS:
                    if not present:
                        self.assertFalse(any(address + i in memory for i in range(4)), name)
                        continue
                    word = int.from_bytes(bytes(memory[address + i] for i in range(4)), "little")
                    zero = RESERVED_ZERO.get(name, 0)
                    self.assertEqual(word & zero, 0, f"{name} = 0x{word:08X}: a reserved bit that must be 0")
                    reserved_one = ~(implemented | zero) & 0xFFFFFFFF
                    self.assertEqual(word & reserved_one, reserved_one,
                                     f"{name} = 0x{word:08X}: a reserved bit that must be 1")
                    if value is not None:
                        self.assertEqual(word, value, name)
                    elif image != "report_fixture":
                        self.assertEqual(word, FIRMWARE_WORDS[name], name)


class RegisterAddresses(unittest.TestCase):
    def test_companions_follow_their_register(self):
        regs = dict(sfr_symbols.parse("/* c */\nSFR4(T1CON, 0xBF800600u)\nSFR(INTSTAT, 0xBF881010u)\n"))
        self.assertEqual(regs, {"T1CON": 0xBF800600, "T1CONCLR": 0xBF800604, "T1CONSET": 0xBF800608,
                                "T1CONINV": 0xBF80060C, "INTSTAT": 0xBF881010})

    def test_bad_lists_are_refused_with_the_line(self):
        cases = (
            ("SFR4(T1CON, 0xBF800600u)\nSFR(T1CON, 0xBF800700u)\n", "listed twice: T1CON"),
            ("SFR4(T1CON, 0xBF800600u)\nSFR(TMR1 0xBF800610u)\n", "line 2"),
            ("SFR(U1TXREG, 0xBF806022u)\n", "not word-aligned"),
        )
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(ValueError, message):
                    sfr_symbols.parse(text)

    def test_chip_list_gives_every_register_the_header_declares(self):
        path = os.path.join(ROOT, "platform", "include", "pic32mx340_sfr_list.h")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        regs = dict(sfr_symbols.parse(text))
        singles, quads = len(re.findall(r"^SFR\(", text, re.M)), len(re.findall(r"^SFR4\(", text, re.M))
        self.assertEqual(len(regs), singles + 4 * quads)
        self.assertEqual(regs["IFS0CLR"], 0xBF881034)
        self.assertEqual(regs["LATBINV"], 0xBF88606C)


class CallGraphFile(unittest.TestCase):
    def test_variadic_and_file_local_functions(self):
        text = (
            'graph: { title: "m.cpp"\n'
            'node: { title: "_Z9volcadoU2PKcz" label: ")\\nm.cpp:6:6\\n40 bytes (static)" }\n'
            'node: { title: "m.cpp:_ZL4stepv" label: "void step()\\nm.cpp:2:13\\n16 bytes (dynamic,bounded)" }\n'
            'node: { title: "_Z3extv" label: "void ext()\\nm.h:1:6" shape : ellipse }\n'
            'edge: { sourcename: "_Z9volcadoU2PKcz" targetname: "m.cpp:_ZL4stepv" label: "m.cpp:7:3" }\n'
            'edge: { sourcename: "m.cpp:_ZL4stepv" targetname: "_Z3extv" label: "m.cpp:3:3" }\n'
            '}\n')
        with tempfile.NamedTemporaryFile("w", suffix=".ci", delete=False) as f:
            f.write(text)
        try:
            graph = stack_report.Graph()
            graph.load(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(graph.frames["_Z9volcadoU2PKcz"], (40, "static", "m.cpp:6:6"))
        self.assertEqual(graph.frames["m.cpp:_ZL4stepv"][:2], (16, "dynamic,bounded"))
        self.assertNotIn("_Z3extv", graph.frames)
        self.assertEqual(stack_report.find_entry(graph, "volcadoU2"), "_Z9volcadoU2PKcz")
        self.assertIsNone(stack_report.find_entry(graph, "volcado"))
        stack_report.demangle_all(os.environ["TESMAR_CXXFILT"], graph.frames)
        self.assertEqual(stack_report.demangled("_Z9volcadoU2PKcz"), "volcadoU2")
        self.assertEqual(stack_report.demangled("m.cpp:_ZL4stepv"), "step")


if __name__ == "__main__":
    unittest.main()
