"""Helpers for driving the real window from outside: an X server of the test's
own, a sandboxed home with a logging system opener, the program, X11 tools and
WebKit's WebDriver over plain HTTP."""
import base64
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

PROGRAM = os.environ.get("BRELIX_PROGRAM", "")
TEST_PROGRAM = os.environ.get("BRELIX_TEST_PROGRAM", "")
ARTIFACTS_DIR = pathlib.Path(os.environ.get("BRELIX_ARTIFACTS_DIR", tempfile.gettempdir()))
IDENTIFIER = os.environ.get("BRELIX_APP_IDENTIFIER", "example.brelix.codex-plugin-installer")
TITLE = "Brelix Plugin Tomsu"


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def process_report(pid, log_path=None):
    """What a process that did not do what a test waited for is doing: its
    executable, each thread's state and kernel wait, its children, the
    threads' stacks when gdb is there, and the end of its log. Best effort:
    a report that fails says so in its place."""
    lines = []

    def read(path):
        try:
            return pathlib.Path(path).read_text(errors="replace").strip()
        except OSError as failure:
            return f"({failure.strerror})"

    if pid:
        try:
            lines.append(f"process {pid}: {os.readlink(f'/proc/{pid}/exe')}")
        except OSError as failure:
            lines.append(f"process {pid}: {failure.strerror}")
        tasks = pathlib.Path(f"/proc/{pid}/task")
        for task in sorted(tasks.iterdir(), key=lambda t: int(t.name)) if tasks.is_dir() else []:
            state = read(task / "stat").rsplit(")", 1)[-1].split()[:1]
            lines.append(f"  thread {task.name} {read(task / 'comm')}: {' '.join(state)} in {read(task / 'wchan')}")
        children = subprocess.run(["ps", "-o", "pid,stat,etime,args", "--ppid", str(pid)],
                                  capture_output=True, text=True).stdout
        lines.append("children:\n" + children.rstrip())
        if shutil.which("gdb"):
            try:
                stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 25"],
                                        capture_output=True, text=True, timeout=60).stdout
                lines.append("stacks:\n" + stacks[-20000:])
            except subprocess.TimeoutExpired:
                lines.append("stacks: gdb did not answer")
    if log_path is not None:
        lines.append(f"end of {log_path}:\n" + read(log_path)[-6000:])
    return "\n".join(lines)


def wait_or_report(predicate, pid, log_path, timeout=20.0, what="condition", x=None):
    """wait_for, and on a timeout what the program is doing (and the X
    server's windows) in the failure, since a run in CI leaves nothing else."""
    try:
        return wait_for(predicate, timeout=timeout, what=what)
    except AssertionError as failure:
        windows = "" if x is None else "windows:\n" + x.x11("xwininfo", "-root", "-children").stdout + "\n"
        raise AssertionError(f"{failure} after {timeout:.0f} s\n{windows}{process_report(pid, log_path)}") from None


