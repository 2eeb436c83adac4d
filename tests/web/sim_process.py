"""What the page's tests share: their checks, and starting and stopping
tesmar-sim with its web view (the address it prints on stderr)."""
import os
import re
import subprocess
import sys
import time

failures = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(predicate, seconds, step=0.1):
    """Polls until predicate() is true; False when the time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return False


def start_sim(sim, workdir, *extra, web="127.0.0.1:0"):
    """tesmar-sim serving its page on `web`, port 2 unattached unless the
    modem is asked for; returns (process, its stderr file, page URL, port,
    token), or ends the test when no address appears within 30 s."""
    port2 = [] if "--modem" in extra else ["--port2", "none"]
    return launch([sim, "--web", web, "--port1", "none", *port2,
                   "--eeprom", os.path.join(workdir, "eeprom.bin"),
                   "--log", os.path.join(workdir, "events.log"), "--for", "10min", *extra], workdir)


def start_network(sim, workdir, network, *extra, web="127.0.0.1:0"):
    """tesmar-sim running a network (--network NETWORK) with its page on
    `web`; returns what start_sim returns."""
    return launch([sim, "--network", str(network), "--web", web, "--out", os.path.join(workdir, "out"),
                   "--for", "10min", *extra], workdir)


def launch(argv, workdir):
    """Starts tesmar-sim and waits (at most 30 s) for the page's address on its stderr."""
    err = open(os.path.join(workdir, "sim.err"), "w+b")
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)

    def address():
        err.seek(0)
        m = re.search(rb"web view: (http://(?:127\.0\.0\.1|\[::1\]):(\d+)/\?token=([0-9a-f]{32}))", err.read())
        return m and (m.group(1).decode(), int(m.group(2)), m.group(3).decode())

    found = wait_for(lambda: address() or proc.poll() is not None, 30)
    if not found or proc.poll() is not None:
        err.seek(0)
        sys.exit("tesmar-sim did not print its web address:\n" + err.read().decode(errors="replace"))
    return (proc, err, *address())


def stop(proc):
    """Asks tesmar-sim to end (SIGTERM, so it writes its summary); kills it after 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
