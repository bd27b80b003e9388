#!/usr/bin/env python3
"""Whether the window stays responsive while a prepare writes and syncs: the
test build under WebDriver, with the disk made slow, presses "Начать установку"
and keeps asking the page a small question (a script call) until the prepare's
notice appears. Prints the longest wait for one script call and the prepare's
duration, and "shell/frozen ratio <x.xx>", the one over the other: near 1 when
the window is frozen for the whole prepare, near 0 when it keeps answering.

The disk is slowed either by strace's fault injection (--strace: every fsync,
fdatasync and rename of the program and its WebKit helpers waits 100 ms, as
on a slow disk) or by a fail point of the test build (--failpoint SPEC,
for example copy_file_synced.sync:sleep=100). Never fails the build."""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "shell"))
import support  # noqa: E402

SLOW_CALLS = "fsync,fdatasync,rename,renameat,renameat2"

START_UP_DONE = """
const summary = document.querySelector('.status-summary');
return summary !== null && summary.dataset.status !== 'loading' && !document.getElementById('prepare').disabled;"""
NOTICE = """
const notice = document.getElementById('notice');
return notice.hidden ? null : [notice.className, notice.textContent];"""


def strace_wrapper(directory, program, delay_ms):
    wrapper = pathlib.Path(directory) / "slow-disk"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"exec strace -f --seccomp-bpf -qq -o /dev/null -e trace={SLOW_CALLS} "
        f"-e inject={SLOW_CALLS}:delay_exit={delay_ms * 1000} -- {program} \"$@\"\n")
    wrapper.chmod(0o755)
    return str(wrapper)


def one_prepare(driver):
    """(longest script wait, prepare duration) in seconds, or None when the
    prepare met the page's own start-up check on the root's lock."""
    started = time.monotonic()
    driver.script("document.getElementById('prepare').click();")
    longest = time.monotonic() - started
    while True:
        asked = time.monotonic()
        notice = driver.script(NOTICE)
        answered = time.monotonic()
        longest = max(longest, answered - asked)
        if notice is not None:
            break
    duration = answered - started
    if "notice-error" in notice[0]:
        if "Другая копия установщика уже меняет файлы" in notice[1]:
            return None
        raise RuntimeError(f"the prepare failed: {notice[1]}")
    return longest, duration


def measure(program, extra_environment, runs):
    results = []
    for run in range(runs):
        x = support.XServer()
        sandbox = support.Sandbox()
        driver = None
        try:
            driver = support.WebDriver(program, sandbox, sandbox.environment(x.display, **extra_environment),
                                       "frozen-window")
            support.wait_for(lambda: driver.script(START_UP_DONE), timeout=60, what="the page's start-up")
            for _ in range(20):
                result = one_prepare(driver)
                if result is not None:
                    break
                time.sleep(0.2)
            else:
                raise RuntimeError("the root stayed locked")
            results.append(result)
            print(f"  run {run + 1}: longest script wait {result[0]:.3f} s, prepare {result[1]:.3f} s", flush=True)
        finally:
            if driver:
                driver.close()
            x.stop()
            sandbox.remove()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    slow = parser.add_mutually_exclusive_group(required=True)
    slow.add_argument("--strace", action="store_true", help="slow every fsync and rename by 100 ms with strace")
    slow.add_argument("--failpoint", help="a fail-point spec of the test build, e.g. copy_file_synced.sync:sleep=100")
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    program = support.TEST_PROGRAM or str(pathlib.Path(__file__).resolve().parents[1] / "build" /
                                          "brelix-codex-plugin-installer-test")
    with tempfile.TemporaryDirectory() as directory:
        if arguments.strace:
            program, environment = strace_wrapper(directory, program, 100), {}
        else:
            environment = {"BRELIX_FAILPOINT": arguments.failpoint}
        results = measure(program, environment, arguments.runs)
    longest = statistics.median(r[0] for r in results)
    duration = statistics.median(r[1] for r in results)
    print(f"shell/frozen-window longest script wait {longest:.3f} s during a prepare of {duration:.3f} s (medians)")
    print(f"shell/frozen ratio {longest / duration:.2f}")


if __name__ == "__main__":
    main()
