#!/usr/bin/env python3
"""The network's page in a real browser (headless Chromium driven by
Selenium, as web_view_test.py drives the board's page): tesmar-sim
--network 3 --web, polled by tesmar-plc on the concentrator's modem,
shows three nodes, a frame on the line and, on a click, a node's console.

usage: network_page_test.py TESMAR_SIM TESMAR_PLC SCREENSHOT.png

Exits 77 (skipped) only when Chromium, its driver or Selenium is missing.
Every wait is bounded in time; everything talks on 127.0.0.1 only.
"""
import os
import subprocess
import sys
import tempfile
import time

from sim_process import check, failures, start_network, stop, wait_for
from web_view_test import CHROMEDRIVER, CHROMIUM, SKIP, browser, free_port, webdriver

if webdriver is not None:
    from selenium.webdriver.common.by import By


def page_tests(driver, url, screenshot):
    driver.get(url)
    js = driver.execute_script
    net = lambda expr: js("return window.tesmarNetwork." + expr)
    check(wait_for(lambda: net("connected") and net("updates") > 0, 15), "the page connects and gets updates")
    rows = lambda: driver.find_elements(By.CSS_SELECTOR, "#nodes tbody tr.node")
    check(wait_for(lambda: len(rows()) == 3, 10), f"the page shows three nodes ({len(rows())})")
    addresses = [r.find_element(By.CSS_SELECTOR, ".address").text for r in rows()]
    ids = [r.find_element(By.CSS_SELECTOR, ".id").text for r in rows()]
    check(addresses == ["1", "2", "3"] and ids == ["1", "2", "3"], f"addresses and identifiers 1 to 3 ({addresses}, {ids})")
    states = lambda: [r.find_element(By.CSS_SELECTOR, ".state").text for r in rows()]
    check(wait_for(lambda: states() == ["running"] * 3, 10), f"every node is running ({states()})")

    # tesmar-plc polls the nodes in turn: a frame on the line shows as it goes.
    on_line = lambda: driver.find_element(By.ID, "on-line").text
    check(wait_for(lambda: "concentrator to node" in on_line() or "to concentrator" in on_line(), 20, 0.02),
          f"a frame on the line shows who sends to whom ({on_line()!r})")
    check(wait_for(lambda: "identify" in driver.find_element(By.ID, "frames").text and
                   "delivered" in driver.find_element(By.ID, "frames").text, 10),
          "the latest frames show their message and fate")
    answered = lambda: sum(int(r.find_element(By.CSS_SELECTOR, ".answered").text or 0) for r in rows())
    check(wait_for(lambda: answered() >= 3, 20), f"the nodes count answered requests ({answered()})")
    load = lambda: net("line.load[0]")
    check(wait_for(lambda: load() > 0.05, 10), f"the line's load over the last second shows ({load()})")
    check(driver.find_element(By.ID, "load-0").text.endswith("%"), "the load is shown in per cent")

    # A click on a node opens its console, with what it printed at start-up.
    check(not driver.find_element(By.ID, "console-card").is_displayed(), "no console before a click")
    rows()[1].click()
    check(wait_for(lambda: driver.find_element(By.ID, "console-card").is_displayed(), 5), "a click opens the node's console")
    check(wait_for(lambda: "Comunicador Tesmar, arranque 0, dispositivo 2" in net("consoleText()"), 10),
          f"the console shows node 2's start-up ({net('consoleText()')[:100]!r})")
    check(driver.find_element(By.ID, "console-node").get_attribute("textContent") == "node 2", "the console names its node")

    # A node's power cycle: off, then running again with one boot more.
    rows()[2].find_element(By.CSS_SELECTOR, ".power").click()
    seen = set()
    def cycled():
        seen.add(states()[2])
        return "powered off" in seen and states()[2] == "running"
    check(wait_for(cycled, 10, 0.02), f"node 3 goes off and comes back ({sorted(seen)})")
    check(wait_for(lambda: rows()[2].find_element(By.CSS_SELECTOR, ".boots").text == "2", 5), "node 3 has booted twice")

    # Pause, one second's step, run: the network's board time moves by exactly the step.
    driver.find_element(By.ID, "pause").click()
    check(wait_for(lambda: net("paused"), 5), "pause stops the network")
    check(wait_for(lambda: driver.find_element(By.ID, "pause").text == "Run"
                   and driver.find_element(By.ID, "step-window").is_enabled()
                   and driver.find_element(By.ID, "run-state").text == "paused", 5),
          "paused, the header offers Run and the steps")
    t0 = net("t")
    time.sleep(0.5)
    check(net("t") == t0, "board time stands still while paused")
    driver.find_element(By.ID, "step-second").click()
    check(wait_for(lambda: abs(net("t") - (t0 + 1.0)) < 1e-6, 5), f"step 1 s moves board time by one second ({t0} -> {net('t')})")
    driver.find_element(By.ID, "pause").click()
    check(wait_for(lambda: not net("paused"), 5), "run resumes the network")
    check(wait_for(lambda: driver.find_element(By.ID, "pause").text == "Pause"
                   and not driver.find_element(By.ID, "step-window").is_enabled(), 5),
          "running, the header offers Pause and no step")
    js("window.tesmarNetwork.send('console 7')")
    check(wait_for(lambda: "no node at address '7'" in driver.find_element(By.ID, "message").text, 5),
          "a console of a node that is not there is refused on the page")

    os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
    height = js("return document.documentElement.scrollHeight")
    driver.set_window_size(1680, min(max(height + 40, 900), 4000))
    time.sleep(0.5)
    check(driver.save_screenshot(screenshot) and os.path.getsize(screenshot) > 10000, f"screenshot written to {screenshot}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sim, plc, screenshot = sys.argv[1:]
    if webdriver is None or not CHROMIUM or not CHROMEDRIVER:
        print("skipped: chromium, chromium-driver or python3-selenium is missing (make deps installs them)")
        return SKIP
    modem = free_port()
    with tempfile.TemporaryDirectory() as workdir:
        proc, _, url, _, _ = start_network(sim, workdir, 3, "--modem", f"tcp:{modem}")
        poller = None
        try:
            # Requests being made: every node in turn, twice a second, until stopped.
            poller = subprocess.Popen([plc, "--host", "127.0.0.1", "--port", str(modem), "poll", "--nodes", "1-3",
                                       "-C", "-i", "0.5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            driver = browser()
            try:
                page_tests(driver, url, screenshot)
            finally:
                driver.quit()
        finally:
            if poller:
                poller.terminate()
                poller.wait(10)
            stop(proc)
        with open(os.path.join(workdir, "sim.err"), "rb") as f:
            summary = f.read().decode(errors="replace")
        check("network summary" in summary and "web:" in summary, "tesmar-sim ends with its summary and the page's line")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
