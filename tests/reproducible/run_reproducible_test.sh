#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_reproducible_test.sh SOURCE_DIR
# Builds the library and the host platform stand-in twice, from copies of the
# sources in two differently named folders (so the paths differ in length as
# well), with $CC/$CXX, installs both and checks that the installed libraries
# are byte-identical: nothing of the build path may reach a binary. (The
# build tree's run path names the build folder, so these builds carry the
# installed one from the start, as packagers build.)
set -euo pipefail
src_dir="$(cd "$1" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
compilers=()
[ -n "${CC:-}" ] && compilers+=("-DCMAKE_C_COMPILER=$CC")
[ -n "${CXX:-}" ] && compilers+=("-DCMAKE_CXX_COMPILER=$CXX")
for tree in a "second-tree-with-a-longer-name"; do
  mkdir -p "$work/$tree/src"
  (cd "$src_dir" && tar cf - --exclude=./build --exclude=./.git .) | tar xf - -C "$work/$tree/src"
  cmake -S "$work/$tree/src" -B "$work/$tree/build" "${compilers[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DKALVOR_PATH_PREFIX= -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON -DKALVOR_BUILD_TOOLS=OFF -DKALVOR_BUILD_TESTS=OFF >"$work/$tree.log" 2>&1 ||
    { cat "$work/$tree.log"; exit 1; }
  cmake --build "$work/$tree/build" -j "${KALVOR_REPRO_JOBS:-4}" >>"$work/$tree.log" 2>&1 ||
    { cat "$work/$tree.log"; exit 1; }
  cmake --install "$work/$tree/build" --prefix "$work/$tree/prefix" >/dev/null
done
count=0
while IFS= read -r -d '' lib; do
  rel=${lib#"$work/a/prefix/"}
  if ! cmp "$lib" "$work/second-tree-with-a-longer-name/prefix/$rel"; then
    echo "FAIL: $rel differs between the two builds; strings that name a build folder:" >&2
    strings "$lib" | grep -F "$work" >&2 || true
    exit 1
  fi
  if strings "$lib" | grep -qF "$work"; then
    echo "FAIL: $rel names its build folder" >&2
    exit 1
  fi
  count=$((count + 1))
done < <(find "$work/a/prefix" -name '*.so*' -type f -print0)
[ "$count" -ge 1 ] || { echo "FAIL: no library installed" >&2; exit 1; }
echo "reproducible: $count libraries byte-identical from two build folders"
