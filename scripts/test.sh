#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs the whole suite, then runs the link's tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

jobs=$(nproc)
# Widget tests and the single-instance lock want a private runtime directory.
if [[ -z ${XDG_RUNTIME_DIR:-} || ! -d $XDG_RUNTIME_DIR || ! -O $XDG_RUNTIME_DIR ]]; then
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
fi
chmod 700 "$XDG_RUNTIME_DIR"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# Only the link's tests run under ThreadSanitizer, so only they are built there.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target link_recv_queue_test link_serial_device_test \
    link_com_link_test
ctest --preset tsan -j "$jobs"

# Every fuzz target for a short, bounded time; scripts/fuzz.sh without --smoke runs longer.
bash scripts/fuzz.sh --smoke
