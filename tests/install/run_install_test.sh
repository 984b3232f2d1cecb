#!/bin/bash
# Installs the build tree into a temporary prefix and builds a C and a C++
# consumer against it, once through CMake and once through pkg-config. The
# C consumer replaces a platform symbol with its own and checks that the
# library calls it.
set -euo pipefail
build_dir="$1"
src_dir="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
for header in kalvor_log.h kalvor_netlink.h kalvor_client.h kalvor_unix.h kalvor_util.h kalvor_platform.h kalvor_config.h; do
  test -f "$work/prefix/include/$header" || { echo "missing include/$header"; exit 1; }
done
export LD_LIBRARY_PATH="$work/prefix/lib"

echo "== CMake consumer"
cmake -S "$src_dir/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer_c"
"$work/cmake-build/consumer_cpp"

echo "== pkg-config consumer"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
${CC:-cc} -std=c11 -Wall -Werror -o "$work/pc_c" "$src_dir/consumer/consumer.c" $(pkg-config --cflags --libs kalvor)
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -Wall -Werror -o "$work/pc_cpp" "$src_dir/consumer/consumer.cpp" $(pkg-config --cflags --libs kalvor)
"$work/pc_c"
"$work/pc_cpp"
echo "install test passed"
