#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. --sanitize runs them under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh "$@"
dir=build
[ "${1:-}" = "--sanitize" ] && dir=build-asan
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# every entry sets its own limit; this one only stops an entry that forgot to
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 900
