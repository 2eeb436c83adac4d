"""Fixed scenario runs of tesmar-sim, compared byte for byte with the outputs
recorded in this folder: the event log, both port captures, the logic-analyser
trace and the EEPROM file after the run, for both images on both back ends.
Any change in what a user sees of these runs shows here.

    scenario_outputs_test.py TESMAR_SIM CHIP_IMAGE_DIR [--update]

--update rewrites the recorded outputs (after a change meant to alter them).
CHIP_IMAGE_DIR "" (a build without the instruction-set back end) skips the
chip image's scenarios; the native ones always run."""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (image, extra options). Faults and inputs exercise the I2C devices,
# the watchdog, a power cut and both ports; lengths keep each run short.
SCENARIOS = {
    "delivered": ("delivered", [
        "--for", "12s",
        "--send", "2@1500ms:ab\\r", "--send", "1@2s:xyz",
        "--fault", "scl-stuck@2500ms+20ms", "--fault", "watchdog-starve@3s"]),
    "communicator": ("communicator", [
        "--for", "4s",
        "--send", "2@1s:\\x01\\x02\\x03 frame?\\r",
        "--fault", "power-cut@2s+100ms"]),
}
OUTPUTS = ["events.log", "port1.bin", "port2.bin", "trace.vcd", "eeprom.bin"]


def run(sim, image, extra, workdir):
    args = [sim, "--image", image, "--speed", "max", "-q",
            "--port1", "none", "--port2", "none",
            "--eeprom", os.path.join(workdir, "eeprom.bin"),
            "--log", os.path.join(workdir, "events.log"),
            "--capture1", os.path.join(workdir, "port1.bin"),
            "--capture2", os.path.join(workdir, "port2.bin"),
            "--trace", os.path.join(workdir, "trace.vcd"), *extra]
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300)
    with open(os.path.join(workdir, "exit.txt"), "w") as f:
        f.write(f"{done.returncode}\n")
    return done


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    sim, chip_dir = sys.argv[1], sys.argv[2]
    update = "--update" in sys.argv[3:]
    failed, skipped = [], []
    for backend in ("native", "chip"):
        for name, (image, extra) in SCENARIOS.items():
            if backend == "chip":
                if not chip_dir:
                    skipped.append(f"{backend}/{name} (no instruction-set back end in this build)")
                    continue
                image = os.path.join(chip_dir, image, "tesmar.elf")
                if not os.path.isfile(image):
                    failed.append(f"{backend}-{name}: no chip image {image} (make target builds it)")
                    continue
            case = f"{backend}-{name}"
            expected_dir = os.path.join(HERE, case)
            with tempfile.TemporaryDirectory() as work:
                done = run(sim, image, extra, work)
                if done.returncode != 0:
                    failed.append(f"{case}: tesmar-sim exited {done.returncode}: "
                                  + done.stderr.decode(errors="replace").strip())
                    continue
                files = OUTPUTS + ["exit.txt"]
                if update:
                    os.makedirs(expected_dir, exist_ok=True)
                    for f in files:
                        shutil.copyfile(os.path.join(work, f), os.path.join(expected_dir, f))
                    print(f"recorded {case}")
                    continue
                for f in files:
                    want = os.path.join(expected_dir, f)
                    got = os.path.join(work, f)
                    if not os.path.isfile(want):
                        failed.append(f"{case}/{f}: nothing recorded (run with --update)")
                    elif not filecmp.cmp(want, got, shallow=False):
                        keep = os.path.join(tempfile.gettempdir(), f"golden-{case}-{f}")
                        shutil.copyfile(got, keep)
                        failed.append(f"{case}/{f}: differs from the recorded output (this run's is {keep})")
                    else:
                        print(f"ok      {case}/{f}")
    for s in skipped:
        print(f"skipped {s}")
    for f in failed:
        print(f"FAILED  {f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
