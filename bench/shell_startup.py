#!/usr/bin/env python3
"""Start-up, drawing and memory of the window against a bare WebKitGTK window
of our own (shell_reference_window) that draws as the program's does, in
software, in the same run on the same X server. Runs alternate; medians are
compared. Never fails the build.

- shell/startup: from exec until the page's first command has reached the
  commands (its status call takes the Codex root's lock file), against the
  reference's load-finished of a trivial page; the memory of both at that
  moment.
- shell/first-status: from exec until the first frame drawn after the Codex
  card got its status from the backend, against the first frame drawn of a
  trivial page in the reference. Both are marked the same way: a task queued
  from requestAnimationFrame, its time read after the fact. The program's page
  marks its frame ("codex-status-shown"); the test build, started with its
  inspector server, is asked for the mark through WebKit's WebDriver only once
  the window has settled, so that no automation runs during the start-up that
  is timed.
- shell/page-floor: the same status frame, against the program's own page
  in the reference window fed by a backend that answers at once with the
  program's answers (recorded from tools/ipc_host on a fresh home before the
  runs): what the page costs WebKit, without the program. Those answers
  resolve within the task that asks, so the page's first frame already holds
  the status; "shell/page-floor next-task" is fed the same answers each in a
  task of its own, as any real bridge's reply comes, so its first frame shows
  the page loading, as the program's does.
- shell/animation-frame: the program's page in the reference window, the
  median interval between animation frames (requestAnimationFrame) and
  between frames the window draws, while the loading status icon turns (its
  first command held for 3 s) and while a plugin update downloads (spinner
  and indeterminate bar, the install held for 3 s), over 16.7 ms. The ratio
  is the worse of the two cases, each case the worse of its two intervals.
- shell/memory: at steady state, 3 s after those moments (status shown,
  trivial page loaded): PSS of the program and its WebKit processes over the
  reference's, the reference keeping WebKit's own acceleration policy as this
  figure always has; "shell/memory like-for-like" against the reference
  that draws in software.
- shell/idle-cpu: the CPU time of the shipped program and its WebKit
  processes over 10 s at rest, from 3 s after its first command, and of the
  reference with the program's page for comparison; with the CPU of each
  second, which shows when WebKit's overlay scrollbars have faded out.

Memory is PSS and RSS of the process and its descendants (WebKit's web and
network processes). Every start has a new home; the cache directory (where
Mesa keeps its compiled shaders) is shared by all starts, as on a desktop, and
a first round that warms it is not counted."""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "shell"))
import support  # noqa: E402

BENCH_DIR = pathlib.Path(__file__).resolve().parent
RUNS = int(os.environ.get("BRELIX_BENCH_RUNS", "7"))
ANIMATION_RUNS = int(os.environ.get("BRELIX_BENCH_ANIMATION_RUNS", "5"))
IDLE_RUNS = int(os.environ.get("BRELIX_BENCH_IDLE_RUNS", "3"))
STEADY_AFTER = 3.0  # seconds after the status is shown or the page has loaded
# The status is shown after the first command; memory is sampled this long
# after it, every SAMPLE_EVERY seconds, and the sample nearest the steady
# moment is kept once the mark has been read.
SAMPLE_FROM, SAMPLE_UNTIL, SAMPLE_EVERY = 2.5, 8.0, 0.1
STATUS_MARK = "codex-status-shown"
READ_STATUS_MARK = (f"const [mark] = performance.getEntriesByName('{STATUS_MARK}');"
                    "return mark ? performance.timeOrigin + mark.startTime : null;")
FRAME_BUDGET_MS = 1000 / 60
HOLD_MS = 3000  # how long an animation case holds its command
IDLE_FROM, IDLE_FOR = 3.0, 10.0  # seconds after the first command
CLOCK_TICK = os.sysconf("SC_CLK_TCK")

# What the page's start-up calls get in the reference besides the program's
# recorded answers: the update checks find nothing, as the program's would
# with its feeds answering "no update".
CHECK_COMMANDS = ("plugin:updater|check", "check_plugin_content_update")
RECORDED_COMMANDS = ("sync_bundle_after_update", "get_status", "get_claude_status")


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