class XServer:
    """Xvfb on a display it picks itself (-displayfd), stopped by its pid.

    -noreset: by default Xvfb resets when its last client leaves, and the
    reset drops a client that has connected but whose setup the server has
    not read yet. A program that restarts, or starts while the test polls
    the server with xwininfo, connects just as such a poll leaves, and then
    ends with "cannot open display" although the server answers."""

    def __init__(self, width=1280, height=1024):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        self.display = ":" + number.decode().strip()
        self.width, self.height = width, height

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def x11(self, *command):
        return subprocess.run(command, env={"DISPLAY": self.display, "PATH": os.environ["PATH"]},
                              capture_output=True, text=True, timeout=30)

    def toplevels(self, title=TITLE):
        """[(window id, width, height, x, y)] of the top-level windows named `title`."""
        tree = self.x11("xwininfo", "-root", "-children").stdout
        found = []
        for match in re.finditer(r'^\s+(0x[0-9a-f]+) "([^"]*)":.*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', tree, re.M):
            if match.group(2) == title:
                width, height, x, y = map(int, match.group(3, 4, 5, 6))
                if width > 10 or height > 10:  # GTK's 10x10 leader window is never mapped
                    found.append((match.group(1), width, height, x, y))
        return found

    def mapped(self, window_id):
        return "IsViewable" in self.x11("xwininfo", "-id", window_id).stdout

    def mapped_toplevels(self, title=TITLE):
        return [w for w in self.toplevels(title) if self.mapped(w[0])]

    def property(self, window_id, name):
        return self.x11("xprop", "-id", window_id, name).stdout

    def unmarked_toplevels(self, mark, title=TITLE):
        """The mapped top-level windows without the property `mark`. A window
        that is gone by the time it is asked (a process that ends takes its
        windows along) is not counted: its answer would be empty."""
        def unmarked(window_id):
            answer = self.property(window_id, mark)
            return "not found" in answer or "no such atom" in answer
        return [w for w in self.mapped_toplevels(title) if unmarked(w[0])]


class Sandbox:
    """A temporary HOME and XDG directories, with a system opener registered for
    the schemes the program may hand out; it appends each address it is given
    to a log file."""

    SCHEMES = ["codex", "claude", "https", "http", "mailto", "tel", "ftp"]

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="brelix-shell-"))
        self.home = self.root / "home"
        self.data = self.root / "data"
        self.config = self.root / "config"
        self.cache = self.root / "cache"
        self.runtime = self.root / "runtime"
        for directory in (self.home, self.data, self.config, self.cache, self.runtime):
            directory.mkdir(mode=0o700)
        self.opened_log = self.root / "opened.log"
        opener = self.root / "log-opener"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_log}"\n')
        opener.chmod(0o755)
        applications = self.data / "applications"
        applications.mkdir()
        mime_types = ";".join(f"x-scheme-handler/{s}" for s in self.SCHEMES) + ";inode/directory;"
        (applications / "brelix-test-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n"
            f"Exec={opener} %u\nMimeType={mime_types}\n")
        defaults = "".join(f"x-scheme-handler/{s}=brelix-test-opener.desktop\n" for s in self.SCHEMES)
        defaults += "inode/directory=brelix-test-opener.desktop\n"
        (applications / "mimeapps.list").write_text("[Default Applications]\n" + defaults)

    @property
    def app_data(self):
        return self.data / IDENTIFIER

    def environment(self, display=None, **extra):
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            # No session bus: the program runs without one, and none is started.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(self.runtime / "no-bus"),
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        if display is not None:
            environment["DISPLAY"] = display
        environment.update(extra)
        return environment

    def opened(self):
        if not self.opened_log.exists():
            return []
        return self.opened_log.read_text().splitlines()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebDriverError(Exception):
    def __init__(self, status, value):
        super().__init__(f"{status}: {value}")
        self.value = value


