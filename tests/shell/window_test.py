"""The real window under an X server of its own, driven from outside: X11 tools
for the window, WebKit's WebDriver for the page, the disk and a logging system
opener for the effects. Each class starts the program once; CTest runs the
classes in parallel."""
import base64
import hashlib
import http.server
import os
import pathlib
import signal
import subprocess
import threading
import time
import unittest

import support
from support import wait_for

SOURCE_DIR = pathlib.Path(os.environ.get("BRELIX_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PAGE_DIST_DIR = pathlib.Path(os.environ.get("BRELIX_PAGE_DIST_DIR", ""))


def expected_policy():
    """The policy every response must carry: the configured one with the
    digest of the page's script module added to script-src."""
    policy = (SOURCE_DIR / "config" / "content-security-policy.txt").read_text().rstrip("\n")
    digests = []
    for script in sorted((PAGE_DIST_DIR / "assets").glob("*.js")):
        digests.append("'sha256-" + base64.b64encode(hashlib.sha256(script.read_bytes()).digest()).decode() + "'")
    directives = [d + " " + " ".join(digests) if d.startswith("script-src") else d for d in policy.split("; ")]
    return "; ".join(directives)


class ForeignOrigin:
    """A plain HTTP server on 127.0.0.1 that would serve anything and records
    every request it gets: the page must never reach it."""

    def __init__(self):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = b"window.__foreignRan = true;"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# Watches the page's policy refusals; every check reads them from here.
WATCH_VIOLATIONS = """
window.__violations = [];
document.addEventListener('securitypolicyviolation', (event) =>
  window.__violations.push(event.effectiveDirective + ' ' + event.blockedURI));
"""


# The page's start-up has rendered the Codex status and let go of its buttons.
START_UP_DONE = """
const summary = document.querySelector('.status-summary');
return summary !== null && summary.dataset.status !== 'loading' && !document.getElementById('prepare').disabled;"""

class OneStart(unittest.TestCase):
    """One start of the test build under an X server of its own and one
    WebDriver session for all the checks of a class."""

    ARTIFACTS_NAME = "window"

    @classmethod
    def setUpClass(cls):
        cls.x = support.XServer()
        cls.sandbox = support.Sandbox()
        try:
            cls.driver = support.WebDriver(cls.program(), cls.sandbox, cls.sandbox.environment(
                cls.x.display, **cls.environment()), cls.ARTIFACTS_NAME)
            cls.started()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def program(cls):
        return support.TEST_PROGRAM

    @classmethod
    def environment(cls):
        """Variables of the start besides the sandbox's."""
        return {}

    @classmethod
    def started(cls):
        """Waits for what the checks need after the start."""

    @classmethod
    def tearDownClass(cls):
        failure = support.close_session(cls.driver) if getattr(cls, "driver", None) else None
        cls.x.stop()
        cls.sandbox.remove()
        if failure:
            raise AssertionError(failure)


class WindowSession(OneStart):
    """Many checks of the window, its bridge and its policies."""

    @classmethod
    def environment(cls):
        # The window's own modal confirmation dialog, which one check looks
        # at; under automation confirm() would otherwise get WebKit's.
        return {"BRELIX_TEST_WINDOW_CONFIRM": "1"}

    @classmethod
    def setUpClass(cls):
        cls.foreign = ForeignOrigin()
        super().setUpClass()

    @classmethod
    def started(cls):
        cls.window = wait_for(lambda: cls.x.mapped_toplevels(), what="the window")[0][0]
        cls.driver.script(WATCH_VIOLATIONS)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.foreign.stop()

    def invoke(self, command, args=None):
        return self.driver.invoke(command, args)

    def violations(self):
        return self.driver.script("return window.__violations.slice()")

    def wait_opened(self, sentinel):
        """Opens `sentinel` through the opener and waits until the log has it:
        everything handed to the opener before it has arrived by then."""
        self.assertEqual(self.invoke("plugin:opener|open_url", {"url": sentinel}), {"ok": None})
        return wait_for(lambda: sentinel in self.sandbox.opened() and self.sandbox.opened(),
                        what=f"the opener to receive {sentinel}")

    def test_window_geometry_and_identity(self):
        (window_id, width, height, x, y), = self.x.mapped_toplevels()
        self.assertEqual((width, height), (820, 720))
        self.assertEqual((x, y), ((self.x.width - 820) // 2, (self.x.height - 720) // 2), "centred")
        hints = self.x.property(window_id, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 680 by 600", hints)
        self.assertNotIn("maximum size", hints)
        self.assertIn(f'"{support.IDENTIFIER}", "{support.IDENTIFIER}"', self.x.property(window_id, "WM_CLASS"))
        self.assertIn("Icon (32 x 32)", self.x.property(window_id, "_NET_WM_ICON"))
        # GTK holds the minimum even against a direct resize; there is no maximum.
        try:
            self.x.x11("xdotool", "windowsize", window_id, "300", "200")
            wait_for(lambda: self.x.mapped_toplevels()[0][1:3] == (680, 600), what="the minimum size")
            self.x.x11("xdotool", "windowsize", window_id, "1250", "1000")
            wait_for(lambda: self.x.mapped_toplevels()[0][1:3] == (1250, 1000), what="a larger size")
        finally:
            self.x.x11("xdotool", "windowsize", window_id, "820", "720")
            wait_for(lambda: self.x.mapped_toplevels()[0][1:3] == (820, 720), what="the first size")

    def test_commands_through_the_bridge(self):
        status = self.invoke("get_status")
        self.assertIn("ok", status, status)
        self.assertEqual(status["ok"]["appVersion"], "1.5.0")
        lock = self.sandbox.app_data / "marketplace" / ".brelix-installer" / "operation.lock"
        self.assertTrue(lock.is_file(), "a status call takes the Codex root's lock")
        # The host's own errors are texts; a command's failure is its ClientError object.
        self.assertEqual(self.invoke("get_statuss", {"x": 1}), {"error": "command get_statuss not found"})
        missing = self.invoke("prepare_plugin", {"allowModified": False})
        self.assertIsInstance(missing["error"], str)
        self.assertFalse((self.sandbox.app_data / "marketplace" / ".agents").exists())
        not_ready = self.invoke("open_in_codex")
        self.assertEqual(not_ready["error"]["code"], "plugin_not_ready")
        self.assertEqual(set(not_ready["error"]), {"code", "message", "details"})
        self.assertIn("JSON object", self.invoke("get_status", [1, 2])["error"])
        cyclic = self.driver.async_script(
            "const args = {}; args.self = args;"
            "window.__brelix.invoke('get_status', args).then(() => done('resolved'), (e) => done(typeof e));")
        self.assertEqual(cyclic, "string")
        # A command that runs on a worker answers through the main thread, while
        # a synchronous one is answered meanwhile. Both work on the Codex root:
        # the check's status takes its turn with the commands, never refusing them.
        both = self.driver.async_script("""
            Promise.allSettled([window.__brelix.invoke('check_plugin_content_update'),
                                window.__brelix.invoke('get_status')])
              .then((results) => done(results.map((r) => r.status + ' ' + typeof (r.value ?? r.reason))));""")
        self.assertEqual(len(both), 2)
        self.assertEqual(both[1], "fulfilled object")
        self.assertTrue(both[0].endswith("object"), both)

        # The commands' own opener is the system's: the log directory, and the
        # Codex deep link once the marketplace is prepared.
        logs = self.invoke("open_logs")
        self.assertTrue(logs["ok"].endswith("/marketplace/.brelix-installer/logs"), logs)
        prepared = self.invoke("prepare_plugin", {"allowModified": False, "allowDowngrade": False})
        self.assertIn("ok", prepared, prepared)
        link = self.invoke("open_in_codex")["ok"]
        self.assertTrue(link.startswith("codex://"), link)
        opened = self.wait_opened("https://brelix.example/sentinel-commands")
        self.assertIn(link, opened)
        self.assertIn(logs["ok"], opened)

    def test_every_permission_row_both_ways(self):
        refused = [
            ("plugin:process|exit", {}),
            ("plugin:updater|download", {}),
            ("plugin:updater|install", {}),
            ("plugin:opener|open_path", {"path": str(self.sandbox.home)}),
            ("plugin:opener|reveal_item_in_dir", {"path": str(self.sandbox.home)}),
            ("plugin:opener|open_url", {"url": "http://brelix.example/refused-http"}),
            ("plugin:opener|open_url", {"url": "mailto:refused@brelix.example"}),
            ("plugin:opener|open_url", {"url": "tel:+100"}),
            ("plugin:opener|open_url", {"url": "ftp://brelix.example/refused-ftp"}),
            ("plugin:opener|open_url", {"url": "codex://refused"}),
            ("plugin:window|close", {}),
        ]
        for command, args in refused:
            with self.subTest(command=command, args=args):
                reply = self.invoke(command, args)
                self.assertIn("not allowed", reply.get("error", ""), reply)
        self.assertTrue(self.x.mapped_toplevels(), "exit was refused: the window is still there")

        self.assertEqual(self.invoke("plugin:opener|open_url", {"url": "https://brelix.example/granted"}), {"ok": None})
        for command, args in [("plugin:updater|check", {"allowDowngrades": False, "timeout": 2000}),
                              ("plugin:updater|download_and_install", {})]:
            with self.subTest(command=command):
                reply = self.invoke(command, args)
                # Granted: the updater itself answers (here: no network, nothing pending).
                self.assertNotIn("not allowed", str(reply.get("error", "")), reply)
        opened = self.wait_opened("https://brelix.example/sentinel-permissions")
        self.assertIn("https://brelix.example/granted", opened)
        self.assertFalse([line for line in opened if "refused" in line], opened)

    def test_security_policy_on_every_response(self):
        policy = expected_policy()
        for path, status in [("/index.html", 200), ("/assets/missing.js", 404), ("/plugin-bundle-files.json", 404),
                             ("/", 404), ("/index.html?query", 200)]:
            with self.subTest(path=path):
                reply = self.driver.async_script(
                    "fetch(arguments[0]).then((r) => done([r.status, r.headers.get('content-security-policy'),"
                    " r.headers.get('content-type')]), (e) => done(String(e)));", path)
                self.assertEqual(reply[0], status, reply)
                self.assertEqual(reply[1], policy)
        kinds = self.driver.async_script("""
            const paths = [...document.querySelectorAll('head > script[src], head > link[rel=stylesheet]')]
              .map((e) => e.getAttribute('src') || e.getAttribute('href')).filter((p) => p.startsWith('/'));
            Promise.all(paths.map((p) => fetch(p).then((r) => r.headers.get('content-type')))).then(done);""")
        self.assertEqual(sorted(kinds), ["text/css", "text/javascript"])

    def test_policy_refuses_inline_and_foreign_content(self):
        foreign = self.foreign.origin
        self.driver.script("""
            const inline = document.createElement('script');
            inline.textContent = 'window.__inlineRan = true;';
            document.head.append(inline);
            const script = document.createElement('script');
            script.src = arguments[0] + '/foreign.js';
            document.head.append(script);
            const image = document.createElement('img');
            image.src = arguments[0] + '/foreign.png';
            document.body.append(image);
            window.__connect = fetch(arguments[0] + '/connect').then(() => 'connected', (e) => 'refused');
            setTimeout('window.__evalRan = true;', 0);
        """, foreign)
        refusals = wait_for(lambda: len(self.violations()) >= 5 and self.violations(), what="the policy's refusals")
        joined = "\n".join(refusals)
        for directive in ("script-src", "img-src", "connect-src"):
            self.assertIn(directive, joined)
        self.assertIn(f"{foreign}/foreign.js", joined)
        self.assertIn(f"{foreign}/connect", joined)
        self.assertEqual(self.driver.async_script("window.__connect.then(done)"), "refused")
        self.assertIsNone(self.driver.script("return window.__inlineRan ?? window.__foreignRan ?? window.__evalRan ?? null"))
        self.assertEqual(self.foreign.requests, [], "nothing reached the other origin")

    def test_other_origins_never_load(self):
        self.driver.script("location.href = arguments[0] + '/navigated'; window.open(arguments[0] + '/popup');",
                           self.foreign.origin)
        # A round trip through the bridge: the refused navigation has been decided by then.
        self.assertIn("ok", self.invoke("get_status"))
        self.assertEqual(self.driver.script("return location.href"), "brelix://app/index.html")
        self.assertEqual(len(self.x.mapped_toplevels()), 1)
        self.assertEqual(self.foreign.requests, [])

    def test_link_interception(self):
        # (href, target, event options, intercepted, reaches the opener)
        cases = [
            ("https://a.example/blank", "_blank", {}, True, True),
            ("https://a.example/plain", "", {}, False, False),
            ("https://a.example/control", "", {"ctrlKey": True}, True, True),
            ("https://a.example/shift", "", {"shiftKey": True}, True, True),
            ("https://a.example/meta", "_blank", {"metaKey": True}, False, False),
            ("https://a.example/alt", "_blank", {"altKey": True}, False, False),
            ("https://a.example/middle", "_blank", {"button": 1}, False, False),
            ("http://a.example/http", "_blank", {}, True, False),
            ("mailto:someone@a.example", "_blank", {}, True, False),
            ("tel:+100", "_blank", {}, True, False),
            ("ftp://a.example/ftp", "_blank", {}, False, False),
            ("codex://a.example/codex", "_blank", {}, False, False),
            ("", "_blank", {}, False, False),
        ]
        results = self.driver.script("""
            const results = [];
            for (const [href, target, options] of arguments[0]) {
              const link = document.createElement('a');
              if (href) link.href = href;
              link.target = target;
              link.textContent = 'link';
              document.body.append(link);
              const event = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, ...options });
              link.dispatchEvent(event);
              results.push(event.defaultPrevented);
              link.remove();
            }
            return results;""", [[href, target, options] for href, target, options, _, _ in cases])
        for case, prevented in zip(cases, results):
            self.assertEqual(prevented, case[3], case)

        # The first link of the composed path counts, inside a shadow tree too;
        # a click that the page has cancelled is left alone.
        self.driver.script("""
            const host = document.createElement('div');
            const link = document.createElement('a');
            link.href = 'https://a.example/shadow';
            link.target = '_blank';
            const inner = document.createElement('span');
            link.append(inner);
            host.attachShadow({ mode: 'open' }).append(link);
            document.body.append(host);
            inner.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true }));
            const cancelled = document.createElement('a');
            cancelled.href = 'https://a.example/cancelled';
            cancelled.target = '_blank';
            cancelled.addEventListener('click', (event) => event.preventDefault());
            document.body.append(cancelled);
            cancelled.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
            host.remove();
            cancelled.remove();""")

        # A real click on the page's own footer link.
        footer_link = self.driver.script("return document.querySelector('footer a[target=_blank]').href")
        self.driver.click("footer a[target=_blank]")
        opened = self.wait_opened("https://a.example/sentinel-links")
        for case in cases:
            self.assertEqual(case[0] in opened, case[4], case)
        self.assertIn("https://a.example/shadow", opened)
        self.assertNotIn("https://a.example/cancelled", opened)
        self.assertIn(footer_link, opened)
        self.assertEqual(self.driver.script("return location.href"), "brelix://app/index.html")

    def test_confirm_is_a_modal_dialog_of_the_window(self):
        for key, answer in [("Return", True), ("Escape", False)]:
            with self.subTest(key=key):
                self.driver.script("window.__answer = undefined;"
                                   "setTimeout(() => { window.__answer = confirm('Удалить файлы?'); }, 0);")
                dialog = wait_for(lambda: [w for w in self.x.mapped_toplevels() if w[0] != self.window],
                                  what="the confirmation dialog")[0][0]
                self.assertIn(self.window, self.x.property(dialog, "WM_TRANSIENT_FOR"))
                self.assertIn("_NET_WM_STATE_MODAL", self.x.property(dialog, "_NET_WM_STATE"))
                self.x.x11("xdotool", "windowfocus", "--sync", dialog)
                self.x.x11("xdotool", "key", "--clearmodifiers", key)
                wait_for(lambda: len(self.x.mapped_toplevels()) == 1, what="the dialog to close")
                self.assertEqual(self.driver.script("return window.__answer"), answer)

    def test_clipboard_write_after_a_click(self):
        self.driver.script("""
            const button = document.createElement('button');
            button.id = 'copy-test';
            button.textContent = 'copy';
            button.addEventListener('click', () => navigator.clipboard.writeText('brelix clipboard')
              .then(() => { window.__copied = 'ok'; }, (e) => { window.__copied = String(e); }));
            document.body.prepend(button);""")
        self.driver.click("#copy-test")
        self.assertEqual(wait_for(lambda: self.driver.script("return window.__copied ?? null")), "ok")
        self.driver.script("document.getElementById('copy-test').remove()")

    def test_events_wait_for_their_first_listener(self):
        received = self.driver.script("""
            window.__brelixEvent('test://early', { n: 1 });
            window.__brelixEvent('test://early', { n: 2 });
            const seen = [];
            const stop = window.__brelix.listen('test://early', (payload) => seen.push(payload.n));
            window.__brelixEvent('test://early', { n: 3 });
            stop();
            window.__brelixEvent('test://early', { n: 4 });
            return seen;""")
        self.assertEqual(received, [1, 2, 3])

    def test_screenshot(self):
        self.driver.async_script(
            "window.scrollTo(0, 0); requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        support.ARTIFACTS_DIR.mkdir(parents=True, exist_ok=True)
        png = self.driver.screenshot(support.ARTIFACTS_DIR / "window.png")
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        # The page is laid out in its own fonts: its style sheet and fonts loaded.
        self.assertTrue(self.driver.async_script(
            "document.fonts.ready.then(() => done(getComputedStyle(document.body).fontFamily.startsWith('Manrope')"
            " && [...document.fonts].some((f) => f.status === 'loaded')));"))


class SlowDisk(OneStart):
    """The page's own buttons, pressed through WebDriver, on a disk that a fail
    point stalls: the one full sync of a prepare's staged files waits for as
    long as the test holds it. Here confirm() gets WebKit's dialog, which
    WebDriver's alert commands answer."""

    BUTTONS = ["prepare", "remove", "verify", "update", "logs", "claude-prepare", "claude-remove"]
    REMOVE_QUESTION = ("Удалить только неизменённые файлы, подготовленные этим приложением? "
                       "Плагин и OAuth в Codex не изменятся.")
    ARTIFACTS_NAME = "slow-disk"
    SYNC_POINT = "deferred_syncs.sync_all"

    @classmethod
    def environment(cls):
        cls.hold = cls.sandbox.root / "disk.held"
        cls.trace = cls.sandbox.root / "failpoints.trace"
        return {"BRELIX_FAILPOINT": f"{cls.SYNC_POINT}:hold={cls.hold}",
                "BRELIX_FAILPOINT_TRACE": str(cls.trace)}

    @classmethod
    def started(cls):
        wait_for(lambda: cls.driver.script(START_UP_DONE), timeout=60, what="the page's start-up")

    @property
    def entry_file(self):
        return self.sandbox.app_data / "marketplace" / ".agents" / "plugins" / "marketplace.json"

    def syncs_reached(self):
        return self.trace.read_text().splitlines().count(self.SYNC_POINT) if self.trace.exists() else 0

    def page(self):
        """What the page shows: its Codex notice, which buttons are disabled and
        the Codex status title."""
        return self.driver.script("""
            const notice = document.getElementById('notice');
            return { notice: notice.hidden ? null : notice.className + ' ' + notice.textContent,
                     disabled: arguments[0].filter((id) => document.getElementById(id).disabled),
                     title: document.getElementById('status-title').textContent };""", self.BUTTONS)

    def press_prepare(self):
        """Presses "Начать установку" with the disk stalled, and once the
        prepare waits in its sync reads the page and takes a screenshot; then
        lets the disk go on and waits for the prepare's notice. Returns the
        page as read, the page after the screenshot and the notice."""
        support.ARTIFACTS_DIR.mkdir(parents=True, exist_ok=True)
        # The Codex card at the top of the screenshot.
        self.driver.script("window.scrollTo(0, 0);")
        syncs = self.syncs_reached()
        self.hold.write_text("")
        try:
            self.driver.click("#prepare")
            wait_for(lambda: self.syncs_reached() > syncs, timeout=60, what="the prepare's sync")
            during = self.page()
            time.sleep(0.3)  # past the buttons' colour transition
            self.driver.screenshot(support.ARTIFACTS_DIR / "slow-disk-busy.png")
            after_screenshot = self.page()
        finally:
            self.hold.unlink(missing_ok=True)
        notice = wait_for(lambda: self.page()["notice"], timeout=60, what="the prepare's notice")
        return during, after_screenshot, notice

    def test_window_answers_while_a_prepare_writes(self):
        if self.entry_file.exists():
            self.assertIn("ok", self.driver.invoke("remove_prepared_files"))
            self.driver.click("#verify")
            wait_for(lambda: self.page()["notice"], what="the page's status after the removal")
        during, after_screenshot, notice = self.press_prepare()
        # While the prepare waits in its sync the page answers, in its busy
        # state: every action button disabled, no outcome yet.
        self.assertEqual(during["notice"], None, during)
        self.assertEqual(during["disabled"], self.BUTTONS)
        self.assertEqual(after_screenshot, during, "the screenshot was taken while the prepare ran")
        self.assertIn("notice-success", notice)
        self.assertNotIn("verify", self.page()["disabled"])
        self.assertTrue(self.entry_file.is_file())

    def alert(self, action):
        return self.driver.request("POST", self.driver.session_path(f"/alert/{action}"), {})

    def test_dismissing_the_confirmation_is_cancel(self):
        if not self.entry_file.is_file():
            self.press_prepare()
        before = self.page()
        self.assertNotIn("remove", before["disabled"])
        self.driver.click("#remove")
        self.assertEqual(self.driver.request("GET", self.driver.session_path("/alert/text")), self.REMOVE_QUESTION)
        self.alert("dismiss")
        # The next call is answered (no "unexpected alert open"), and the page
        # did nothing, as after Cancel: no command, the card as it was.
        self.assertEqual(self.page(), before)
        with self.assertRaises(support.WebDriverError) as no_alert:
            self.driver.request("GET", self.driver.session_path("/alert/text"))
        self.assertEqual(no_alert.exception.value["error"], "no such alert")
        self.assertTrue(self.entry_file.is_file())

        # Accepting the same question removes the files.
        self.driver.click("#remove")
        self.alert("accept")
        notice = wait_for(lambda: self.page()["notice"], timeout=60, what="the removal's notice")
        self.assertIn("notice-success", notice)
        self.assertFalse(self.entry_file.exists())


class CloseWhileACommandRuns(OneStart):
    """Closing the window while a prepare runs: the window goes at once, the
    prepare finishes its work on disk, its answer is dropped and the process
    ends normally."""

    ARTIFACTS_NAME = "close-while-running"

    @classmethod
    def environment(cls):
        # The prepare's sync waits for as long as the test holds the disk.
        cls.hold = cls.sandbox.root / "disk.held"
        cls.trace = cls.sandbox.root / "failpoints.trace"
        return {"BRELIX_FAILPOINT": f"deferred_syncs.sync_all:hold={cls.hold}",
                "BRELIX_FAILPOINT_TRACE": str(cls.trace)}

    @classmethod
    def started(cls):
        wait_for(lambda: cls.driver.script(START_UP_DONE), timeout=60, what="the page's start-up")

    def test_the_prepare_finishes_and_the_process_ends(self):
        self.hold.write_text("")
        self.driver.click("#prepare")
        wait_for(lambda: self.trace.exists() and "deferred_syncs.sync_all" in self.trace.read_text(), timeout=60,
                 what="the prepare's sync")
        try:
            self.driver.script("window.close();")
        except support.WebDriverError:
            pass  # the session may end with the window
        wait_for(lambda: not self.x.mapped_toplevels(), what="the window to close")
        self.assertIsNone(self.driver.exit_status(timeout=0), "the process ended before the prepare did")
        self.hold.unlink()
        self.assertEqual(self.driver.exit_status(timeout=60), 0)
        marketplace = self.sandbox.app_data / "marketplace"
        self.assertTrue((marketplace / ".brelix-installer" / "installed-state.json").is_file(), "the prepare finished")
        self.assertTrue((marketplace / ".agents" / "plugins" / "marketplace.json").is_file())
        self.assertEqual(list((marketplace / ".brelix-installer" / "transactions").iterdir()), [])


class Restart(unittest.TestCase):
    def test_restart_starts_the_program_anew(self):
        x = support.XServer()
        sandbox = support.Sandbox()
        driver = None
        try:
            driver = support.WebDriver(support.TEST_PROGRAM, sandbox, sandbox.environment(x.display), "restart")
            first = wait_for(lambda: x.mapped_toplevels(), what="the window")[0][0]
            pid = x.x11("xdotool", "getwindowpid", first).stdout.strip()
            # X may hand the new window the old one's id, so the old one is marked.
            x.x11("xprop", "-id", first, "-f", "_BRELIX_TEST_MARK", "8s", "-set", "_BRELIX_TEST_MARK", "first start")
            self.assertIn("first start", x.property(first, "_BRELIX_TEST_MARK"))
            try:
                driver.script("setTimeout(() => window.__brelix.invoke('plugin:process|restart', {}), 200);")
            except support.WebDriverError:
                pass  # the process may already have been replaced before WebDriver heard back

            second = support.wait_or_report(lambda: x.unmarked_toplevels("_BRELIX_TEST_MARK"), int(pid or 0),
                                            driver.log_path, timeout=120, what="the window of the new start",
                                            x=x)[0][0]
            self.assertEqual(x.x11("xdotool", "getwindowpid", second).stdout.strip(), pid,
                             "the same process, now running the executable anew")
            self.assertEqual(len(x.mapped_toplevels()), 1, "the old window is gone")
            # The new start is no session's, so closing the session leaves it
            # running; the test ends it with a signal it has no handler for.
            os.kill(int(pid), signal.SIGTERM)
            self.assertEqual(driver.exit_status(), 128 + signal.SIGTERM)
        finally:
            if driver:
                driver.close()
            x.stop()
            sandbox.remove()


class FatalStarts(unittest.TestCase):
    def run_program(self, program, environment):
        return subprocess.run([program], env=environment, capture_output=True, text=True, timeout=60)

    def test_no_display(self):
        sandbox = support.Sandbox()
        try:
            # No display at all, and one that does not answer.
            for program, display in [(support.PROGRAM, None), (support.TEST_PROGRAM, None),
                                     (support.PROGRAM, ":64999")]:
                with self.subTest(program=program, display=display):
                    ended = self.run_program(program, sandbox.environment(display))
                    self.assertEqual(ended.returncode, 101)
                    self.assertTrue(ended.stderr.startswith("failed to run Brelix Plugin Tomsu: cannot open display"),
                                    ended.stderr)
                    self.assertEqual(len(ended.stderr.splitlines()), 1, ended.stderr)
        finally:
            sandbox.remove()

    def test_context_failure_after_registration_and_before_any_window(self):
        x = support.XServer()
        sandbox = support.Sandbox()
        try:
            ended = self.run_program(support.TEST_PROGRAM, sandbox.environment(
                x.display, BRELIX_TEST_FAIL_CONTEXT="1", BRELIX_TEST_PRINT_REGISTRATIONS="1"))
            self.assertEqual(ended.returncode, 101)
            lines = ended.stderr.splitlines()
            self.assertEqual(lines[0], "registered: opener, process, updater, commands")
            self.assertTrue(lines[1].startswith("the generated application context failed while it was being created"))
            self.assertEqual(len(lines), 2)
            self.assertEqual(x.toplevels(), [])
            self.assertFalse(sandbox.app_data.exists(), "nothing was started that writes")
        finally:
            x.stop()
            sandbox.remove()


class Install(unittest.TestCase):
    """`cmake --install` into a temporary prefix gives the desktop layout, and
    the installed launcher starts the shipped program, which reads neither
    arguments nor test variables."""

    def test_installed_layout_starts_the_shipped_program(self):
        sandbox = support.Sandbox()
        prefix = sandbox.root / "prefix"
        try:
            subprocess.run(["cmake", "--install", os.environ["BRELIX_BINARY_DIR"], "--prefix", str(prefix),
                            "--component", "program"], check=True, capture_output=True, timeout=120)
            name = "brelix-codex-plugin-installer"
            program_dir = prefix / "lib" / name
            self.assertTrue(os.access(program_dir / name, os.X_OK))
            # Installed stripped; the build tree's copy keeps its debug information.
            def sections(program):
                return subprocess.run(["readelf", "-S", "-W", str(program)],
                                      capture_output=True, text=True, check=True).stdout
            self.assertNotIn(".debug_info", sections(program_dir / name))
            self.assertNotIn(".symtab", sections(program_dir / name))
            self.assertIn(".debug_info", sections(pathlib.Path(os.environ["BRELIX_BINARY_DIR"]) / name))
            self.assertTrue((program_dir / "plugin-bundle").is_dir())
            self.assertTrue((program_dir / "plugin-bundle-files.json").is_file())
            launcher = prefix / "bin" / name
            self.assertTrue(launcher.is_symlink())
            self.assertEqual(launcher.resolve(), (program_dir / name).resolve())

            entry = dict(line.split("=", 1) for line in
                         (prefix / "share" / "applications" / f"{support.IDENTIFIER}.desktop").read_text().splitlines()
                         if "=" in line)
            self.assertEqual(entry["Exec"], str(launcher))
            self.assertEqual(entry["Name"], support.TITLE)
            self.assertEqual(entry["Icon"], support.IDENTIFIER)
            self.assertEqual(entry["StartupWMClass"], support.IDENTIFIER)
            for size in (32, 128, 256):
                png = (prefix / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" /
                       f"{support.IDENTIFIER}.png").read_bytes()
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual((int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")), (size, size))

            # Only the test build can be driven by WebDriver.
            def imports(program):
                return subprocess.run(["nm", "-D", "--undefined-only", str(program)],
                                      capture_output=True, text=True, check=True).stdout
            self.assertIn("webkit_web_context_set_automation_allowed", imports(support.TEST_PROGRAM))
            self.assertNotIn("webkit_web_context_set_automation_allowed", imports(program_dir / name))

            x = support.XServer()
            program = subprocess.Popen([str(launcher), "--automation"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=sandbox.environment(
                                           x.display, BRELIX_TEST_FAIL_CONTEXT="1"))
            try:
                wait_for(lambda: x.mapped_toplevels(), what="the installed program's window")
                # The page's start-up reaches the commands, which find the installed bundle.
                lock = sandbox.app_data / "marketplace" / ".brelix-installer" / "operation.lock"
                wait_for(lock.exists, what="the page's first status call")
            finally:
                program.terminate()
                ended = program.wait(timeout=30)
                x.stop()
            # The program has no handler for SIGTERM: that signal, and nothing
            # before it, is what must have ended it.
            self.assertEqual(ended, -signal.SIGTERM, "the installed program did not end by the SIGTERM it was sent")
        finally:
            sandbox.remove()


if __name__ == "__main__":
    unittest.main()
