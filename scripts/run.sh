#!/usr/bin/env bash
# Installs what is missing, builds, and opens the window; a picture file given as argument is
# opened instead of the built-in photograph.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh
exec build/bin/histeq-gui "$@"
