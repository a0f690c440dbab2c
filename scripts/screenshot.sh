#!/usr/bin/env bash
# Renders a screenshot from a real window: the optimised program under Xvfb, talking to the
# simulated supply.
#   scripts/screenshot.sh           docs/screenshot.png: Orvane Assistant with a port opened and
#                                   *IDN? sent
#   scripts/screenshot.sh monitor   docs/monitor.png: Orvane Monitor after SCREENSHOT_SECONDS
#                                   (default 180) of readings while the load changes
# Needs xvfb, xdotool and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || {
        echo "$tool is missing: sudo apt-get install xvfb xdotool imagemagick" >&2
        exit 1
    }
done

mode=${1:-assistant}
[[ $mode == assistant || $mode == monitor ]] || { echo "usage: $0 [monitor]" >&2; exit 2; }

[[ -f build/release/build.ninja ]] || cmake --preset release >/dev/null
if [[ $mode == monitor ]]; then
    cmake --build --preset release -j "$(nproc)" --target orvane-monitor psu-sim
    title='Orvane Monitor'
    out=docs/monitor.png
    sim_load=(--load 10)
else
    cmake --build --preset release -j "$(nproc)"
    title='Orvane  Assistant   V1.0'
    out=docs/screenshot.png
    sim_load=()
fi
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
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(<"$work/display")"

mkfifo "$work/sim-input"
./build/release/tools/psu-sim/psu-sim --port-file "$work/port" "${sim_load[@]}" \
    <"$work/sim-input" >/dev/null &
sim_pid=$!
exec 5>"$work/sim-input"
for _ in $(seq 50); do
    [[ -s $work/port ]] && break
    sleep 0.1
done
[[ -s $work/port ]] || { echo "psu-sim did not start" >&2; exit 1; }

# A private runtime directory keeps the single-instance lock away from a running copy, and
# settings of its own keep the user's from being read or changed.
mkdir -m 700 "$work/runtime" "$work/config"
if [[ $mode == monitor ]]; then
    XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
        ./build/release/monitor/app/orvane-monitor "$(<"$work/port")" >"$work/app.log" 2>&1 &
else
    XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb ORVANE_EXTRA_PORTS="$(<"$work/port")" \
        ./build/release/app/orvane-assistant >"$work/app.log" 2>&1 &
fi
app_pid=$!

window=''
for _ in $(seq 100); do
    # Only a mapped one: Qt also makes an unmapped 1x1 window of the same name.
    window=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1) || true
    [[ -n $window ]] && break
    sleep 0.1
done
[[ -n $window ]] || { echo "no window titled '$title'" >&2; cat "$work/app.log" >&2; exit 1; }
sleep 1

if [[ $mode == monitor ]]; then
    # Tall enough for the Controls and Sequence docks stacked beside the plot.
    xdotool windowsize "$window" 1440 1100
    # Output on (F8), then a bench session: the load changes every tenth of the run, through
    # constant voltage and constant current.
    # No window manager runs: the window is given the focus directly, then the key.
    xdotool windowfocus --sync "$window" key F8
    loads=("load 6" "load cc:1.5" "load 4" "load 12" "load cc:0.4" "load 5" "load 20" "load 8"
           "load cc:2.5" "load 10")
    seconds=${SCREENSHOT_SECONDS:-180}
    for load in "${loads[@]}"; do
        sleep $((seconds / ${#loads[@]}))
        echo "$load" >&5
    done
    sleep 2
    xdotool mousemove --window "$window" 0 0
    SCREENSHOT_DRIVE=0
fi

# Positions as fractions of the window, which scales with its font.
click() {
    local w h
    eval "$(xdotool getwindowgeometry --shell "$window")"
    w=$WIDTH h=$HEIGHT
    xdotool mousemove --window "$window" "$(awk -v f="$1" -v s="$w" 'BEGIN{printf "%d", f*s}')" \
        "$(awk -v f="$2" -v s="$h" 'BEGIN{printf "%d", f*s}')" click 1
    sleep 0.5
}
if [[ ${SCREENSHOT_DRIVE:-1} == 1 ]]; then
    click "${OPEN_X:-0.29}" "${OPEN_Y:-0.125}"
    click "${IDN_X:-0.554}" "${IDN_Y:-0.705}"
    xdotool mousemove --window "$window" 0 0
    sleep 1
fi

mkdir -p docs
import -window "$window" "$out"
echo "wrote $out"
