"""The window updates itself end to end: version 1.5.0 installed in a
temporary prefix as `make install` lays it out (its test build, which reads
the update feed, key and CA from the environment), version 1.6.0 of the same
sources published with tools/release_app on a loopback HTTPS server with a
test CA; the page's bridge checks, downloads and installs with progress
events and restarts, and 1.6.0 runs from the same directory and reports
itself as 1.6.0."""
import base64
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import unittest

SOURCE_DIR = pathlib.Path(os.environ["BRELIX_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "shell"))
import support  # noqa: E402  (the window's test helpers)
from support import wait_for  # noqa: E402

NAME = "brelix-codex-plugin-installer"
OLD_PROGRAM = pathlib.Path(os.environ["BRELIX_TEST_PROGRAM"])
NEW_PROGRAM = pathlib.Path(os.environ["BRELIX_NEXT_TEST_PROGRAM"])
NEW_VERSION = os.environ["BRELIX_NEXT_VERSION"]


def run(*command, **options):
    return subprocess.run([str(part) for part in command], check=True, capture_output=True, timeout=300, **options)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def install_test_build(prefix, program):
    """`make install`'s layout in `prefix`, with `program` as the executable."""
    run("cmake", "--install", os.environ["BRELIX_BINARY_DIR"], "--prefix", prefix, "--component", "program")
    program_dir = prefix / "lib" / NAME
    shutil.copy2(program, program_dir / NAME)
    return program_dir


def make_certificates(directory):
    """A test CA and a certificate for 127.0.0.1 signed by it, made by openssl."""
    directory.mkdir()
    ca_key, ca = directory / "ca.key", directory / "ca.pem"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Brelix Update Test Root",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, request, leaf, extensions = (directory / name for name in ("server.key", "server.csr", "leaf.pem", "ext"))
    extensions.write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", leaf, "-days", "2", "-extfile", extensions)
    chain = directory / "server.pem"
    chain.write_bytes(leaf.read_bytes() + ca.read_bytes())
    return ca, chain, key


def window_pid(x, window):
    """The process of an X window, once the window names it."""
    text = x.x11("xdotool", "getwindowpid", window).stdout.strip()
    return int(text) if text else None


def still_ours(pid, root):
    """Whether `pid` still runs a program from below `root`."""
    try:
        return os.readlink(f"/proc/{pid}/exe").startswith(str(root))
    except OSError:
        return False


class HttpsServer:
    """tests/content/https_server.py serving `root` on 127.0.0.1, port 0."""

    def __init__(self, root, chain, key):
        self.process = subprocess.Popen(
            [sys.executable, str(SOURCE_DIR / "tests" / "content" / "https_server.py"), "--root", str(root),
             "--cert", str(chain), "--key", str(key)], stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("the HTTPS server did not start")
        self.origin = "https://127.0.0.1:" + line.split()[1]

    def stop(self):
        """Ends the server with SIGTERM, for which it has no handler. Returns
        what went wrong when something else ended it (a traceback before,
        say), else None."""
        self.process.terminate()
        ended = self.process.wait(timeout=10)
        self.process.stdout.close()
        return None if ended == -signal.SIGTERM else f"the HTTPS server ended with {ended}, not by SIGTERM"


class SelfUpdate(unittest.TestCase):
    def test_the_installed_window_updates_itself_and_restarts_as_the_new_version(self):
        sandbox = support.Sandbox()
        x = support.XServer()
        server = driver = pid = server_end = None
        program_end = expected_end = 0
        try:
            root = sandbox.root
            program_dir = install_test_build(root / "prefix", OLD_PROGRAM)
            release_dir = install_test_build(root / "release", NEW_PROGRAM)

            run("minisign", "-G", "-W", "-p", root / "minisign.pub", "-s", root / "minisign.key")
            ca, chain, key = make_certificates(root / "tls")
            www = root / "www"
            server = HttpsServer(www, chain, key)
            run(SOURCE_DIR / "tools" / "release_app" / "release-app", "--installed", release_dir,
                "--version", NEW_VERSION, "--url-base", server.origin + "/codex-plugin-downloads/",
                "--secret-key", root / "minisign.key", "--output", www / "codex-plugin-downloads",
                "--notes", "Signed test release.")
            archive = www / "codex-plugin-downloads" / f"{NAME}-{NEW_VERSION}-linux-x86_64.tar.gz"

            environment = sandbox.environment(
                x.display,
                BRELIX_TEST_UPDATE_FEED=server.origin + "/codex-plugin-downloads/latest.json",
                BRELIX_TEST_UPDATE_PUBKEY=base64.b64encode((root / "minisign.pub").read_bytes()).decode(),
                BRELIX_TEST_UPDATE_CA_FILE=str(ca))
            driver = support.WebDriver(str(program_dir / NAME), sandbox, environment, "self-update")
            first = wait_for(lambda: x.mapped_toplevels(), what="the window")[0][0]
            pid = wait_for(lambda: window_pid(x, first), what="the window's process")
            self.assertEqual(pathlib.Path(os.readlink(f"/proc/{pid}/exe")), program_dir / NAME)

            # The page's own check at start finds the update and offers it (the
            # page builds its markup from its script, so the button may not be
            # there yet at the first look).
            support.wait_or_report(
                lambda: driver.script("return document.getElementById('install-update')?.textContent ?? null;")
                == f"Обновить до {NEW_VERSION}", pid, driver.log_path, timeout=60, what="the page's update panel")
            self.assertFalse(driver.script("return document.getElementById('update-panel').hidden;"))

            driver.script("window.__updateEvents = [];"
                          "window.__brelix.listen('updater://download', (event) => window.__updateEvents.push(event));")
            checked = driver.invoke("plugin:updater|check", {"allowDowngrades": False, "timeout": 15000})
            published = json.loads((www / "codex-plugin-downloads" / "latest.json").read_text())
            self.assertEqual(checked, {"ok": {"version": NEW_VERSION, "currentVersion": "1.5.0",
                                              "body": "Signed test release.", "date": published["pub_date"]}})
            self.assertEqual(driver.invoke("plugin:updater|download_and_install", {}), {"ok": None})

            events = driver.script("return window.__updateEvents;")
            size = archive.stat().st_size
            self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}})
            self.assertEqual(events[-1], {"event": "Finished"})
            self.assertEqual({event["event"] for event in events[1:-1]}, {"Progress"})
            self.assertEqual(sum(event["data"]["chunkLength"] for event in events[1:-1]), size)
            self.assertEqual(sha256(program_dir / NAME), sha256(NEW_PROGRAM))
            self.assertEqual(sorted(os.listdir(program_dir.parent)), [NAME], "the old version is deleted")

            # X may hand the new window the old one's id, so the old one is marked.
            x.x11("xprop", "-id", first, "-f", "_BRELIX_TEST_MARK", "8s", "-set", "_BRELIX_TEST_MARK", "1.5.0")
            driver.script("setTimeout(() => window.__brelix.invoke('plugin:process|restart', {}), 100);")

            # Generous waits: under a loaded ctest -j the window's start has taken over a minute.
            second = support.wait_or_report(lambda: x.unmarked_toplevels("_BRELIX_TEST_MARK"), pid, driver.log_path,
                                            timeout=120, what="the window of the new version", x=x)[0][0]
            self.assertEqual(wait_for(lambda: window_pid(x, second), what="the new window's process"), pid)
            # The process now runs the new executable from the same directory.
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), str(program_dir / NAME))
            self.assertEqual(sha256(f"/proc/{pid}/exe"), sha256(NEW_PROGRAM))

            # And the new executable is the new version, as the restarted
            # program tells it: on its page, in get_status, and to its updater,
            # which finds nothing newer on the feed. The new start is no
            # session's, so a second WebDriver attaches to it.
            restarted = support.AttachedWebDriver(support.process_environment(pid)["WEBKIT_INSPECTOR_SERVER"],
                                                  "self-update-restarted")
            try:
                shown = support.wait_or_report(
                    lambda: restarted.script("return document.getElementById('version')?.textContent || null;"),
                    pid, restarted.log_path, timeout=60, what="the restarted page's version")
                self.assertEqual(shown, f"v{NEW_VERSION}")
                status = restarted.invoke("get_status")
                self.assertIn("ok", status)
                self.assertEqual(status["ok"]["appVersion"], NEW_VERSION)
                self.assertEqual(restarted.invoke("plugin:updater|check", {"allowDowngrades": False, "timeout": 15000}),
                                 {"ok": None})
            finally:
                restarted.close()
        finally:
            if driver:
                driver.close()
                # The new start is no session's and stays: the test ends it
                # with a signal it has no handler for.
                if pid and still_ours(pid, sandbox.root):
                    os.kill(pid, signal.SIGTERM)
                    expected_end = 128 + signal.SIGTERM
                program_end = driver.exit_status()
            if server:
                server_end = server.stop()
            x.stop()
            sandbox.remove()
        self.assertEqual(program_end, expected_end, "how the program ended")
        self.assertIsNone(server_end)


if __name__ == "__main__":
    unittest.main()
