#!/usr/bin/env bash
# Builds the engine and its tests for 64-bit ARM with Debian's cross compiler, without the x86
# kernels, and runs the tests under qemu: the portable code paths on a processor without them.
set -euo pipefail
cd "$(dirname "$0")/.."

# the ARM builds of Highway and the codec libraries come from Debian's arm64 architecture, added
# beside the machine's own
packages=(g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user libgtest-dev cmake ninja-build
  pkg-config libhwy-dev:arm64 libjpeg62-turbo-dev:arm64 libspng-dev:arm64 libtiff-dev:arm64
  libwebp-dev:arm64 libexif-dev:arm64 zlib1g-dev:arm64 libgif-dev:arm64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture arm64
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
export PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig

dir=build-aarch64
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
  -DHISTEQ_GUI=OFF -DHISTEQ_BUILD_BENCH=OFF -DHISTEQ_PYTHON=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-L;/usr/aarch64-linux-gnu" \
  -DHISTEQ_GTEST_SOURCE=/usr/src/googletest >/dev/null
cmake --build "$dir" --target engine_tests
# the fixed cases run every trial on every Highway target, too slow under emulation; the random
# and region-by-region trials still meet every target
ctest --test-dir "$dir" -R '^engine\.' -E 'FixedCasesOnEveryPath' -j "$(nproc)"