def cpu_seconds(pid):
    """{(pid, name): user + system CPU seconds} of a process and its descendants."""
    used = {}
    for member in descendants(pid):
        try:
            name = pathlib.Path(f"/proc/{member}/comm").read_text().strip()
            fields = pathlib.Path(f"/proc/{member}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        used[(member, name)] = (int(fields[11]) + int(fields[12])) / CLOCK_TICK
    return used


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


class ReferenceLog:
    """The reference window's log: "<name> <wall-clock ms>" lines."""

    def __init__(self, path):
        self.path = path

    def entries(self):
        found = {}
        if self.path.exists():
            for line in self.path.read_text().splitlines():
                name, _, value = line.partition(" ")
                try:
                    found.setdefault(name, []).append(float(value))
                except ValueError:
                    continue
        return found

    def wait_for(self, process, name, started, timeout=60):
        """The first time logged under `name`, in seconds after `started`."""
        while True:
            times = self.entries().get(name)
            if times:
                return times[0] / 1000 - started
            if process.poll() is not None or time.time() - started > timeout:
                raise RuntimeError(f"the reference window ended (status {process.poll()}) or stalled "
                                   f"before it logged {name}")
            time.sleep(0.005)


def read_status_mark(driver):
    """The mark's wall-clock time in ms, or None while there is none. A call
    that WebDriver could not finish is tried again."""
    try:
        return driver.script(READ_STATUS_MARK)
    except support.WebDriverError:
        return None


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.time()))


