#!/usr/bin/env bash
# Builds the engine and its tests for 64-bit ARM with Debian's cross compiler, without the x86
# kernels, and runs the tests under qemu: the portable code paths on a processor without them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user libgtest-dev cmake ninja-build)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

dir=build-aarch64
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
  -DHISTEQ_GUI=OFF -DHISTEQ_BUILD_BENCH=OFF -DHISTEQ_PYTHON=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-L;/usr/aarch64-linux-gnu" \
  -DHISTEQ_GTEST_SOURCE=/usr/src/googletest >/dev/null
cmake --build "$dir" --target engine_tests
ctest --test-dir "$dir" -R '^engine\.' -j "$(nproc)"
