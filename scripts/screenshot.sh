#!/usr/bin/env bash
# Opens the window on a virtual X server (Xvfb) and saves a PNG screenshot of it.
# Usage: scripts/screenshot.sh [output.png] [histeq-gui options] [picture]
#        (default output: docs/screenshot.png; --fit shows the picture fitted whole)
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-docs/screenshot.png}
[ $# -gt 0 ] && shift
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
mkdir -p "$(dirname "$out")"

# No window manager runs on the virtual server, so the shot is the window's inner area; -trim
# cuts away the empty (black) screen around it.
xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" bash -c '
  out=$1; shift
  build/bin/histeq-gui "$@" &
  pid=$!
  sleep 2
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "screenshot: the program ended before the screenshot" >&2
    exit 1
  fi
  import -window root -trim +repage "$out"
  kill "$pid"
' screenshot "$out" "$@"
echo "saved $out"
