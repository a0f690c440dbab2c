#!/bin/sh
# Start-up time and resident memory of orvane-assistant against the bare Qt
# floor, both on one private Xvfb server started here.
#
#   bench/startup/run_startup_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a Release build with the benchmarks (cmake --preset bench gives
# build/bench); RUNS is the number of measured starts of each program (20).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/bench}
runs=${2:-20}

bench=$build/bench/startup/orvane_startup_bench
floor=$build/bench/startup/orvane_startup_floor
app=$build/app/orvane-assistant
for program in "$bench" "$floor" "$app"; do
    if [ ! -x "$program" ]; then
        echo "missing $program: build the bench preset first" >&2
        exit 2
    fi
done

# The first display number that has neither a lock nor a socket.
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
done

runtime=$(mktemp -d)
chmod 0700 "$runtime"
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$runtime"' EXIT INT TERM

tries=0
until xdpyinfo -display ":$display" >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$xvfb" 2>/dev/null; then
        echo "Xvfb did not start on :$display" >&2
        exit 1
    fi
    sleep 0.1
done

# A private runtime directory, so the program's single-instance lock never
# meets a running instance of the user's.
DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" \
    "$bench" --runs "$runs" "$floor" "$app"
