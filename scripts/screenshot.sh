#!/usr/bin/env bash
# Renders docs/screenshot.png from the real window: the optimised program under
# Xvfb, talking to the simulated supply, with a port opened and *IDN? sent.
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
cmake --build --preset release -j "$(nproc)"

title='Orvane  Assistant   V1.0'
out=docs/screenshot.png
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
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(<"$work/display")"

mkfifo "$work/sim-input"
./build/release/tools/psu-sim/psu-sim --port-file "$work/port" <"$work/sim-input" >/dev/null &
sim_pid=$!
exec 5>"$work/sim-input"
for _ in $(seq 50); do
    [[ -s $work/port ]] && break
    sleep 0.1
done
[[ -s $work/port ]] || { echo "psu-sim did not start" >&2; exit 1; }

# A private runtime directory keeps the single-instance lock away from a running copy.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb ORVANE_EXTRA_PORTS="$(<"$work/port")" \
    ./build/release/app/orvane-assistant >"$work/app.log" 2>&1 &
app_pid=$!

window=''
for _ in $(seq 100); do
    window=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1) || true
    [[ -n $window ]] && break
    sleep 0.1
done
[[ -n $window ]] || { echo "no window titled '$title'" >&2; cat "$work/app.log" >&2; exit 1; }
sleep 1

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
