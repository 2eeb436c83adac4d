#!/usr/bin/env python3
"""What the web page costs the board: board speed at --speed max without the
page, with --web and nobody connected, and with the page open in headless
Chromium, plus the rate of updates the page receives. Speed is given against
the wall clock and against tesmar-sim's own CPU time (on a busy machine the
browser competes with the board for the cores). Prints figures; asserts
nothing. With --network N the same for a network of N communicator boards
and the network's page (no concentrator connection: the line is quiet, the
page shows the nodes and their consoles' state).

usage: /usr/bin/python3 bench/web_view_bench.py [build/tools/tesmar-sim] [--board-seconds N] [--runs N] [--network N]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(sim, board_seconds, web, browser, workdir, window=8.0, network=0):
    args = [sim, "--speed", "max", "--for", f"{board_seconds if not browser else 10 ** 6}s"]
    if network:
        args += ["--network", str(network), "--out", os.path.join(workdir, "out")]
    else:
        args += ["--port1", "none", "--port2", "none", "--eeprom", os.path.join(workdir, "eeprom.bin")]
    if web:
        args += ["--web", "127.0.0.1:0"]
    err_path = os.path.join(workdir, "err.txt")
    with open(err_path, "w+b") as err:
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        driver = None
        updates = None
        try:
            if browser:
                deadline = time.monotonic() + 30
                url = None
                while time.monotonic() < deadline and proc.poll() is None and not url:
                    err.seek(0)
                    m = re.search(rb"web view: (\S+token=[0-9a-f]+)", err.read())
                    url = m and m.group(1).decode()
                    time.sleep(0.02)
                from selenium import webdriver
                from selenium.webdriver.chrome.service import Service
                options = webdriver.ChromeOptions()
                options.binary_location = shutil.which("chromium")
                for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1680,1500"]:
                    options.add_argument(a)
                driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
                driver.get(url)
                # Measure while the page is open: board time and updates the
                # page received over a stretch of wall time.
                page = "tesmarNetwork" if network else "tesmarPage"
                state = lambda: driver.execute_script(f"return [window.{page}.t, window.{page}.updates]")
                time.sleep(1.0)
                t0, u0, w0, c0 = *state(), time.monotonic(), cpu_seconds(proc.pid)
                time.sleep(window)
                t1, u1, w1, c1 = *state(), time.monotonic(), cpu_seconds(proc.pid)
                proc.terminate()
                proc.wait(timeout=30)
                return (t1 - t0) / (w1 - w0), w1 - w0, (u1 - u0), None, (t1 - t0) / (c1 - c0)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            cpu = usage.ru_utime + usage.ru_stime
        finally:
            if driver:
                driver.quit()
            if proc.poll() is None:
                proc.kill()
        err.seek(0)
        text = err.read().decode(errors="replace")
    m = re.search(r"wall time ([\d.]+) (m?s), (\d+) x real time", text)
    if not m:
        sys.exit("no summary from tesmar-sim:\n" + text)
    wall = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
    web_line = re.search(r"web: (\d+) updates built \(([\d.]+) a second\), (\d+) sent", text)
    return (board_seconds / wall, wall, updates, web_line and (int(web_line.group(1)), float(web_line.group(2)), int(web_line.group(3))),
            board_seconds / cpu)


def cpu_seconds(pid):
    """User and system CPU time of a running process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("sim", nargs="?", default="build/tools/tesmar-sim")
    p.add_argument("--board-seconds", type=int, default=300)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--network", type=int, default=0, help="a network of this many boards instead of one board")
    a = p.parse_args()
    if a.network:
        print(f"a network of {a.network} communicator boards, {a.board_seconds} s of board time", flush=True)
    with tempfile.TemporaryDirectory() as workdir:
        for label, web, browser in [("without --web", False, False), ("--web, no page", True, False),
                                    ("--web, page open in Chromium", True, True)]:
            results = [run(a.sim, a.board_seconds, web, browser, workdir, network=a.network) for _ in range(a.runs)]
            speeds = [r[0] for r in results]
            per_cpu = [r[4] for r in results]
            line = (f"{label:30s} {statistics.median(speeds):5.0f} x real time (runs: {', '.join(f'{s:.0f}' for s in speeds)}), "
                    f"{statistics.median(per_cpu):5.0f} board s per CPU s of tesmar-sim")
            last = results[-1]
            if last[3]:
                built, rate, sent = last[3]
                line += f"; {built} updates built, {rate:.1f}/s, {sent} sent"
            if last[2] is not None:
                line += f"; page received {last[2]} updates in {last[1]:.1f} s ({last[2] / last[1]:.1f}/s)"
            print(line, flush=True)


if __name__ == "__main__":
    main()
