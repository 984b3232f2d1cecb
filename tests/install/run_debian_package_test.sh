#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_debian_package_test.sh SOURCE_DIR
# Builds the Debian packages of packaging/debian (libkalvor0, libkalvor-dev,
# kalvor-tools) from a clean copy of the tree's files with
# `dpkg-buildpackage -b -us -uc`, runs lintian on them (no error, no
# warning), and checks what they hold:
#  - the runtime package ships one library, libkalvor.so.0, which exports
#    only kalvor's names, and its symbols file has one pattern per version
#    node of cmake/kalvor.map;
#  - dpkg-buildflags reached the build: the compiler lines carry its
#    CXXFLAGS (a marker appended through DEB_CXXFLAGS_APPEND among them) and
#    the library and tools its hardening link flags (relro, immediate
#    binding);
#  - the copyright file carries the licence and notice, and the tools need
#    no run path.
# Exits 77 (skipped) when dpkg-buildpackage or lintian is not installed.
set -euo pipefail
src_dir="$(cd "$1" && pwd)"
for tool in dpkg-buildpackage lintian dh fakeroot; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (./run setup installs dpkg-dev, debhelper, lintian and fakeroot)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
version=$(sed -n 's/^project(kalvor VERSION \([0-9.]*\) .*/\1/p' "$src_dir/CMakeLists.txt")
tree="$work/kalvor-$version"
mkdir -p "$tree"

echo "== a clean tree"
# The tree's files as they are (committed or not), without builds or
# anything git ignores.
if git -C "$src_dir" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$src_dir" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done | tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  (cd "$src_dir" && tar cf - --exclude=./build --exclude=./.git .) | tar xf - -C "$tree"
fi
[ ! -e "$tree/build" ] || fail "the copy holds a build folder"
cp -r "$tree/packaging/debian" "$tree/debian"
[ "$(cd "$tree" && dpkg-parsechangelog -SVersion)" = "$version" ] ||
  fail "packaging/debian/changelog's version is not $version, the version of CMakeLists.txt"

echo "== dpkg-buildpackage -b -us -uc"
mark=-DKALVOR_PACKAGE_FLAGS_MARK
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=${KALVOR_PACKAGE_JOBS:-2}" DEB_CXXFLAGS_APPEND="$mark" \
  dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage"; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes="$work/kalvor_${version}_$arch.changes"
[ -f "$changes" ] || fail "no $changes"
for package in libkalvor0 libkalvor-dev kalvor-tools; do
  [ -f "$work/${package}_${version}_$arch.deb" ] || fail "no $package package"
done

echo "== lintian"
lintian --fail-on error,warning --display-level '>=info' "$changes" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" || true

echo "== what the packages hold"
for package in libkalvor0 libkalvor-dev kalvor-tools; do
  dpkg-deb -x "$work/${package}_${version}_$arch.deb" "$work/root"
  dpkg-deb -e "$work/${package}_${version}_$arch.deb" "$work/control-$package"
done
libs=$(dpkg-deb -c "$work/libkalvor0_${version}_$arch.deb" | awk '{print $6}' | grep '\.so' | sort | tr '\n' ' ')
[ "$libs" = "./usr/lib/$multiarch/libkalvor.so.0 ./usr/lib/$multiarch/libkalvor.so.$version " ] ||
  fail "libkalvor0 holds $libs; expected libkalvor.so.0 and libkalvor.so.$version alone"
runtime="$work/root/usr/lib/$multiarch/libkalvor.so.$version"
if nm -D --defined-only "$runtime" | awk '{print $3}' | grep -vE '^(kalvor_[a-z0-9_]+|log_to_file|logging_fd|logging_mutex|function_debug|nl_seqno)@@KALVOR_[A-Z0-9_.]+$|^KALVOR_[A-Z0-9_.]+$'; then
  fail "libkalvor.so.0 exports the names above, which are not kalvor's"
fi
# The symbols file: written from the version script, one (symver) pattern
# per node; shipped with every symbol the patterns matched.
sed -n 's/^\(KALVOR_[A-Z0-9_.]*\) {.*/\1/p' "$src_dir/cmake/kalvor.map" | sort >"$work/nodes"
sed -n 's/^ (symver)\([^ ]*\) .*/\1/p' "$tree/debian/libkalvor0.symbols" | sort | diff -u "$work/nodes" - ||
  fail "the symbols file's patterns are not the version nodes of cmake/kalvor.map"
symbols="$work/control-libkalvor0/symbols"
head -n 1 "$symbols" | grep -qx 'libkalvor.so.0 libkalvor0 #MINVER#' ||
  fail "the symbols file does not open with libkalvor.so.0 libkalvor0"
# nm names a version node's own symbol without a version; the file as NODE@NODE.
nm -D --defined-only "$runtime" | awk '{n = $3; if (n !~ /@/) n = n "@" n; sub(/@@/, "@", n); print n}' |
  LC_ALL=C sort >"$work/exported"
sed -n 's/^ \([^ ]*@[^ ]*\) .*/\1/p' "$symbols" | LC_ALL=C sort | diff -u "$work/exported" - ||
  fail "the shipped symbols file does not list exactly the library's exports"
copyright="$work/root/usr/share/doc/libkalvor0/copyright"
grep -q '^Copyright: .*The kalvor authors' "$copyright" && grep -q '^License: Apache-2.0' "$copyright" ||
  fail "the copyright file has no notice or licence"
[ ! -e "$work/root/usr/share/doc/kalvor/LICENSE" ] || fail "the licence is installed beside the copyright file"

echo "== dpkg-buildflags"
cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_APPEND="$mark" dpkg-buildflags --get CXXFLAGS)
line=$(grep -E -- '-c [^ ]*src/kalvor_log\.cpp$' "$work/build.log" | head -n 1)
[ -n "$line" ] || fail "the build log shows no compiler line of src/kalvor_log.cpp"
for flag in $cxxflags; do
  case "$flag" in -ffile-prefix-map=*) continue ;; esac # names the build folder
  grep -qF -- " $flag " <<<"$line " || fail "the library's compiler line lacks dpkg-buildflags' $flag: $line"
done
grep -qE -- "-c [^ ]*tools/kalvorctl/main\.cpp$" "$work/build.log" &&
  grep -E -- "-c [^ ]*tools/kalvorctl/main\.cpp$" "$work/build.log" | grep -qF -- " $mark " ||
  fail "the tools' compiler lines lack dpkg-buildflags' CXXFLAGS"
for file in "$runtime" "$work/root/usr/bin/kalvorctl" "$work/root/usr/bin/kalvor-simd"; do
  readelf -lW "$file" | grep -q GNU_RELRO || fail "$(basename "$file") has no RELRO segment (-z relro)"
  readelf -d "$file" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$(basename "$file") is not bound now (-z now)"
  if readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)'; then fail "$(basename "$file") has a run path"; fi
done
echo "Debian package test passed: lintian clean, one runtime library, dpkg-buildflags honoured"