class WebDriver:
    """One WebKitWebDriver process and one session on the test build's window.

    WebDriver does not tell how the program ended, so the program runs behind
    a shell script that writes its exit status to a file (128 + n when signal
    n ended it). Both live in the test's own sandbox, which no other run
    shares; only WebKitWebDriver's log goes to the artifacts."""

    def __init__(self, program, sandbox, environment, artifacts_name="window"):
        self.exit_file = sandbox.root / "program-exit-status"
        self.exit_file.unlink(missing_ok=True)
        wrapper = sandbox.root / "program"
        wrapper.write_text(f"#!/bin/sh\n{shlex.quote(str(program))} \"$@\"\n"
                           f"echo $? > {shlex.quote(str(self.exit_file))}\n")
        wrapper.chmod(0o755)
        self._start_driver(artifacts_name, [], environment)
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(wrapper), "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", capabilities, timeout=60)["sessionId"]

    def _start_driver(self, artifacts_name, options, environment=None):
        """Starts WebKitWebDriver with `options`, its log in the artifacts."""
        ARTIFACTS_DIR.mkdir(parents=True, exist_ok=True)
        self.log_path = ARTIFACTS_DIR / f"{artifacts_name}-webdriver.log"
        self.log = open(self.log_path, "wb")
        # WebKitWebDriver takes a port number, not 0: a free one is picked,
        # and picked again if someone else took it first.
        for _ in range(5):
            self.port = free_port()
            self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1", *options],
                                            env=environment, stdout=self.log, stderr=subprocess.STDOUT)
            self.base = f"http://127.0.0.1:{self.port}"
            if wait_for(lambda: self.process.poll() is not None or self._ready(), what="WebKitWebDriver to listen") \
                    and self.process.poll() is None:
                return
        self.log.close()
        raise RuntimeError("WebKitWebDriver did not start")

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as response:
                return response.status == 200
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as failure:
            payload = json.loads(failure.read() or b"{}")
            raise WebDriverError(failure.code, payload.get("value")) from None

    def session_path(self, path):
        return f"/session/{self.session}{path}"

    def script(self, source, *arguments):
        return self.request("POST", self.session_path("/execute/sync"), {"script": source, "args": list(arguments)})

    def async_script(self, source, *arguments):
        """`source` ends by calling `done(value)`, the last argument."""
        body = "const done = arguments[arguments.length - 1];\n" + source
        return self.request("POST", self.session_path("/execute/async"), {"script": body, "args": list(arguments)},
                            timeout=60)

    def invoke(self, command, args=None):
        """{"ok": result} or {"error": rejection} of window.__brelix.invoke."""
        return self.async_script(
            "window.__brelix.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then((ok) => done({ ok }), (error) => done({ error }));", command, args)

    def element(self, css):
        found = self.request("POST", self.session_path("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.request("POST", self.session_path(f"/element/{self.element(css)}/click"), {})

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", self.session_path("/screenshot")))
        pathlib.Path(path).write_bytes(png)
        return png

    def exit_status(self, timeout=30):
        """The program's exit status once it has ended; None if it has not
        ended within `timeout` seconds."""
        def written():
            return self.exit_file.exists() and self.exit_file.read_text().strip()
        deadline = time.monotonic() + timeout
        while not written() and time.monotonic() < deadline:
            time.sleep(0.05)
        return int(written()) if written() else None

    def close(self):
        try:
            self.request("DELETE", self.session_path(""), timeout=10)
        except Exception:
            pass
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def process_environment(pid):
    """The environment that process `pid` was started with."""
    entries = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(entry.decode().split("=", 1) for entry in entries if b"=" in entry)


class AttachedWebDriver(WebDriver):
    """A session on a test build that is already running, through a
    WebKitWebDriver of its own attached to the program's inspector server at
    `target` ("host:port", the program's WEBKIT_INSPECTOR_SERVER).

    WebKitWebDriver starts the program with WEBKIT_INSPECTOR_SERVER naming
    such a server, and a program that starts itself anew (a restart) keeps its
    environment and so listens there again once it has a web context, before
    its window shows. Closing this session leaves the program running; how it
    ends is for whoever started it to tell."""

    def __init__(self, target, artifacts_name, environment=None):
        self._start_driver(artifacts_name, [f"--target={target}"], environment)
        try:
            self.session = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {}}},
                                        timeout=60)["sessionId"]
        except BaseException:
            self.close()
            raise

    def exit_status(self, timeout=30):
        raise NotImplementedError("the program's exit status is known to the WebDriver that started it")


def close_session(driver):
    """Closes `driver`'s session, which closes the window and so ends the
    program. Returns what went wrong when the program did not then exit with
    status 0, else None."""
    driver.close()
    status = driver.exit_status()
    if status == 0:
        return None
    ended = "did not end" if status is None else f"ended with status {status}"
    return f"the program {ended} when its session closed; see {driver.log_path}"
