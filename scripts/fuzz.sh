#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/, then runs each for a bounded time (60 s, or the seconds given as the first
# argument) from its seed corpus in fuzz/corpus/. Inputs that reach new code are kept in
# build-fuzz/corpus/; a crash leaves its input in build-fuzz/crashes/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
seconds="${1:-60}"
cxx="$(command -v clang++ || command -v clang++-14)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHISTEQ_FUZZ=ON -DHISTEQ_GUI=OFF -DHISTEQ_BUILD_TESTS=OFF -DHISTEQ_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target histeq_fuzzers -j "$(nproc)"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/crashes
failed=()
for target in build-fuzz/bin/*_fuzzer; do
  name="$(basename "$target" _fuzzer)"
  mkdir -p "build-fuzz/corpus/$name"
  # The admission target's figure of memory is 256 MB: a run past four times that is a fault.
  limit=()
  if [ "$name" = picture_admission ]; then limit=(-rss_limit_mb=1024); fi
  echo "fuzzing $name for ${seconds} s" >&2
  if ! "$target" "build-fuzz/corpus/$name" "fuzz/corpus/$name" -max_total_time="$seconds" \
      -timeout=10 -artifact_prefix="build-fuzz/crashes/$name-" -print_final_stats=1 "${limit[@]}" \
      >"build-fuzz/$name.log" 2>&1; then
    tail -n 40 "build-fuzz/$name.log" >&2
    failed+=("$name")
  fi
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units)' "build-fuzz/$name.log" >&2 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in build-fuzz/crashes/)" >&2
  exit 1
fi
