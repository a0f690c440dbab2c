#!/usr/bin/env bash
# usage: check_install.sh BUILD_DIR SOURCE_DIR
# Fails on the first missing file, invalid metadata or wrong package field.
set -euo pipefail

build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

for tool in desktop-file-validate appstreamcli cpack dpkg-deb dpkg-shlibdeps lintian readelf; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
usr=$root/usr

# --- Files -------------------------------------------------------------------
expected=(
    bin/orvane-assistant
    bin/orvane-psu-sim
    bin/orvane-ctl
    bin/orvane-monitor
    share/man/man1/orvane-ctl.1.gz
    share/bash-completion/completions/orvane-ctl
    share/applications/orvane-assistant.desktop
    share/metainfo/io.github.orvane.assistant.metainfo.xml
    share/icons/hicolor/scalable/apps/orvane-assistant.svg
    share/applications/orvane-monitor.desktop
    share/metainfo/io.github.orvane.monitor.metainfo.xml
    share/icons/hicolor/scalable/apps/orvane-monitor.svg
    lib/udev/rules.d/70-orvane-supply.rules
    lib/systemd/system/orvane-scpi@.service
    share/doc/orvane-assistant/changelog.gz
    share/doc/orvane-assistant/copyright
)
# Every program installed has its manual page.
programs=()
for program in "$usr"/bin/*; do
    programs+=("$(basename "$program")")
    expected+=("share/man/man1/$(basename "$program").1.gz")
done
sizes=(16 32 48 64 128 256)
for size in "${sizes[@]}"; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/orvane-assistant.png")
    expected+=("share/icons/hicolor/${size}x${size}/apps/orvane-monitor.png")
done
for file in "${expected[@]}"; do
    [[ -f $usr/$file ]] || fail "not installed: $file"
done
for program in orvane-assistant orvane-psu-sim orvane-ctl orvane-monitor; do
    [[ -x $usr/bin/$program ]] || fail "$program is not executable"
done

# --- Hardening -----------------------------------------------------------------
# Position-independent, read-only relocations bound at start; fortified libc calls where the
# build was optimised (fortification needs the optimiser).
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
for program in "${programs[@]}"; do
    elf=$usr/bin/$program
    # Whole outputs first: grep -q leaving a pipe early would fail it under pipefail.
    header=$(readelf -h "$elf")
    segments=$(readelf -lW "$elf")
    dynamic=$(readelf -dW "$elf")
    [[ $header =~ Type:[[:space:]]+DYN ]] || fail "$program is not position-independent"
    [[ $segments == *GNU_RELRO* ]] || fail "$program has no RELRO segment"
    [[ $dynamic =~ BIND_NOW|FLAGS_1.*NOW ]] || fail "$program is not linked with -z now"
    if [[ $build_type != Debug ]]; then
        [[ $(readelf --dyn-syms -W "$elf") =~ __[a-z_]+_chk ]] ||
            fail "$program calls no fortified functions"
    fi
done

# The installed simulator must be the simulator, calling itself by its installed name: a bad
# option says what is wrong and gives status 2.
status=0
usage=$("$usr/bin/orvane-psu-sim" --no-such-option 2>&1 </dev/null) || status=$?
[[ $status -eq 2 && $usage == orvane-psu-sim:\ * ]] ||
    fail "orvane-psu-sim --no-such-option: status $status, output: $usage"

# --- orvane-ctl ---------------------------------------------------------------
version=$("$usr/bin/orvane-ctl" --version </dev/null) || fail "orvane-ctl --version failed"
[[ $version == "orvane-ctl "* ]] || fail "orvane-ctl --version printed: $version"
# Every man page must render without a single groff warning and tell the exit status.
for page in "$usr"/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [[ -z $warnings ]] || fail "$(basename "$page") gives groff warnings: $warnings"
    [[ $(zcat "$page") == *$'\n.SH EXIT STATUS'* ]] || fail "$(basename "$page") lacks EXIT STATUS"
done
# The completion completes subcommands, and a modbus request after an option with a value.
completion=$usr/share/bash-completion/completions/orvane-ctl
complete_line() {
    bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
             _orvane_ctl; echo "${COMPREPLY[*]}"' \
        _ "$completion" "$@"
}
[[ $(complete_line orvane-ctl mo) == "monitor modbus" ]] ||
    fail "completion of 'orvane-ctl mo': $(complete_line orvane-ctl mo)"
[[ $(complete_line orvane-ctl modbus -o abcd read v) == "vout vset" ]] ||
    fail "completion of a modbus register: $(complete_line orvane-ctl modbus -o abcd read v)"
# -p offers the ports that exist, never a pattern that matched nothing, and any other path.
ports=$(complete_line orvane-ctl -p "")
[[ $ports != *"*"* ]] || fail "completion of -p offers a pattern: $ports"
for port in $ports; do
    [[ $port == tcp:// || -e $port ]] || fail "completion of -p offers $port, which is not there"
done
touch "$work/psu-link"
[[ $(complete_line orvane-ctl -p "$work/psu-l") == "$work/psu-link" ]] ||
    fail "completion of a path after -p: $(complete_line orvane-ctl -p "$work/psu-l")"
[[ $(complete_line orvane-ctl get v) == "vset vout" ]] ||
    fail "completion of a reading: $(complete_line orvane-ctl get v)"

# The monitor answers --help without a display, under its installed name.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$usr/bin/orvane-monitor" --help </dev/null) ||
    fail "orvane-monitor --help failed"
[[ $help == "Usage: orvane-monitor "* ]] || fail "orvane-monitor --help printed: $help"

# Each PNG must really have the size of the folder it sits in (IHDR width and height).
for size in "${sizes[@]}"; do
  for app in assistant monitor; do
    png=$usr/share/icons/hicolor/${size}x${size}/apps/orvane-$app.png
    read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
        awk '{print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8}')
    [[ $width == "$size" && $height == "$size" ]] ||
        fail "${size}x${size} icon of orvane-$app is ${width}x${height}"
  done
done

# --- Desktop entry -----------------------------------------------------------
desktop=$usr/share/applications/orvane-assistant.desktop
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
# A key of the main group, or of the group named by $2.
key() { sed -n "/^\[${2:-Desktop Entry}\]/,/^\[/s/^$1=//p" "$desktop"; }
[[ $(key Exec) == orvane-assistant ]] || fail "Exec is '$(key Exec)'"
[[ $(key Icon) == orvane-assistant ]] || fail "Icon is '$(key Icon)'"
[[ $(key Terminal) == false ]] || fail "Terminal is '$(key Terminal)'"
[[ $(key Name) == "Orvane Assistant" ]] || fail "Name is '$(key Name)'"
# The menu's plain way to the simulated supply, which starts the program on its port.
[[ $(key Exec "Desktop Action simulated-supply") == "orvane-psu-sim --start-assistant" ]] ||
    fail "the simulated-supply action runs '$(key Exec "Desktop Action simulated-supply")'"
# The window names its desktop file; a mismatch loses the icon in the task bar.
grep -q 'setDesktopFileName(QStringLiteral("orvane-assistant"))' "$source/app/app.cpp" ||
    fail "the program's desktop file name differs from orvane-assistant.desktop"

monitor_desktop=$usr/share/applications/orvane-monitor.desktop
desktop-file-validate "$monitor_desktop" || fail "the monitor's desktop entry does not validate"
desktop=$monitor_desktop
[[ $(key Name) == "Orvane Monitor" ]] || fail "the monitor's Name is '$(key Name)'"
[[ $(key Exec) == orvane-monitor ]] || fail "the monitor's Exec is '$(key Exec)'"
[[ $(key Icon) == orvane-monitor ]] || fail "the monitor's Icon is '$(key Icon)'"
grep -q 'setDesktopFileName(QStringLiteral("orvane-monitor"))' "$source/monitor/app/main.cpp" ||
    fail "the monitor's desktop file name differs from orvane-monitor.desktop"
appstreamcli validate --no-net "$usr/share/metainfo/io.github.orvane.monitor.metainfo.xml" ||
    fail "the monitor's metainfo does not validate"

# --- AppStream ---------------------------------------------------------------
metainfo=$usr/share/metainfo/io.github.orvane.assistant.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "metainfo does not validate"
grep -q '<id>io.github.orvane.assistant</id>' "$metainfo" || fail "metainfo id differs from its file name"
grep -q '<launchable type="desktop-id">orvane-assistant.desktop</launchable>' "$metainfo" ||
    fail "metainfo does not launch orvane-assistant.desktop"

# --- systemd unit -------------------------------------------------------------
unit=$usr/lib/systemd/system/orvane-scpi@.service
grep -qx 'ExecStart=/usr/bin/orvane-ctl -p /dev/%i serve' "$unit" ||
    fail "the SCPI unit does not serve /dev/%i with the installed orvane-ctl"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the SCPI unit cannot be enabled"

# --- udev rule ---------------------------------------------------------------
rules=$usr/lib/udev/rules.d/70-orvane-supply.rules
if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rules" || fail "udevadm verify rejects the rule"
fi
# KEY or KEY{attr}, an operator, a quoted value; pairs joined by commas.
pair='[A-Z_]+(\{[^}"]+\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*"[^"]*"'
line_re="^[[:space:]]*${pair}([[:space:]]*,[[:space:]]*${pair})*[[:space:]]*$"
rule_lines=0
while IFS= read -r line || [[ -n $line ]]; do
    [[ $line =~ ^[[:space:]]*(#.*)?$ ]] && continue
    [[ $line =~ $line_re ]] || fail "udev rule line does not parse: $line"
    rule_lines=$((rule_lines + 1))
done <"$rules"
[[ $rule_lines -ge 1 ]] || fail "udev rule file holds no rule"
bridge='SUBSYSTEM=="tty".*ATTRS\{idVendor\}=="0416".*ATTRS\{idProduct\}=="5011"'
grep -Eq "${bridge}.*TAG\+=\"uaccess\"" "$rules" || fail "no uaccess rule for the 0416:5011 bridge"
# ModemManager skips a port whose device carries this property set to 1.
grep -Eq "${bridge}.*ENV\{ID_MM_DEVICE_IGNORE\}=\"1\"" "$rules" ||
    fail "the 0416:5011 bridge is not kept from modem managers"

# --- Debian package ----------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/deb/orvane-assistant_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no orvane-assistant_*.deb"
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libudev1; do
    lib_re="(^|[ ,])${lib}([ ,(]|\$)"
    [[ $depends =~ $lib_re ]] || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in "${expected[@]}"; do
    grep -qxF "./usr/$file" <<<"$contents" || fail "package lacks /usr/$file"
done

[[ $(dpkg-deb -f "$deb" Recommends) == *fonts-wqy-microhei* ]] ||
    fail "Recommends lacks a font with U+FF01: $(dpkg-deb -f "$deb" Recommends)"
changelog_version=$(zcat "$usr/share/doc/orvane-assistant/changelog.gz" | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')
[[ $changelog_version == "$(dpkg-deb -f "$deb" Version)" ]] ||
    fail "changelog is for $changelog_version, the package is $(dpkg-deb -f "$deb" Version)"

# --- lintian -------------------------------------------------------------------
# No errors and no warnings; what lintian only mentions (info, pedantic) is shown, not fatal.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" ||
    fail "lintian reports errors or warnings"

echo "install tree and package checked"
