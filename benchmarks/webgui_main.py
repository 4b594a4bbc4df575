#!/usr/bin/python3
"""Measures the web GUI's Main page on the 30-disk machine in headless Chromium: the time
from navigation to the first full render (every slot's row filled from disks.ini), and the
work one disk's temperature change costs the page (which rows and cells it touches, and the
script time to apply the message). It measures; nothing here asserts a time.

    ORVAND_BUILD=build/release python3 benchmarks/webgui_main.py [--rounds 10]

The temperature change is a disks.ini that differs from the current one in one slot's temp
line, published to the disks channel as the daemon publishes it."""

import argparse
import json
import pathlib
import re
import statistics
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "system"))

from testbed.world import MACHINES, World, until  # noqa: E402

from browser import chromium, quit_browser  # noqa: E402

WATCH = """
window.benchMutations = [];
const body = document.getElementById('devices-body');
new MutationObserver((records) => {
  for (const r of records) {
    const tr = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest('tr');
    window.benchMutations.push({row: tr ? (tr.dataset.slot || tr.dataset.group || '?') : '-',
                                type: r.type, at: performance.now()});
  }
}).observe(body, {subtree: true, childList: true, characterData: true, attributes: true});
"""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()
    machine = json.loads((MACHINES / "big.json").read_text())
    w = World(machine=machine, gui=True)
    driver = chromium()
    try:
        w.start(timeout=60)
        gui = f"http://127.0.0.1:{w.open_gui()}/"
        slots = w.path("/var/local/orvan/disks.ini").read_text().count('\n["') + 1
        renders = []
        for _ in range(args.rounds):
            driver.get("about:blank")
            t0 = time.monotonic()
            driver.get(gui)
            until(lambda: driver.execute_script(
                "return document.querySelectorAll('#devices-body tr[data-kind=disk] .c-status')"
                ".length && [...document.querySelectorAll('#devices-body tr[data-kind=disk] "
                ".c-status')].every(td => td.textContent)") and driver.execute_script(
                "return document.querySelectorAll('#devices-body tr[data-kind=disk]').length")
                >= 31, 30, "the full render")
            nav = driver.execute_script(
                "const n = performance.getEntriesByType('navigation')[0];"
                "return [n.responseEnd, n.domContentLoadedEventEnd, performance.now()]")
            renders.append((time.monotonic() - t0, nav))
        walls = [r[0] * 1000 for r in renders]
        print(f"Main on the 30-disk machine ({slots} sections in disks.ini), {args.rounds} loads:")
        print(f"  first full render, wall clock from navigation: median {statistics.median(walls):.0f} ms, "
              f"min {min(walls):.0f} ms, max {max(walls):.0f} ms (includes the poll of the check)")
        inpage = [r[1][2] for r in renders]
        print(f"  first full render, page clock (navigation start to rows filled): median "
              f"{statistics.median(inpage):.0f} ms")

        # One disk's temperature: the same file with disk7's temp line changed.
        driver.execute_script(WATCH)
        costs, rows_touched = [], []
        for i in range(args.rounds):
            # the daemon's newest file, so nothing but the temperature differs from what the
            # page holds (the daemon's own publications may still land in the window)
            time.sleep(1.2)
            text = w.path("/var/local/orvan/disks.ini").read_text()
            changed = re.sub(r'(\["disk7"\][^\[]*?temp=)"[^"]*"', rf'\1"{30 + i % 2 * 5 + i}"', text,
                             count=1, flags=re.S)
            driver.execute_script("window.benchMutations = []")
            before = driver.execute_script("return performance.now()")
            w.publish("disks", changed)
            until(lambda: driver.execute_script(
                "return document.querySelector('#devices-body tr[data-slot=disk7] .c-temp')"
                ".textContent").startswith(str(30 + i % 2 * 5 + i)), 10, "the new temperature")
            time.sleep(0.3)  # anything else the message would touch
            muts = driver.execute_script("return window.benchMutations")
            rows_touched.append(sorted({m["row"] for m in muts}))
            costs.append(max(m["at"] for m in muts) - before if muts else 0)
        print(f"  one disk's temperature change: rows touched {rows_touched[0]} "
              f"(every round: {all(r == ['disk7'] for r in rows_touched)}), "
              f"{len(muts)} DOM mutations in the last round")
        print(f"  time from publication to the row repainted: median {statistics.median(costs):.1f} ms, "
              f"max {max(costs):.1f} ms (nginx, EventSource, parse, compare, paint)")
    finally:
        quit_browser(driver)
        w.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
