#!/usr/bin/env python3
"""Start-up and memory of the window against a bare WebKitGTK window of our own
(shell_reference_window) that loads one static page, in the same run on the
same X server. Runs alternate; medians are compared. Never fails the build.

- shell/startup: from exec until the page's first command has reached the
  commands (its status call takes the Codex root's lock file), against the
  reference's load-finished; the memory of both at that moment.
- shell/first-status: from exec until the first frame drawn after the Codex
  card got its status from the backend, against the reference's load-finished.
  The page marks that frame ("codex-status-shown"); the test build, started
  with its inspector server, is asked for the mark through WebKit's WebDriver
  only once the window has settled, so that no automation runs during the
  start-up that is timed.
- shell/memory: at steady state, 3 s after those two moments (status shown,
  load finished): PSS of the program and its WebKit processes over the
  reference's.

Memory is PSS and RSS of the process and its descendants (WebKit's web and
network processes). Every start has a new home; the cache directory (where
Mesa keeps its compiled shaders) is shared by all starts, as on a desktop, and
a first round that warms it is not counted."""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "shell"))
import support  # noqa: E402

RUNS = 7
STEADY_AFTER = 3.0  # seconds after the status is shown or the page has loaded
# The status is shown after the first command; memory is sampled this long
# after it, every SAMPLE_EVERY seconds, and the sample nearest the steady
# moment is kept once the mark has been read.
SAMPLE_FROM, SAMPLE_UNTIL, SAMPLE_EVERY = 2.5, 8.0, 0.1
STATUS_MARK = "codex-status-shown"
READ_STATUS_MARK = (f"const [mark] = performance.getEntriesByName('{STATUS_MARK}');"
                    "return mark ? performance.timeOrigin + mark.startTime : null;")


class Memory:
    """PSS and RSS in MiB of a process and its descendants, and PSS by
    process name. RSS counts the libraries the processes share once for each
    of them; PSS shares them out."""

    def __init__(self, pid):
        self.pss = self.rss = 0.0
        self.pss_by_name = {}
        for member in descendants(pid):
            try:
                name = pathlib.Path(f"/proc/{member}/comm").read_text().strip()
                rollup = pathlib.Path(f"/proc/{member}/smaps_rollup").read_text()
            except OSError:
                continue
            for line in rollup.splitlines():
                key, _, rest = line.partition(":")
                if key in ("Pss", "Rss"):
                    mib = int(rest.split()[0]) / 1024
                    if key == "Pss":
                        self.pss += mib
                        self.pss_by_name[name] = self.pss_by_name.get(name, 0.0) + mib
                    else:
                        self.rss += mib


def descendants(pid):
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(children.get(current, []))
    return found


def wait_for_file(process, path, started):
    """Seconds from `started` (time.time()) until `path` exists."""
    while not path.exists():
        if process.poll() is not None or time.time() - started > 60:
            raise RuntimeError(f"{pathlib.Path(process.args[0]).name} ended (status {process.poll()}) "
                               "or stalled before its page was ready")
        time.sleep(0.002)
    return time.time() - started


def read_status_mark(driver):
    """The mark's wall-clock time in ms, or None while there is none. A call
    that WebDriver could not finish is tried again."""
    try:
        return driver.script(READ_STATUS_MARK)
    except support.WebDriverError:
        return None


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.time()))


class AttachedWebDriver(support.WebDriver):
    """A WebDriver session on a window that is already running: WebKitWebDriver
    reaches it through the inspector server it was started with."""

    def __init__(self, inspector_port, environment):
        self.log = open(os.devnull, "wb")
        for _ in range(5):
            self.port = support.free_port()
            self.process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1", f"--target=127.0.0.1:{inspector_port}"],
                env=environment, stdout=self.log, stderr=subprocess.STDOUT)
            self.base = f"http://127.0.0.1:{self.port}"
            if support.wait_for(lambda: self.process.poll() is not None or self._ready(), what="WebKitWebDriver") \
                    and self.process.poll() is None:
                break
        else:
            raise RuntimeError("WebKitWebDriver did not start")
        self.session = self.request("POST", "/session", {"capabilities": {}}, timeout=60)["sessionId"]


