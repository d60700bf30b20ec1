#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the fuzzing need, only
# those missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libbenchmark-dev
  qt6-base-dev libgl-dev qt6-translations-l10n
  xvfb xauth fonts-wqy-microhei imagemagick
  libopencv-dev
  clang libclang-rt-14-dev llvm
  libhwy-dev
  libjpeg62-turbo-dev libspng-dev libtiff-dev libwebp-dev libexif-dev libgif-dev zlib1g-dev
  libturbojpeg0-dev
  python3-opencv
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-pytest-timeout
  python3-dask python3-distributed python3-zarr python3-venv python3-pip python3-setuptools python3-wheel
  python3-skimage
  lintian desktop-file-utils appstream dpkg-dev fakeroot bash-completion
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
