#!/usr/bin/env bash
# Installs the build into a staging folder and builds two programs against it, one through
# find_package (shared and static), one through pkg-config; checks what the library exports.
# Usage: install.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
prefix=$stage/usr
libdir=$(find "$prefix" -name 'libhisteq.so.0' -printf '%h\n')
version=$("$prefix/bin/histeq" --version | cut -d' ' -f2)
# HE of a ramp of 16 equally common levels maps the lowest to 255 / 16 and the highest to 255
expect="$version 16 255"

for target in engine engine_static; do
  cmake -S "$here/consumer" -B "$work/$target" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DHISTEQ_TARGET=$target >/dev/null
  cmake --build "$work/$target" >/dev/null
  got=$(LD_LIBRARY_PATH=$libdir "$work/$target/consumer")
  [ "$got" = "$expect" ] || { echo "find_package, $target: '$got', expected '$expect'"; exit 1; }
done
if [ -n "$(ldd "$work/engine_static/consumer" | grep libhisteq)" ]; then
  echo "histeq::engine_static links the shared library"; exit 1
fi

flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --define-prefix --cflags --libs histeq)
# shellcheck disable=SC2086
g++ -std=c++20 "$here/consumer/consumer.cpp" -o "$work/pc-consumer" $flags
got=$(LD_LIBRARY_PATH=$libdir "$work/pc-consumer")
[ "$got" = "$expect" ] || { echo "pkg-config: '$got', expected '$expect'"; exit 1; }

# the shared library exports the public API only, under its versioned name
so=$libdir/libhisteq.so.0
[ "$(readlink "$libdir/libhisteq.so")" = libhisteq.so.0 ] || { echo "no libhisteq.so link"; exit 1; }
# (grep reads all of objdump's output: quitting at the match would end objdump with SIGPIPE,
# which pipefail reports as a failure)
objdump -p "$so" | grep 'SONAME *libhisteq.so.0$' >/dev/null ||
  { echo "SONAME is not libhisteq.so.0"; exit 1; }
others=$(nm -D --defined-only -C "$so" | awk '{ $1 = ""; $2 = ""; print }' |
  grep -v '^ *histeq::' | grep -v '^ *\(typeinfo\|vtable\) for histeq::' || true)
[ -z "$others" ] || { echo "exported beyond the public API:"; echo "$others" | head -20; exit 1; }
internal=$(nm -D --defined-only -C "$so" | grep 'histeq::engine::' || true)
[ -z "$internal" ] || { echo "internal functions exported:"; echo "$internal" | head; exit 1; }

for file in bin/histeq share/man/man1/histeq.1.gz share/bash-completion/completions/histeq \
  include/histeq/histeq.h; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
# the installed tool in a pipe: a picture in on standard input, a PNG out on standard output
cp "$(dirname "$here")/../resources/builtin-photo.jpg" "$work/photo.jpg"
# shellcheck disable=SC2002
cat "$work/photo.jpg" | "$prefix/bin/histeq" - -o - --format png >"$work/piped.png" 2>"$work/piped.err"
[ "$(head -c 8 "$work/piped.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  { echo "histeq - -o - --format png gave no PNG:"; cat "$work/piped.err"; exit 1; }
echo "installed and consumed: $got"

# bash completion: the options from the installed tool's help, and each option's values
if [ -r /usr/share/bash-completion/bash_completion ]; then
  got=$(PATH=$prefix/bin:$PATH bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/share/bash-completion/completions/histeq"
    complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"
      COMP_POINT=${#COMP_LINE}; COMPREPLY=(); _histeq histeq "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
      echo "${COMPREPLY[*]}"; }
    complete_words histeq --meth
    complete_words histeq --method c
    complete_words histeq --distribution r' _ "$prefix")
  [ "$got" = $'--method\nclahe clhe\nrayleigh' ] || { echo "completion: $got"; exit 1; }
fi
