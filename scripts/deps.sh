#!/usr/bin/env bash
# Installs the Debian packages the build needs; "test" adds what the suite needs.
# Quick when everything is present: dpkg is asked first, apt only for what is missing.
# Without root and without sudo it prints the command to run as root and fails.
set -euo pipefail

run_pkgs=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libudev-dev
          libcli11-dev libsystemd-dev nlohmann-json3-dev libavahi-client-dev
          libqcustomplot-dev qt6-svg-dev)
test_pkgs=(googletest libgtest-dev libmodbus-dev xvfb xauth x11-utils clang libclang-rt-dev
           lsof procps desktop-file-utils appstream dpkg-dev file ser2net
           umockdev libumockdev-dev gir1.2-umockdev-1.0 lintian locales
           groff-base bash-completion python3-pyvisa python3-pyvisa-py lxi-tools
           dbus-daemon avahi-daemon avahi-utils)

want=("${run_pkgs[@]}")
if [[ "${1:-run}" == test ]]; then
    want+=("${test_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        {
            echo "Missing Debian packages: ${missing[*]}"
            echo "Install them as root, then run this again:"
            echo "    apt-get update && ${install[*]}"
        } >&2
        exit 1
    fi
    sudo=(sudo)
fi
echo "Installing Debian packages: ${missing[*]}"
# sudo clears the environment, so the front end is set on the command itself.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}" -qq
