#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and starts it. When no
# supply bridge is plugged in, a simulated supply is started beside it and
# offered in the port list; it stops when the window closes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

bridge_present() {
    local dev
    for dev in /sys/bus/usb/devices/*; do
        [[ -f $dev/idVendor && -f $dev/idProduct ]] || continue
        if [[ $(<"$dev/idVendor") == 0416 && $(<"$dev/idProduct") == 5011 ]]; then
            return 0
        fi
    done
    return 1
}

app=./build/release/app/orvane-assistant
if bridge_present; then
    exec "$app" "$@"
fi

sim_dir=$(mktemp -d)
# The simulated supply serves while its input stays open.
sleep infinity | ./build/release/tools/psu-sim/psu-sim --port-file "$sim_dir/port" >/dev/null &
sim_pid=$!
cleanup() {
    kill "$sim_pid" 2>/dev/null || true
    pkill -P $$ sleep 2>/dev/null || true
    rm -rf "$sim_dir"
}
trap cleanup EXIT
for _ in $(seq 50); do
    [[ -s $sim_dir/port ]] && break
    sleep 0.1
done
port=$(<"$sim_dir/port")
echo "No supply bridge found; the simulated supply is at $port (first in the port list)."
ORVANE_EXTRA_PORTS="$port${ORVANE_EXTRA_PORTS:+:$ORVANE_EXTRA_PORTS}" "$app" "$@"
