#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds a Release package as a distribution does: prefix /usr, a multiarch
# libdir, installed into a DESTDIR. Then a C consumer builds from pkg-config
# alone and another through find_package, and the version agrees everywhere:
# the header, the .pc file, the CMake package, the soname and both tools.
set -euo pipefail
src_dir="$1"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
multiarch=$(${CC:-cc} -print-multiarch 2>/dev/null || true)
[ -n "$multiarch" ] || multiarch=$(gcc -print-multiarch 2>/dev/null || echo "$(uname -m)-linux-gnu")
libdir="lib/$multiarch"

cmake -S "$src_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="$libdir" -DKALVOR_PATH_PREFIX= >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
DESTDIR="$work/root" cmake --install "$work/build" >/dev/null
usr="$work/root/usr"
unset LD_LIBRARY_PATH

for file in include/kalvor/kalvor_client.h include/kalvor/kalvor_version.h include/kalvor/kalvor_config.h \
  "$libdir/pkgconfig/kalvor.pc" "$libdir/cmake/kalvor/kalvorConfig.cmake" share/doc/kalvor/json.md \
  share/man/man1/kalvorctl.1 share/man/man1/kalvor-simd.1 share/bash-completion/completions/kalvorctl \
  share/bash-completion/completions/kalvor-simd share/doc/kalvor/LICENSE; do
  [ -e "$usr/$file" ] || fail "missing /usr/$file"
done
[ ! -e "$usr/include/kalvor_config.h" ] || fail "headers belong in include/kalvor/"
cmp -s "$src_dir/LICENSE" "$usr/share/doc/kalvor/LICENSE" || fail "the installed licence is not LICENSE"

version=$(sed -n 's/^#define KALVOR_VERSION_STRING "\(.*\)"$/\1/p' "$usr/include/kalvor/kalvor_version.h")
major=$(sed -n 's/^#define KALVOR_VERSION_MAJOR \([0-9]*\)$/\1/p' "$usr/include/kalvor/kalvor_version.h")
[ -n "$version" ] && [ -n "$major" ] || fail "kalvor_version.h names no version"
[ "${version%%.*}" = "$major" ] || fail "KALVOR_VERSION_STRING $version and KALVOR_VERSION_MAJOR $major differ"
soname=$(readelf -d "$usr/$libdir/libkalvor.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkalvor.so.$major" ] || fail "soname $soname, expected libkalvor.so.$major"
[ -e "$usr/$libdir/libkalvor.so.$version" ] || fail "no libkalvor.so.$version"
for tool in kalvorctl kalvor-simd; do
  out=$("$usr/bin/$tool" --version) || fail "$tool --version failed"
  [ "$out" = "$tool $version" ] || fail "$tool --version printed '$out', expected '$tool $version'"
done

echo "== pkg-config consumer"
export PKG_CONFIG_PATH="$usr/$libdir/pkgconfig"
[ "$(pkg-config --modversion kalvor)" = "$version" ] || fail "the .pc file's version is not $version"
# shellcheck disable=SC2046
${CC:-cc} -std=c11 -Wall -Werror -o "$work/pc_c" "$here/consumer/consumer.c" $(pkg-config --cflags --libs kalvor) \
  -Wl,-rpath,"$usr/$libdir"
"$work/pc_c"

echo "== CMake consumer"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer_c"
"$work/consumer/consumer_cpp"
grep -q "PACKAGE_VERSION \"$version\"" "$usr/$libdir/cmake/kalvor/kalvorConfigVersion.cmake" ||
  fail "the CMake package's version is not $version"
echo "package test passed"
