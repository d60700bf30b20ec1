#!/usr/bin/env bash
# The built-in photograph beside its result in each of the four channel modes (CLAHE at the
# defaults: 8 x 8 tiles, limit 0.01), in one row with captions, for the README.
# Usage: scripts/modes-figure.sh [output]   (default: docs/channel-modes.jpg)
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-docs/channel-modes.jpg}
tool=build/bin/histeq
[ -x "$tool" ] || bash scripts/build.sh >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

panels=(-label original resources/builtin-photo.jpg)
for mode in combined separate value lightness; do
  "$tool" --channels "$mode" -o "$tmp/$mode.png" --quiet
  panels+=(-label "$mode" "$tmp/$mode.png")
done
mkdir -p "$(dirname "$out")"
montage "${panels[@]}" -tile 5x1 -geometry 384x288+4+4 -font DejaVu-Sans -pointsize 20 -quality 90 "$out"
echo "saved $out"
