#!/usr/bin/env bash
# Installs what is missing, builds, and runs the engine's benchmark on a photograph-sized image.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh
exec build/bin/histeq_bench "$@"
