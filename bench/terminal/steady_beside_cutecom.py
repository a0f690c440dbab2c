#!/usr/bin/env python3
"""CPU for a steady stream: the terminal page beside cutecom (Debian's serial terminal).

The same 11.52 KB/s of text lines (115200 baud, full), handed to a pseudo-terminal every
1 ms as a USB bridge does (or every T ms with --tick-ms T), goes to the terminal page
(terminal_flood_bench's page-steady phase, in a process of its own) and to cutecom, in rounds that alternate which goes first. Each
program's CPU time (user + system, all its threads, from /proc) is counted from the start of
the stream to its end, the same way for both.

Needs an X display (run under xvfb-run), cutecom and xdotool; cutecom runs with a home
directory of its own, so the user's settings are neither read nor changed.

    xvfb-run -a -s "-screen 0 1280x1024x24" \\
        python3 bench/terminal/steady_beside_cutecom.py build/bench/bench/terminal/terminal_flood_bench
    # --seconds S --rounds R --tick-ms T
"""

import argparse
import contextlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

BYTES_PER_SECOND = 11520
LINE = 32


def text_lines(count):
    out = bytearray()
    line = 0
    while len(out) < count:
        line += 1
        out += b"LINE %010d ABCDEFGHIJKLMN\r\n" % line
    return bytes(out[:count])


def cpu_seconds(pid):
    # utime and stime of the whole process, exited threads included, in clock ticks.
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stream(master, data, tick_ms):
    start = time.monotonic()
    sent = 0
    ms = 0
    while sent < len(data):
        ms += tick_ms
        delay = start + ms / 1000 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        due = min(len(data), BYTES_PER_SECOND * ms // 1000)
        if due > sent:
            os.write(master, data[sent:due])
            sent = due
    return time.monotonic() - start


def holds(pid, path):
    fd_dir = pathlib.Path(f"/proc/{pid}/fd")
    for fd in fd_dir.iterdir():
        try:
            if os.readlink(fd) == path:
                return True
        except OSError:
            pass
    return False


@contextlib.contextmanager
def line():
    """A pseudo-terminal (master, slave path); closed afterwards."""
    master, slave = os.openpty()
    try:
        yield master, os.ttyname(slave)
    finally:
        os.close(master)
        os.close(slave)


@contextlib.contextmanager
def running(args, **kwargs):
    child = subprocess.Popen(args, **kwargs)
    try:
        yield child
    finally:
        child.kill()
        child.wait()


def run_page(bench, data, tick_ms):
    # One byte more than is sent: the page keeps running until it is measured and stopped.
    with line() as (master, path), running(
            [bench, "--phase", "page-steady", path, str(len(data) + 1)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as child:
        for output in child.stdout:
            if output.strip() == "ready":
                break
        else:
            raise RuntimeError("the page did not start")
        return measure(child.pid, master, data, tick_ms)


def run_cutecom(data, tick_ms):
    with line() as (master, path), tempfile.TemporaryDirectory(prefix="cutecom-bench-") as home:
        config = pathlib.Path(home, ".config", "CuteCom")
        config.mkdir(parents=True)
        (config / "CuteCom5.conf").write_text(
            "[sessions]\n1\\BaudRate=115200\n1\\DataBits=8\n"
            f"1\\Device={path}\n1\\FlowControl=0\n1\\OpenMode=3\n1\\Parity=0\n"
            "1\\StopBits=1\n1\\name=Default\nsize=1\n")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=str(pathlib.Path(home, ".config")))
        with running(["cutecom"], env=env, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL) as child:
            windows = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                      str(child.pid)], env=env, capture_output=True, text=True,
                                     timeout=30).stdout.split()
            for window in windows:
                subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=30)
            subprocess.run(["xdotool", "key", "alt+o"], env=env, timeout=30)  # its Open button
            deadline = time.monotonic() + 10
            while not holds(child.pid, path):
                if time.monotonic() > deadline:
                    raise RuntimeError("cutecom did not open the port")
                time.sleep(0.1)
            time.sleep(1)  # settled after the open
            return measure(child.pid, master, data, tick_ms)


def measure(pid, master, data, tick_ms):
    before = cpu_seconds(pid)
    seconds = stream(master, data, tick_ms)
    time.sleep(0.05)  # the last bytes' handling
    return 100 * (cpu_seconds(pid) - before) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench", help="path of terminal_flood_bench")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tick-ms", type=int, default=1)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no X display: run under xvfb-run")
    data = text_lines(BYTES_PER_SECOND * args.seconds)
    shares = {"page": [], "cutecom": []}
    for round_ in range(args.rounds):
        order = ["page", "cutecom"] if round_ % 2 == 0 else ["cutecom", "page"]
        for name in order:
            share = (run_page(args.bench, data, args.tick_ms) if name == "page"
                     else run_cutecom(data, args.tick_ms))
            shares[name].append(share)
            print(f"round {round_ + 1} {name:8} {share:6.2f} % of a core", flush=True)
    page = statistics.median(shares["page"])
    cutecom = statistics.median(shares["cutecom"])
    print(f"steady 11.52 KB/s every {args.tick_ms} ms for {args.seconds} s, {args.rounds} rounds, "
          "medians: "
          f"page {page:.2f} %, cutecom {cutecom:.2f} % of a core; page/cutecom {page / cutecom:.2f}")


if __name__ == "__main__":
    main()
