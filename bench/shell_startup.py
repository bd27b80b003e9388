#!/usr/bin/env python3
"""Startup of the window: from exec until the page's first command has reached
the commands (its status call takes the Codex root's lock file), against a bare
WebKitGTK window of our own (shell_reference_window) that loads one static page,
in the same run on the same X server. Runs alternate; medians are compared.
Prints "shell/startup ratio <x.xx>" and the resident memory (PSS and RSS of the
process and its WebKit helpers) of both at that moment. Never fails the build."""
import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "shell"))
import support  # noqa: E402

RUNS = 7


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


def memory_mib(pid):
    """(PSS, RSS) of the process and its descendants, in MiB. RSS counts the
    libraries the processes share once for each of them; PSS shares them out."""
    totals = {"Pss:": 0, "Rss:": 0}
    for member in descendants(pid):
        try:
            for line in pathlib.Path(f"/proc/{member}/smaps_rollup").read_text().splitlines():
                key = line.split(maxsplit=1)[0] if line else ""
                if key in totals:
                    totals[key] += int(line.split()[1])
        except OSError:
            pass
    return totals["Pss:"] / 1024, totals["Rss:"] / 1024


def one_start(command, marker, environment):
    """Seconds from exec until `marker` exists, and the memory then."""
    start = time.monotonic()
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not marker.exists():
            if process.poll() is not None or time.monotonic() - start > 60:
                raise RuntimeError(f"{pathlib.Path(command[0]).name} ended (status {process.poll()}) "
                                   "or stalled before its page was ready")
            time.sleep(0.002)
        elapsed = time.monotonic() - start
        return elapsed, memory_mib(process.pid)
    finally:
        process.terminate()
        process.wait(timeout=30)


def main():
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    program = build_dir / "brelix-codex-plugin-installer"
    reference = build_dir / "shell_reference_window"
    if not (program.exists() and reference.exists()):
        print("shell/startup skipped: the window is not built")
        return
    x = support.XServer()
    times = {"program": [], "reference": []}
    memory = {"program": [], "reference": []}
    try:
        for _ in range(RUNS):
            for kind in ("reference", "program"):
                sandbox = support.Sandbox()
                try:
                    environment = sandbox.environment(x.display)
                    if kind == "program":
                        marker = sandbox.data / support.IDENTIFIER / "marketplace" / ".brelix-installer" / "operation.lock"
                        command = [str(program)]
                    else:
                        marker = sandbox.root / "loaded"
                        command = [str(reference), str(marker)]
                    elapsed, mib = one_start(command, marker, environment)
                    times[kind].append(elapsed)
                    memory[kind].append(mib)
                except RuntimeError as failure:
                    # One start that fails is reported and left out; the medians
                    # are of the starts that finished.
                    print(f"shell/startup: {failure}")
                finally:
                    sandbox.remove()
    finally:
        x.stop()
    program_time, reference_time = statistics.median(times["program"]), statistics.median(times["reference"])
    print(f"shell/startup ratio {program_time / reference_time:.2f}")
    print(f"shell/startup program {program_time * 1000:.0f} ms, reference {reference_time * 1000:.0f} ms "
          f"(medians of {len(times['program'])} and {len(times['reference'])} starts)")
    for kind in ("program", "reference"):
        pss = statistics.median(m[0] for m in memory[kind])
        rss = statistics.median(m[1] for m in memory[kind])
        print(f"shell/startup memory {kind}: {pss:.0f} MiB PSS, {rss:.0f} MiB RSS (with WebKit's processes)")


if __name__ == "__main__":
    try:
        main()
    except Exception as failure:  # a benchmark never fails the build
        print(f"shell/startup did not finish: {failure}")
