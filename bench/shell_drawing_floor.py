#!/usr/bin/env python3
"""The smallest pages that still pay what the program's page pays WebKit's
software painter, drawn in the start-up benchmark's reference window
(shell_reference_window, no hardware acceleration) on an X server of its own.
Never fails the build.

- shell/drawing-floor shadow: the interval between frames while the whole
  view is repainted every frame (the body's background flips between two
  near-identical colours), with two card-sized rounded boxes (780 by 300 px,
  1 px border, 24 px radius, white) carrying no shadow, each of the two
  shadows of the page's elevation token alone, and the whole token. The
  ratio is the whole token over no shadow.
- shell/drawing-floor scrollbar: the web process's CPU from 1 s to 7 s after
  the load of a bare 2000 px tall page of text, with and without its overlay
  scrollbar (`scrollbar-width: none`): what WebKit spends showing and fading
  the scrollbar of a page taller than its window, with nothing else on it.

Runs alternate between the cases; medians are compared, and a first round
that warms the caches is not counted."""
import contextlib
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "shell"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import shell_startup  # noqa: E402
import support  # noqa: E402

RUNS = int(os.environ.get("BRELIX_BENCH_RUNS", "7"))
FRAMES = 60
SCROLLBAR_FROM, SCROLLBAR_UNTIL = 1.0, 7.0  # seconds after load-finished

SHADOWS = {
    "no shadow": "none",
    "0 4px 16px alone": "0 4px 16px #1c1b1e0d",
    "0 1px 2px alone": "0 1px 2px #1c1b1e0a",
    "elevation token": "0 4px 16px #1c1b1e0d, 0 1px 2px #1c1b1e0a",
}

# Repaints the whole view every frame and reports the median interval.
REPAINT_SCRIPT = f"""
const report = (text) => window.webkit.messageHandlers.report.postMessage(text);
const times = [];
function frame(time) {{
  times.push(time);
  document.body.style.background = times.length % 2 ? '#fafaf6' : '#fafaf7';
  if (times.length <= {FRAMES}) {{
    requestAnimationFrame(frame);
    return;
  }}
  const gaps = times.slice(1).map((time, index) => time - times[index]).sort((a, b) => a - b);
  report('repaint-interval ' + gaps[gaps.length >> 1]);
}}
addEventListener('load', () => setTimeout(() => requestAnimationFrame(frame), 300));
"""


def card_page(shadow):
    card = ('<div style="width:780px;height:300px;margin:16px auto;border:1px solid #e8e7e1;'
            f'border-radius:24px;background:#fff;box-shadow:{shadow}"></div>')
    return ('<!doctype html><html><head><meta charset="utf-8"></head>'
            f'<body style="margin:0;background:#fafaf7">{card * 2}<script>{REPAINT_SCRIPT}</script></body></html>')


def tall_page(scrollbar):
    style = "" if scrollbar else "<style>html{scrollbar-width:none}</style>"
    lines = "".join(f"<p>Line {number} of a page taller than its window.</p>" for number in range(60))
    return f'<!doctype html><html><head><meta charset="utf-8">{style}</head><body>{lines}</body></html>'


class Floor:
    def __init__(self, build_dir):
        self.reference = build_dir / "shell_reference_window"
        self.pages = self.cache = self.empty_script = self.x = None
        self.repaint = {name: [] for name in SHADOWS}
        self.scrollbar = {True: [], False: []}

    def built(self):
        return self.reference.exists()

    def page_dir(self, name, html):
        directory = self.pages / name
        directory.mkdir(exist_ok=True)
        (directory / "index.html").write_text(html)
        return directory

    @contextlib.contextmanager
    def window(self, name, html):
        """The reference window showing `html` in a home of its own: yields
        its log, the wall-clock time of its exec and its process."""
        sandbox = support.Sandbox()
        log = shell_startup.ReferenceLog(sandbox.root / "reference.log")
        environment = sandbox.environment(self.x.display, XDG_CACHE_HOME=str(self.cache))
        started = time.time()
        process = subprocess.Popen(
            [str(self.reference), "page", str(log.path), str(self.page_dir(name, html)), str(self.empty_script)],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            yield log, started, process
        finally:
            shell_startup.stop(process)
            sandbox.remove()

    def run_repaint(self, name, counted):
        with self.window(name.replace(" ", "-"), card_page(SHADOWS[name])) as (log, started, process):
            log.wait_for(process, "repaint-interval", started)
            interval = log.entries()["repaint-interval"][0]
        if counted:
            self.repaint[name].append(interval)

    def run_scrollbar(self, scrollbar, counted):
        name = "tall-with-scrollbar" if scrollbar else "tall-without-scrollbar"
        with self.window(name, tall_page(scrollbar)) as (log, started, process):
            loaded = log.wait_for(process, "load-finished", started)
            shell_startup.sleep_until(started + loaded + SCROLLBAR_FROM)
            before = web_process_cpu(process.pid)
            shell_startup.sleep_until(started + loaded + SCROLLBAR_UNTIL)
            used = web_process_cpu(process.pid) - before
        if counted:
            self.scrollbar[scrollbar].append(used * 1000)

    def run(self):
        self.pages = pathlib.Path(tempfile.mkdtemp(prefix="brelix-drawing-floor-"))
        self.cache = self.pages / "cache"
        self.empty_script = self.pages / "empty.js"
        self.empty_script.write_text("")
        self.x = support.XServer()
        try:
            for round_number in range(RUNS + 1):
                counted = round_number > 0
                for name in SHADOWS:
                    self.attempt(self.run_repaint, name, counted)
                for scrollbar in (True, False):
                    self.attempt(self.run_scrollbar, scrollbar, counted)
        finally:
            self.x.stop()
            shutil.rmtree(self.pages, ignore_errors=True)

    @staticmethod
    def attempt(run_one, case, counted):
        try:
            run_one(case, counted)
        except (RuntimeError, KeyError, IndexError, OSError) as failure:
            print(f"shell/drawing-floor: {run_one.__name__} {case}: {failure!r}")

    def report(self):
        medians = {name: statistics.median(values) for name, values in self.repaint.items() if values}
        parts = ", ".join(f"{name} {value:.1f} ms" for name, value in medians.items())
        print(f"shell/drawing-floor shadow: whole view repainted every frame with two 780x300 px cards: {parts} "
              f"(medians of {min((len(v) for v in self.repaint.values()), default=0)} runs)")
        if "no shadow" in medians and "elevation token" in medians:
            print(f"shell/drawing-floor shadow ratio {medians['elevation token'] / medians['no shadow']:.2f}")
        with_bar, without_bar = (self.scrollbar[True], self.scrollbar[False])
        if with_bar and without_bar:
            print(f"shell/drawing-floor scrollbar: web process CPU {SCROLLBAR_FROM:.0f}-{SCROLLBAR_UNTIL:.0f} s after "
                  f"the load of a bare 2000 px page: {statistics.median(with_bar):.0f} ms with its overlay scrollbar, "
                  f"{statistics.median(without_bar):.0f} ms without (medians of {len(with_bar)} runs)")


def web_process_cpu(pid):
    return sum(seconds for (_, name), seconds in shell_startup.cpu_seconds(pid).items()
               if name.startswith("WebKitWebProces"))


if __name__ == "__main__":
    shell_startup.run_benchmark("shell/drawing-floor", Floor)
