#!/usr/bin/env bash
# Builds the Python package's wheel offline with Debian's interpreter, installs it into a fresh
# virtual environment and checks that it imports with the tool's version and equalizes.
# Usage: wheel.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# setuptools builds in the source tree's python/build; a copy keeps runs apart
mkdir "$work/src"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  # the files git knows of (a deleted one is skipped), never the build folders
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$work/src" 2>/dev/null) || true
else
  tar -C "$source" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi
/usr/bin/python3 -m pip wheel --quiet --no-build-isolation --no-deps --no-index \
  -w "$work/dist" "$work/src/python"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-deps "$work"/dist/histeq-*.whl
version=$(cd "$work" && "$work/venv/bin/python" -c '
import numpy as np, histeq
image = np.add.outer(np.arange(64), np.arange(48)).astype(np.uint8)
assert histeq.equalize(image, method="he").max() == 255
assert histeq.__file__.startswith("'"$work"'/venv/"), histeq.__file__
print(histeq.__version__)')
tool=$("$build/bin/histeq" --version | cut -d' ' -f2)
[ "$version" = "$tool" ] || { echo "the wheel's version $version, the tool's $tool"; exit 1; }
echo "wheel $(basename "$work"/dist/histeq-*.whl) installs and imports, version $version"
