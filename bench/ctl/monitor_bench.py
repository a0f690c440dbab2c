#!/usr/bin/python3
"""Samples per second of `orvane-ctl monitor` against the simulated supply paced at 9600 baud,
beside the limit the bytes on the wire allow and beside a plain pyserial script of the usual
kind, in the same run, round by round in alternating order.

usage: monitor_bench.py [--build DIR] [--samples N] [--rounds R]

Needs python3-serial (Debian) and a build with orvane-ctl and psu-sim (the bench preset).
"""

import argparse
import statistics
import subprocess
import sys
import time

try:
    import serial
except ImportError:
    sys.exit("monitor_bench.py needs pyserial: sudo apt install python3-serial")

BAUD = 9600
BITS_PER_BYTE = 10  # start, 8 data, stop
# One sample: "VOUT1?\n" and its answer "05.00", "IOUT1?\n" and "0.500".
SAMPLE_BYTES = 7 + 5 + 7 + 5
# The pause that ends each of the two answers: two character times at 9600 baud.
QUIET = 2 * BITS_PER_BYTE / BAUD


def ctl_rate(ctl, port, samples):
    start = time.monotonic()
    subprocess.run([ctl, "-p", port, "monitor", "--interval", "0", "--count", str(samples)],
                   check=True, stdout=subprocess.DEVNULL)
    return samples / (time.monotonic() - start)


def script_rate(port, samples):
    """What such scripts do: write the query, then read with a timeout."""
    start = time.monotonic()
    with serial.Serial(port, BAUD, timeout=0.1) as line:
        for _ in range(samples):
            line.write(b"VOUT1?\n")
            voltage = float(line.read(64))
            line.write(b"IOUT1?\n")
            current = float(line.read(64))
            assert voltage >= 0 and current >= 0
    return samples / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--samples", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    ctl = f"{args.build}/ctl/orvane-ctl"
    sim = subprocess.Popen([f"{args.build}/tools/psu-sim/psu-sim", "--baud", str(BAUD), "--pace",
                            "--pace-requests"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = sim.stdout.readline().strip()
        limit = 1 / (SAMPLE_BYTES * BITS_PER_BYTE / BAUD + 2 * QUIET)
        print(f"monitor samples/s, {args.samples} per round, simulated supply paced at {BAUD} baud")
        print(f"wire limit ({SAMPLE_BYTES} bytes + 2 quiet intervals): {limit:.1f} samples/s")
        print(f"{'round':<6} {'orvane-ctl':>11} {'pyserial':>9} {'ctl/limit':>10} {'ctl/script':>11}")
        ctl_rates, script_rates = [], []
        for round_ in range(args.rounds):
            if round_ % 2 == 0:
                ctl_rates.append(ctl_rate(ctl, port, args.samples))
                script_rates.append(script_rate(port, args.samples))
            else:
                script_rates.append(script_rate(port, args.samples))
                ctl_rates.append(ctl_rate(ctl, port, args.samples))
            print(f"{round_ + 1:<6} {ctl_rates[-1]:11.1f} {script_rates[-1]:9.1f} "
                  f"{ctl_rates[-1] / limit:10.3f} {ctl_rates[-1] / script_rates[-1]:11.2f}")
        ctl_median = statistics.median(ctl_rates)
        script_median = statistics.median(script_rates)
        print(f"{'median':<6} {ctl_median:11.1f} {script_median:9.1f} {ctl_median / limit:10.3f} "
              f"{ctl_median / script_median:11.2f}")
    finally:
        sim.stdin.close()
        sim.wait(timeout=10)


if __name__ == "__main__":
    main()
