#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, desktop-file-validate and appstreamcli,
# and, as root on a machine without them, installs and removes them.
# Usage: debian.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >/dev/null)
mapfile -t debs < <(find "$work" -maxdepth 1 -name '*.deb' | sort)
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
[ "$names" = "histeq histeq-gui libhisteq-dev libhisteq0 " ] || { echo "packages: $names"; exit 1; }

lintian --fail-on error --suppress-tags-from-file /dev/null "${debs[@]}"

gui=$(printf '%s\n' "${debs[@]}" | grep '/histeq-gui_')
dpkg-deb -x "$gui" "$work/gui"
desktop-file-validate "$work"/gui/usr/share/applications/*.desktop
appstreamcli validate --no-net "$work"/gui/usr/share/metainfo/*.metainfo.xml
dpkg-deb -f "$gui" Depends | grep -q 'libqt6widgets6' || { echo "the window does not depend on Qt"; exit 1; }

if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W libhisteq0 >/dev/null 2>&1; then
  dpkg -i "${debs[@]}" >/dev/null
  trap 'dpkg --purge histeq histeq-gui libhisteq-dev libhisteq0 >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  /usr/bin/histeq --version
  [ -e /usr/lib/*/libhisteq.so.0 ] || [ -e /usr/lib/libhisteq.so.0 ]
  dpkg --purge histeq histeq-gui libhisteq-dev libhisteq0 >/dev/null
  left=$(ls /usr/bin/histeq /usr/bin/histeq-gui /usr/include/histeq 2>/dev/null || true)
  [ -z "$left" ] || { echo "left behind after removal: $left"; exit 1; }
fi
echo "packages: $names"
