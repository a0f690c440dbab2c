#!/usr/bin/env bash
# Renders docs/monitor.png from the real Orvane Monitor window: the optimised program under
# Xvfb, reading the simulated supply with a load that changes while it runs, so that the plot
# holds a few minutes of data. SCREENSHOT_SECONDS sets how long it reads (default 180).
# Needs xvfb, xdotool and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || {
        echo "$tool is missing: sudo apt-get install xvfb xdotool imagemagick" >&2
        exit 1
    }
done

[[ -f build/release/build.ninja ]] || cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target orvane-monitor psu-sim

seconds=${SCREENSHOT_SECONDS:-180}
out=docs/monitor.png
work=$(mktemp -d)
xvfb_pid='' sim_pid='' app_pid=''
cleanup() {
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
    # Closing its input ends the simulated supply.
    exec 5>&-
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and reports its number.
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(<"$work/display")"

mkfifo "$work/sim-input"
./build/release/tools/psu-sim/psu-sim --link "$work/psu" --load 10 <"$work/sim-input" >/dev/null &
sim_pid=$!
exec 5>"$work/sim-input"
for _ in $(seq 50); do
    [[ -e $work/psu ]] && break
    sleep 0.1
done
[[ -e $work/psu ]] || { echo "psu-sim did not start" >&2; exit 1; }

# Settings of its own, so that the user's are neither read nor changed.
mkdir -m 700 "$work/runtime" "$work/config"
XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
    ./build/release/monitor/app/orvane-monitor "$work/psu" >"$work/app.log" 2>&1 &
app_pid=$!

window=''
for _ in $(seq 100); do
    window=$(xdotool search --name "^Orvane Monitor" 2>/dev/null | head -n1) || true
    [[ -n $window ]] && break
    sleep 0.1
done
[[ -n $window ]] || { echo "no Orvane Monitor window" >&2; cat "$work/app.log" >&2; exit 1; }
xdotool windowsize "$window" 1380 960
sleep 1
# Output on (F8), then a bench session: the load changes every tenth of the run, through
# constant voltage and constant current.
xdotool windowactivate --sync "$window" key F8 2>/dev/null || xdotool key --window "$window" F8
loads=("load 6" "load cc:1.5" "load 4" "load 12" "load cc:0.4" "load 5" "load 20" "load 8"
       "load cc:2.5" "load 10")
step=$((seconds / ${#loads[@]}))
for load in "${loads[@]}"; do
    sleep "$step"
    echo "$load" >&5
done
sleep 2
xdotool mousemove --window "$window" 0 0
mkdir -p docs
import -window "$window" "$out"
echo "wrote $out"