class Bench:
    def __init__(self, build_dir):
        self.program = build_dir / "brelix-codex-plugin-installer"
        self.test_program = build_dir / "brelix-codex-plugin-installer-test"
        self.reference = build_dir / "shell_reference_window"
        self.x = self.cache = None
        self.results = {}

    def built(self):
        return all(path.exists() for path in (self.program, self.test_program, self.reference))

    def start(self, command, sandbox, **environment):
        environment = sandbox.environment(self.x.display, XDG_CACHE_HOME=str(self.cache), **environment)
        # Wall-clock time: the page's marks are in it too.
        started = time.time()
        process = subprocess.Popen(command, env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return started, process

    @staticmethod
    def lock_file(sandbox):
        return sandbox.data / support.IDENTIFIER / "marketplace" / ".brelix-installer" / "operation.lock"

    def run_reference(self, sandbox):
        marker = sandbox.root / "loaded"
        started, process = self.start([str(self.reference), str(marker)], sandbox)
        try:
            loaded = wait_for_file(process, marker, started)
            at_load = Memory(process.pid)
            sleep_until(started + loaded + STEADY_AFTER)
            steady = Memory(process.pid)
        finally:
            stop(process)
        self.results["reference load"].append(loaded)
        self.results["reference memory"].append(at_load)
        self.results["reference steady memory"].append(steady)

    def run_program(self, sandbox):
        started, process = self.start([str(self.program)], sandbox)
        try:
            first_command = wait_for_file(process, self.lock_file(sandbox), started)
            memory = Memory(process.pid)
        finally:
            stop(process)
        self.results["first command"].append(first_command)
        self.results["first command memory"].append(memory)

    def run_test_program(self, sandbox):
        inspector = support.free_port()
        started, process = self.start([str(self.test_program), "--automation"], sandbox,
                                      WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
        driver = None
        try:
            first_command = wait_for_file(process, self.lock_file(sandbox), started)
            samples = []
            moment = started + first_command + SAMPLE_FROM
            while moment < started + first_command + SAMPLE_UNTIL:
                sleep_until(moment)
                samples.append((time.time() - started, Memory(process.pid)))
                moment += SAMPLE_EVERY
            driver = AttachedWebDriver(inspector, sandbox.environment(self.x.display))
            shown_at = support.wait_for(lambda: read_status_mark(driver), timeout=30,
                                        what=f"the page's {STATUS_MARK} mark")
        finally:
            if driver:
                driver.close()
            stop(process)
        first_status = shown_at / 1000 - started
        self.results["test first command"].append(first_command)
        self.results["first status"].append(first_status)
        steady_at = first_status + STEADY_AFTER
        taken_at, memory = min(samples, key=lambda sample: abs(sample[0] - steady_at))
        if abs(taken_at - steady_at) > SAMPLE_EVERY:
            print(f"shell/memory: status shown at {first_status * 1000:.0f} ms, too late for the samples; "
                  "this start's memory is left out")
        else:
            self.results["steady memory"].append(memory)

    def run(self):
        self.x = support.XServer()
        self.cache = pathlib.Path(tempfile.mkdtemp(prefix="brelix-bench-cache-"))
        try:
            for round_number in range(RUNS + 1):
                if round_number <= 1:  # counting starts anew after round 0, which warms the cache
                    self.results = {key: [] for key in (
                        "reference load", "reference memory", "reference steady memory", "first command",
                        "first command memory", "test first command", "first status", "steady memory")}
                self.run_round()
        finally:
            shutil.rmtree(self.cache, ignore_errors=True)
            self.x.stop()

    def run_round(self):
        for run_one in (self.run_reference, self.run_program, self.run_test_program):
            sandbox = support.Sandbox()
            try:
                run_one(sandbox)
            except (RuntimeError, AssertionError, support.WebDriverError, OSError) as failure:
                # One start that fails is reported and left out; the medians
                # are of the starts that finished.
                print(f"shell/startup: {failure}")
            finally:
                sandbox.remove()

    def report(self):
        median = {key: statistics.median(values) for key, values in self.results.items()
                  if values and not isinstance(values[0], Memory)}
        reference = median["reference load"]
        counts = f"medians of {len(self.results['first command'])}, {len(self.results['first status'])} " \
                 f"and {len(self.results['reference load'])} starts"
        print(f"shell/startup ratio {median['first command'] / reference:.2f}")
        print(f"shell/first-status ratio {median['first status'] / reference:.2f}")
        print(f"shell/startup first command {ms(median['first command'])}, first status {ms(median['first status'])} "
              f"(test build: first command {ms(median['test first command'])}), "
              f"reference load {ms(reference)} ({counts})")
        steady, reference_steady = self.results["steady memory"], self.results["reference steady memory"]
        if steady and reference_steady:
            ratio = statistics.median(m.pss for m in steady) / statistics.median(m.pss for m in reference_steady)
            print(f"shell/memory ratio {ratio:.2f}")
        for label, key in (("program at first command", "first command memory"),
                           ("reference at load", "reference memory"),
                           ("program 3 s after status", "steady memory"),
                           ("reference 3 s after load", "reference steady memory")):
            print(f"shell/memory {label}: {describe(self.results[key])}")


def describe(memories):
    if not memories:
        return "no figure"
    names = sorted({name for m in memories for name in m.pss_by_name})
    parts = ", ".join(f"{name} {statistics.median(m.pss_by_name.get(name, 0.0) for m in memories):.0f}"
                      for name in names)
    return (f"{statistics.median(m.pss for m in memories):.0f} MiB PSS ({parts}), "
            f"{statistics.median(m.rss for m in memories):.0f} MiB RSS")


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    bench = Bench(build_dir)
    if not bench.built():
        print("shell/startup skipped: the window is not built")
        return
    bench.run()
    bench.report()


if __name__ == "__main__":
    try:
        main()
    except Exception as failure:  # a benchmark never fails the build
        print(f"shell/startup did not finish: {failure}")
