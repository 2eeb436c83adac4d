#!/usr/bin/env python3
"""The board's web page in a real browser (headless Chromium driven by
Selenium), and the server's refusals checked with plain sockets.

usage: web_view_test.py TESMAR_SIM SCREENSHOT.png

Exits 77 (skipped) only when Chromium, its driver or Selenium is missing.
Every wait is bounded in time; the simulator talks on 127.0.0.1 only.
"""
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

from sim_process import check, failures, start_sim, stop, wait_for

def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def websocket_handshake(port, path, origin):
    """The status line of a WebSocket opening handshake, or '' when the server just closes."""
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        deadline = time.monotonic() + 5
        while b"\r\n" not in data and time.monotonic() < deadline:
            try:
                chunk = s.recv(1024)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n", 1)[0].decode(errors="replace")


def refusals(port, token):
    base = f"http://127.0.0.1:{port}"
    for path, expected in [(f"/?token={token}", 200), ("/", 403), ("/?token=" + "0" * 32, 403),
                           (f"/app.js?token={token}", 200), ("/app.js", 403), (f"/xterm.js?token={token}", 200),
                           (f"/nothing?token={token}", 404)]:
        check(http_status(base + path) == expected, f"GET {path.replace(token, 'TOKEN')} answers {expected}")
    own = f"http://127.0.0.1:{port}"
    for path, origin, accepted in [(f"/ws?token={token}", own, True),
                                   (f"/ws?token={token}", "http://evil.example", False),
                                   (f"/ws?token={token}", f"http://localhost.evil.example:{port}", False),
                                   (f"/ws?token={token}", None, False),
                                   ("/ws", own, False),
                                   ("/ws?token=" + token[:-1] + ("0" if token[-1] != "0" else "1"), own, False)]:
        status = websocket_handshake(port, path, origin)
        what = f"WebSocket {path.replace(token, 'TOKEN')} from {origin} is {'accepted' if accepted else 'refused'}"
        check((" 101 " in status + " ") == accepted, what + f" ({status or 'closed'})")


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1680,1500",
                "--disable-dev-shm-usage", "--lang=en"]:
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(10)
    return driver


def known_faults(sim):
    """The fault table's names, as tesmar-sim lists them for an unknown one."""
    err = subprocess.run([sim, "--fault", "no-such-fault"], capture_output=True, text=True, timeout=30).stderr
    m = re.search(r"\(known: ([^)]*)\)", err)
    return m.group(1).split(", ") if m else []


def offered_faults(driver):
    return sorted(e.get_attribute("id")[len("fault-"):] for e in driver.find_elements(By.CSS_SELECTOR, "#faults .fault"))