def record_answers(ipc_host, resources):
    """The program's answers to the page's start-up calls on a fresh home:
    {command: {"ok": bool, "value" | "error": ...}}, from tools/ipc_host."""
    sandbox = support.Sandbox()
    host = subprocess.Popen([str(ipc_host), "--home", str(sandbox.home), "--app-data", str(sandbox.app_data),
                             "--resources", str(resources), "--opener-log", str(sandbox.opened_log)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = host.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError("ipc_host did not start")
        base = line.split()[-1]
        answers = {}
        for command in RECORDED_COMMANDS:
            request = urllib.request.Request(f"{base}/ipc/{command}", data=b"{}", method="POST",
                                             headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, timeout=30) as response:
                    answers[command] = {"ok": True, "value": json.loads(response.read())}
            except urllib.error.HTTPError as failure:
                answers[command] = {"ok": False, "error": json.loads(failure.read())}
        return answers
    finally:
        stop(host)
        sandbox.remove()


def no_update_answers(status):
    plugin_version = status["embeddedPluginVersion"]
    return {
        "plugin:updater|check": {"ok": True, "value": None},
        "check_plugin_content_update": {"ok": True, "value": {
            "state": "up_to_date", "installerVersion": status["appVersion"],
            "currentPluginVersion": plugin_version, "release": None}},
    }


def plugin_update_answers(status):
    """A plugin update on offer, and an install that fails after its hold."""
    return {
        "check_plugin_content_update": {"ok": True, "value": {
            "state": "available", "installerVersion": status["appVersion"],
            "currentPluginVersion": status["embeddedPluginVersion"],
            "release": {"pluginVersion": "99.0.0", "minInstallerVersion": status["appVersion"],
                        "publishedAt": "2026-12-01T10:00:00Z", "sourceCommit": "e" * 40,
                        "bundleSize": 1048576}}},
        "install_plugin_content_update": {"ok": False, "error": {
            "code": "network_error", "message": "Сеть недоступна.", "details": []}},
    }


def median_interval(times, since, until):
    """Median gap in ms between successive times (ms) inside [since, until]."""
    inside = sorted(t for t in times if since <= t <= until)
    gaps = [later - earlier for earlier, later in zip(inside, inside[1:])]
    return statistics.median(gaps) if gaps else None


class Bench:
    def __init__(self, build_dir):
        self.build_dir = build_dir
        self.program = build_dir / "brelix-codex-plugin-installer"
        self.test_program = build_dir / "brelix-codex-plugin-installer-test"
        self.reference = build_dir / "shell_reference_window"
        self.ipc_host = build_dir / "ipc_host"
        self.dist = build_dir / "page" / "dist"
        self.x = self.cache = self.scripts = None
        self.answers = {}
        self.results = {}

    def built(self):
        return all(path.exists() for path in (self.program, self.test_program, self.reference, self.ipc_host,
                                              self.dist / "index.html"))

    def start(self, command, sandbox, **environment):
        environment = sandbox.environment(self.x.display, XDG_CACHE_HOME=str(self.cache), **environment)
        # Wall-clock time: the page's marks are in it too.
        started = time.time()
        process = subprocess.Popen(command, env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return started, process

    def scenario_script(self, name, scenario):
        path = self.scripts / f"{name}.js"
        if not path.exists():
            bridge = (BENCH_DIR / "reference_page_bridge.js").read_text()
            path.write_text(f"const scenario = {json.dumps(scenario, ensure_ascii=False)};\n{bridge}")
        return path

    def start_reference_page(self, sandbox, name, scenario):
        log = ReferenceLog(sandbox.root / "reference.log")
        script = self.scenario_script(name, scenario)
        started, process = self.start([str(self.reference), "page", str(log.path), str(self.dist), str(script)],
                                      sandbox)
        return log, started, process

    @staticmethod
    def lock_file(sandbox):
        return sandbox.data / support.IDENTIFIER / "marketplace" / ".brelix-installer" / "operation.lock"

    def run_reference(self, sandbox):
        loaded, painted, at_load, steady = self.trivial_reference(sandbox)
        self.results["reference load"].append(loaded)
        self.results["reference first paint"].append(painted)
        self.results["reference memory"].append(at_load)
        self.results["reference steady memory"].append(steady)

    def run_reference_default(self, sandbox):
        """The trivial page with WebKit's own acceleration policy: memory only."""
        *_, steady = self.trivial_reference(sandbox, "--default-acceleration")
        self.results["default reference steady memory"].append(steady)

    def trivial_reference(self, sandbox, *options):
        """The reference window with its trivial page: its load and first
        paint in seconds after exec, its memory at the load and STEADY_AFTER
        later."""
        log = ReferenceLog(sandbox.root / "reference.log")
        started, process = self.start([str(self.reference), "trivial", str(log.path), *options], sandbox)
        try:
            loaded = log.wait_for(process, "load-finished", started)
            at_load = Memory(process.pid)
            painted = log.wait_for(process, "first-paint", started)
            sleep_until(started + loaded + STEADY_AFTER)
            return loaded, painted, at_load, Memory(process.pid)
        finally:
            stop(process)

    def run_reference_page(self, sandbox):
        self.results["page floor status"].append(self.reference_page_status(sandbox, "status", {}))

    def run_reference_page_next_task(self, sandbox):
        self.results["page floor next-task status"].append(
            self.reference_page_status(sandbox, "next-task", {"nextTask": True}))

    def reference_page_status(self, sandbox, name, options):
        log, started, process = self.start_reference_page(sandbox, name, {"answers": self.answers, **options})
        try:
            return log.wait_for(process, f"mark-{STATUS_MARK}", started)
        finally:
            stop(process)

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
            driver = support.AttachedWebDriver(f"127.0.0.1:{inspector}", "startup-attached",
                                               sandbox.environment(self.x.display))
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

    def run_loading_frames(self, sandbox):
        """The loading icon turns while the page's first command is held."""
        command = RECORDED_COMMANDS[0]
        scenario = {"answers": self.answers, "hold": {command: HOLD_MS}, "frames": True}
        log, started, process = self.start_reference_page(sandbox, "loading", scenario)
        try:
            released = (started + log.wait_for(process, f"released-{command}", started)) * 1000
            time.sleep(0.3)  # the frames are logged right after the release
            entries = log.entries()
        finally:
            stop(process)
        # From the first frame the window drew of the page: on a loaded
        # machine the page may be painted well after its command went out.
        response = entries.get("response-end", [released])[0]
        painted = min((t for t in entries.get("draw", []) if t > response), default=released)
        since = max(released - HOLD_MS + 500, painted + 200)
        if released - since < 1000:
            print("shell/animation-frame: the page was painted less than a second before its status; "
                  "this loading run is left out")
            return
        self.record_frames("loading", entries, since, released)

    def run_download_frames(self, sandbox):
        """The plugin update panel's spinner and indeterminate bar run while
        the install is held."""
        command = "install_plugin_content_update"
        answers = {**self.answers, **plugin_update_answers(self.answers["get_status"]["value"])}
        scenario = {"answers": answers, "hold": {command: HOLD_MS}, "frames": True, "click": "install-plugin-update"}
        log, started, process = self.start_reference_page(sandbox, "download", scenario)
        try:
            released = (started + log.wait_for(process, f"released-{command}", started)) * 1000
            time.sleep(0.3)
            entries = log.entries()
        finally:
            stop(process)
        since = entries["clicked"][0] + 300
        self.record_frames("download", entries, since, released)

    def record_frames(self, case, entries, since, until):
        for kind, name in (("frames", "raf"), ("draws", "draw")):
            interval = median_interval(entries.get(name, []), since, until)
            if interval is None:
                print(f"shell/animation-frame: no {kind} logged while the {case} case ran")
            else:
                self.results[f"{case} {kind}"].append(interval)

    def run_program_idle(self, sandbox):
        started, process = self.start([str(self.program)], sandbox)
        try:
            first_command = wait_for_file(process, self.lock_file(sandbox), started)
            sleep_until(started + first_command + IDLE_FROM)
            self.results["program idle cpu"].append(self.idle_cpu(process))
        finally:
            stop(process)

    def run_reference_idle(self, sandbox):
        log, started, process = self.start_reference_page(sandbox, "idle", {"answers": self.answers})
        try:
            shown = log.wait_for(process, f"mark-{STATUS_MARK}", started)
            sleep_until(started + shown + IDLE_FROM)
            self.results["reference idle cpu"].append(self.idle_cpu(process))
        finally:
            stop(process)

    @staticmethod
    def idle_cpu(process):
        """CPU used over IDLE_FOR seconds: {process name: CPU seconds}, and
        the CPU seconds of all of them in each second of that time."""
        started = time.time()
        before = first = cpu_seconds(process.pid)
        by_second = []
        for second in range(1, int(IDLE_FOR) + 1):
            sleep_until(started + second)
            now = cpu_seconds(process.pid)
            by_second.append(sum(seconds - before.get(key, 0.0) for key, seconds in now.items()))
            before = now
        if process.poll() is not None:
            raise RuntimeError("the window ended while it was at rest")
        used = {}
        for key, seconds in before.items():
            used[key[1]] = used.get(key[1], 0.0) + seconds - first.get(key, 0.0)
        return used, by_second

    def run(self):
        self.x = support.XServer()
        self.cache = pathlib.Path(tempfile.mkdtemp(prefix="brelix-bench-cache-"))
        self.scripts = pathlib.Path(tempfile.mkdtemp(prefix="brelix-bench-scripts-"))
        try:
            recorded = record_answers(self.ipc_host, self.build_dir)
            self.answers = {**recorded, **no_update_answers(recorded["get_status"]["value"])}
            self.results = {}
            for round_number in range(RUNS + 1):
                if round_number <= 1:  # counting starts anew after round 0, which warms the cache
                    self.results = {key: [] for key in (
                        "reference load", "reference first paint", "reference memory", "reference steady memory",
                        "first command", "first command memory", "test first command", "first status",
                        "steady memory", "page floor status", "page floor next-task status",
                        "default reference steady memory")}
                self.run_round((self.run_reference, self.run_program, self.run_test_program,
                                self.run_reference_page, self.run_reference_page_next_task,
                                self.run_reference_default))
            for key in ("loading frames", "loading draws", "download frames", "download draws",
                        "program idle cpu", "reference idle cpu"):
                self.results[key] = []
            for _ in range(ANIMATION_RUNS):
                self.run_round((self.run_loading_frames, self.run_download_frames))
            for _ in range(IDLE_RUNS):
                self.run_round((self.run_program_idle, self.run_reference_idle))
        finally:
            shutil.rmtree(self.cache, ignore_errors=True)
            shutil.rmtree(self.scripts, ignore_errors=True)
            self.x.stop()

    def run_round(self, steps):
        for run_one in steps:
            sandbox = support.Sandbox()
            try:
                run_one(sandbox)
            except (RuntimeError, AssertionError, KeyError, support.WebDriverError, OSError) as failure:
                # One start that fails is reported and left out; the medians
                # are of the starts that finished.
                print(f"shell/startup: {run_one.__name__}: {failure!r}")
            finally:
                sandbox.remove()

    def report(self):
        print(f"shell/startup machine load: {load_average()}")
        median = {key: statistics.median(values) for key, values in self.results.items()
                  if values and isinstance(values[0], float)}
        reference = median["reference load"]
        counts = f"medians of {len(self.results['first command'])}, {len(self.results['first status'])} " \
                 f"and {len(self.results['reference load'])} starts"
        print(f"shell/startup ratio {median['first command'] / reference:.2f}")
        print(f"shell/first-status ratio {median['first status'] / median['reference first paint']:.2f}")
        if "page floor status" in median:
            print(f"shell/page-floor ratio {median['first status'] / median['page floor status']:.2f}")
        if "page floor next-task status" in median:
            print(f"shell/page-floor next-task ratio "
                  f"{median['first status'] / median['page floor next-task status']:.2f}")
        print(f"shell/startup first command {ms(median['first command'])}, first status {ms(median['first status'])} "
              f"(test build: first command {ms(median['test first command'])}), "
              f"reference load {ms(reference)}, first paint {ms(median['reference first paint'])}, "
              f"program's page in the reference: status {ms(median.get('page floor status'))}, "
              f"answered in tasks of their own {ms(median.get('page floor next-task status'))} ({counts})")
        self.report_animation(median)
        steady = self.results["steady memory"]
        for label, key in (("shell/memory ratio", "default reference steady memory"),
                           ("shell/memory like-for-like ratio", "reference steady memory")):
            if steady and self.results[key]:
                ratio = statistics.median(m.pss for m in steady) / statistics.median(m.pss for m in self.results[key])
                print(f"{label} {ratio:.2f}")
        for label, key in (("program at first command", "first command memory"),
                           ("reference at load", "reference memory"),
                           ("program 3 s after status", "steady memory"),
                           ("reference 3 s after load", "reference steady memory"),
                           ("reference with WebKit's own acceleration policy 3 s after load",
                            "default reference steady memory")):
            print(f"shell/memory {label}: {describe(self.results[key])}")
        self.report_idle()

    def report_animation(self, median):
        worst = []
        for case, what in (("loading", "loading status icon"), ("download", "plugin update download")):
            frames, draws = median.get(f"{case} frames"), median.get(f"{case} draws")
            if frames is None or draws is None:
                print(f"shell/animation-frame {case}: no figure")
                continue
            worst.append(max(frames, draws))
            print(f"shell/animation-frame {case} ({what}): animation frame every {frames:.1f} ms, "
                  f"window drawn every {draws:.1f} ms (medians of {len(self.results[f'{case} draws'])} runs)")
        if worst:
            print(f"shell/animation-frame ratio {max(worst) / FRAME_BUDGET_MS:.2f}")

    def report_idle(self):
        for label, key in (("program", "program idle cpu"), ("reference with the page", "reference idle cpu")):
            runs = self.results.get(key) or []
            if not runs:
                print(f"shell/idle-cpu {label}: no figure")
                continue
            total = statistics.median(sum(used.values()) for used, _ in runs)
            names = sorted({name for used, _ in runs for name in used})
            parts = ", ".join(f"{name} {statistics.median(used.get(name, 0.0) for used, _ in runs) * 1000:.0f} ms"
                              for name in names)
            by_second = " ".join(f"{statistics.median(seconds[index] for _, seconds in runs) * 1000:.0f}"
                                 for index in range(len(runs[0][1])))
            line = f"shell/idle-cpu {total * 1000:.0f} ms" if key == "program idle cpu" else \
                f"shell/idle-cpu {label}: {total * 1000:.0f} ms"
            print(f"{line} of CPU over {IDLE_FOR:.0f} s at rest ({total / IDLE_FOR * 100:.1f} % of one core; "
                  f"{parts}; median of {len(runs)} runs; ms in each second: {by_second})")

def load_average():
    try:
        return pathlib.Path("/proc/loadavg").read_text().split(" ")[0:3]
    except OSError:
        return "unknown"


def describe(memories):
    if not memories:
        return "no figure"
    names = sorted({name for m in memories for name in m.pss_by_name})
    parts = ", ".join(f"{name} {statistics.median(m.pss_by_name.get(name, 0.0) for m in memories):.0f}"
                      for name in names)
    return (f"{statistics.median(m.pss for m in memories):.0f} MiB PSS ({parts}), "
            f"{statistics.median(m.rss for m in memories):.0f} MiB RSS")


def ms(seconds):
    return "no figure" if seconds is None else f"{seconds * 1000:.0f} ms"


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run_benchmark(name, make_bench):
    """Runs a benchmark on the build directory named by the first argument
    ("build" without one) and prints its lines. Never fails: a benchmark that
    cannot run says so."""
    try:
        build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
        bench = make_bench(build_dir)
        if not bench.built():
            print(f"{name} skipped: the window is not built")
            return
        bench.run()
        bench.report()
    except Exception as failure:  # a benchmark never fails the build
        print(f"{name} did not finish: {failure!r}")


if __name__ == "__main__":
    run_benchmark("shell/startup", Bench)
