#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and starts it. When no
# supply bridge is plugged in, a simulated supply is started beside it and
# offered in the port list. Closing the window stops the simulated supply; a
# signal to this script (SIGTERM, SIGINT, SIGHUP) stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { echo "==> $*"; }

step "Checking the Debian packages the build needs"
bash scripts/deps.sh run
step "Configuring the optimised build (build/release)"
cmake --preset release >/dev/null
step "Building the program (the first build takes several minutes)"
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
    step "Starting the program"
    exec "$app" "$@"
fi

step "No supply bridge found: starting the simulated supply"
sim_dir=$(mktemp -d)
sim_pid=
app_pid=
cleanup() {
    # Whichever ended first, the other goes too.
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
    pkill -P $$ sleep 2>/dev/null || true
    rm -rf "$sim_dir"
}
trap cleanup EXIT
# A trapped signal interrupts the wait below at once; the exit runs the cleanup.
for signal in TERM INT HUP; do
    # shellcheck disable=SC2064 # the status belongs to this signal
    trap "exit $((128 + $(kill -l "$signal")))" "$signal"
done

# The simulated supply serves while its input stays open.
sleep infinity | ./build/release/tools/psu-sim/psu-sim --port-file "$sim_dir/port" >/dev/null &
sim_pid=$!
for _ in $(seq 50); do
    [[ -s $sim_dir/port ]] && break
    sleep 0.1
done
port=$(<"$sim_dir/port")
echo "The simulated supply is at $port (first in the port list)."
step "Starting the program"
"$app" "$port" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=
exit "$status"