def page_tests(url, screenshot, faults):
    driver = browser()
    try:
        driver.get(url)
        js = driver.execute_script
        # What the terminal holds: its lines, scrollback included.
        term2 = lambda: js("return window.tesmarPage.screenText(2)")
        console = lambda: js("return window.tesmarPage.portText[2]")
        board_time = lambda: js("return window.tesmarPage.t")

        check(wait_for(lambda: "Número de arranques: 0" in term2(), 20),
              f"the port-2 terminal shows 'Número de arranques: 0' ({term2()[:120]!r})")
        # Without the modem: every fault of the table but the modem's, which the board refuses.
        message = lambda: driver.find_element(By.ID, "message").text
        offered = offered_faults(driver)
        for name in faults:
            if name in offered:
                continue
            js("window.tesmarPage.send(arguments[0])", f"fault {name} on")
            check(wait_for(lambda: f"fault {name} needs the modem" in message(), 5), f"fault {name}, not offered, needs the modem")
        check("power-cut" in offered and "watchdog-starve" in offered and set(offered) <= set(faults),
              f"the page offers the fault table's faults ({offered})")

        seen = set()
        def led_states():
            seen.add(driver.find_element(By.ID, "led-RB3").get_attribute("data-on"))
            return len(seen) == 2
        check(wait_for(led_states, 5, 0.05), f"the heartbeat LED changes state (seen {sorted(seen)})")

        driver.find_element(By.CSS_SELECTOR, "#term2 .xterm-helper-textarea").send_keys("x")
        check(wait_for(lambda: "Se acaba de recibir el caracter: x" in term2(), 10),
              "a key typed into port 2 comes back as 'Se acaba de recibir el caracter: x'")

        check(wait_for(lambda: console().count("Hora:") >= 2, 10), "time lines arrive every second")
        def switch(name):
            driver.find_element(By.CSS_SELECTOR, f"#fault-{name} .switch").click()
        def fault_on(name):
            return js(f"return !!window.tesmarPage.faults['{name}']")
        switch("rtc-absent")
        check(wait_for(lambda: fault_on("rtc-absent"), 5), "the rtc-absent switch turns the fault on")
        t_on = board_time()
        wait_for(lambda: board_time() >= t_on + 1.2, 10)   # a line under way may still finish
        lines = console().count("Hora:")
        wait_for(lambda: board_time() >= t_on + 4.5, 10)
        check(console().count("Hora:") == lines, "no time lines while the clock is absent")

        switch("rtc-absent")
        check(wait_for(lambda: not fault_on("rtc-absent"), 5), "the rtc-absent switch turns the fault off")
        driver.find_element(By.ID, "reset").click()
        check(wait_for(lambda: "Número de arranques: 1" in console(), 10), "the reset button restarts the firmware")
        check(wait_for(lambda: console().split("Número de arranques: 1")[-1].count("Hora:") >= 2, 10),
              "after the reset the time lines come back")

        # Refused commands: a clear error on the page, and nothing changes.
        for command, error in [("step tick", "pause the board first"),
                               ("fault rtc-absent maybe", "say on or off"),
                               ("fault no-such-fault on", "unknown fault 'no-such-fault'"),
                               ("fault rtc-absent off", "already off"),
                               ("fault modem-silent on", "needs the modem"),
                               ("input 3 41", "the port is 1 or 2"),
                               ("input 2 4", "as hex digits"),
                               ("input 2 zz", "is not hex"),
                               ("write-word 1 2", "needs the communicator image"),
                               ("launch rockets", "unknown command 'launch'")]:
            before = (js("return window.tesmarPage.faults['rtc-absent']"), js("return window.tesmarPage.paused"))
            js("window.tesmarPage.send(arguments[0])", command)
            check(wait_for(lambda: error in message(), 5), f"'{command}' is refused: {message()!r}")
            after = (js("return window.tesmarPage.faults['rtc-absent']"), js("return window.tesmarPage.paused"))
            check(before == after, f"'{command}' changes nothing")
        check(wait_for(lambda: console().split("Número de arranques: 1")[-1].count("Hora:") >= 4, 10),
              "the board runs on after the refused commands")

        # Pause, step one second, run again: board time moves by exactly the step.
        driver.find_element(By.ID, "pause").click()
        check(wait_for(lambda: js("return window.tesmarPage.paused"), 5), "pause stops the board")
        check(wait_for(lambda: driver.find_element(By.ID, "pause").text == "Run"
                       and driver.find_element(By.ID, "step-tick").is_enabled()
                       and driver.find_element(By.ID, "run-state").text == "paused", 5),
              "paused, the header offers Run and the steps")
        t0 = board_time()
        time.sleep(0.5)
        check(board_time() == t0, "board time stands still while paused")
        driver.find_element(By.ID, "step-second").click()
        # (a run slice ends at the first hook point at or after its end, so
        # at most the dearest hook later: an interrupt entry, 800 cycles of
        # the native cost model, 10 us at 80 MHz; the page shows microseconds)
        check(wait_for(lambda: -1e-6 < board_time() - (t0 + 1.0) < 11e-6, 5),
              f"step 1 s moves board time by one second ({t0} -> {board_time()})")
        driver.find_element(By.ID, "pause").click()
        check(wait_for(lambda: not js("return window.tesmarPage.paused"), 5), "run resumes the board")
        check(wait_for(lambda: driver.find_element(By.ID, "pause").text == "Pause"
                       and not driver.find_element(By.ID, "step-tick").is_enabled(), 5),
              "running, the header offers Pause and no step")

        # Power cycle is a power cut: the board restarts as from power-on.
        driver.find_element(By.ID, "power-cycle").click()
        check(wait_for(lambda: "Número de arranques: 2" in console(), 10), "power cycle restarts the firmware")

        wait_for(lambda: False, 1.5)   # let the strip fill before the picture
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        height = js("return document.documentElement.scrollHeight")
        driver.set_window_size(1680, min(max(height + 40, 900), 4000))
        time.sleep(0.5)
        check(driver.save_screenshot(screenshot) and os.path.getsize(screenshot) > 10000,
              f"screenshot written to {screenshot}")
    finally:
        driver.quit()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def communicator_tests(url, screenshot, faults):
    """The register table through the modem bridge, the frames on port 2,
    and every fault of the table offered with the modem."""
    driver = browser()
    try:
        driver.get(url)
        js = driver.execute_script
        check(wait_for(lambda: driver.find_element(By.ID, "communicator").is_displayed(), 10),
              "the communicator image shows its register table")
        check(offered_faults(driver) == sorted(faults) and len(faults) > 0,
              f"with the modem the page offers every fault of the table ({offered_faults(driver)})")
        driver.find_element(By.CSS_SELECTOR, "#communicator .switch").click()
        word = lambda r: driver.find_element(By.ID, f"word-{r}").get_attribute("value")
        check(wait_for(lambda: word(8) != "", 15), f"polling fills the table (word 8 = {word(8)!r})")
        box = driver.find_element(By.ID, "word-8")
        box.click()
        box.clear()
        box.send_keys("1234\n")
        check(wait_for(lambda: word(8) == "1234", 15), f"a word written from the table reads back ({word(8)!r})")
        frames = lambda: driver.find_element(By.ID, "frames").text
        check(wait_for(lambda: "write words request" in frames() and "write words answer" in frames(), 10),
              "the frames of the write show decoded on port 2")
        check("read words answer" in frames() and "modem report" in frames() and "bad checksum" not in frames(),
              "read answers and modem reports show, all with good checksums")
        js("window.tesmarPage.send('write-word 42 1')")
        check(wait_for(lambda: "not in 0..41" in driver.find_element(By.ID, "message").text, 5),
              "a register out of range is refused on the page")
        driver.save_screenshot(screenshot)
    finally:
        driver.quit()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sim, screenshot = sys.argv[1], sys.argv[2]
    if webdriver is None or not CHROMIUM or not CHROMEDRIVER:
        print("skipped: chromium, chromium-driver or python3-selenium is missing (make deps installs them)")
        return SKIP
    faults = known_faults(sim)
    check(len(faults) > 0, f"tesmar-sim names its faults ({faults})")
    with tempfile.TemporaryDirectory() as workdir:
        proc, _, url, port, token = start_sim(sim, workdir)
        try:
            refusals(port, token)
            page_tests(url, screenshot, faults)
        finally:
            stop(proc)
        with open(os.path.join(workdir, "sim.err"), "rb") as f:
            summary = f.read().decode(errors="replace")
        check("web:" in summary and "requests refused" in summary, "tesmar-sim ends with its summary")
        check("power cut" in summary.split("boots", 1)[-1].split("\n", 1)[0],
              "the summary counts the page's power cycle as a power cut")
    with tempfile.TemporaryDirectory() as workdir:
        proc, _, url, port, token = start_sim(sim, workdir, "--image", "communicator", "--modem", f"tcp:{free_port()}")
        try:
            communicator_tests(url, screenshot.replace(".png", "-communicator.png"), faults)
        finally:
            stop(proc)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
