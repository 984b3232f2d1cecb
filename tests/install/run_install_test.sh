#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a temporary prefix and builds a C and a C++
# consumer against it, once through CMake and once through pkg-config. The
# C consumer replaces a platform symbol with its own and checks that the
# library calls it. Nothing sets LD_LIBRARY_PATH: the programs carry the
# prefix as their run path, and libkalvor.so finds the platform library
# installed beside it through its own run path.
set -euo pipefail
build_dir="$1"
src_dir="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
for header in kalvor_log.h kalvor_netlink.h kalvor_client.h kalvor_unix.h kalvor_util.h kalvor_platform.h kalvor_config.h \
  kalvor_version.h; do
  test -f "$work/prefix/include/kalvor/$header" || { echo "missing include/kalvor/$header"; exit 1; }
done
unset LD_LIBRARY_PATH
lib="$work/prefix/lib"
readelf -d "$lib/libkalvor.so" | grep -q 'R.*PATH.*\[\$ORIGIN\]' || { echo "libkalvor.so has no run path \$ORIGIN"; exit 1; }

echo "== exported symbols"
# Exactly the interface, every symbol in one of the library's version nodes.
nm -D --defined-only "$lib/libkalvor.so" | awk '{print $3}' >"$work/exported"
if grep -vE '^(kalvor_[a-z0-9_]+|log_to_file|logging_fd|logging_mutex|function_debug|nl_seqno)@@KALVOR_0(\.[0-9]+)?$|^KALVOR_0(\.[0-9]+)?$' \
  "$work/exported"; then
  echo "libkalvor.so exports the symbols above outside its interface or without a version"
  exit 1
fi
for sym in kalvor_client_register kalvor_nl_decode_nlmsg log_to_file kalvor_log_to_file_mask logging_fd logging_mutex \
  function_debug nl_seqno; do
  grep -qx "$sym@@KALVOR_0" "$work/exported" || { echo "libkalvor.so does not export $sym@@KALVOR_0"; exit 1; }
done
for sym in kalvor_nl_event_server_start kalvor_nl_event_server_stop kalvor_nl_event_path_name kalvor_client_event_path; do
  grep -qx "$sym@@KALVOR_0.2" "$work/exported" || { echo "libkalvor.so does not export $sym@@KALVOR_0.2"; exit 1; }
done

echo "== CMake consumer"
cmake -S "$src_dir/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer_c"
"$work/cmake-build/consumer_cpp"

echo "== pkg-config consumer"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
${CC:-cc} -std=c11 -Wall -Werror -o "$work/pc_c" "$src_dir/consumer/consumer.c" $(pkg-config --cflags --libs kalvor) \
  -Wl,-rpath,"$lib"
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -Wall -Werror -o "$work/pc_cpp" "$src_dir/consumer/consumer.cpp" $(pkg-config --cflags --libs kalvor) -Wl,-rpath,"$lib"
"$work/pc_c"
"$work/pc_cpp"

echo "== a program that links libkalvor.so alone"
# Its run path covers the prefix, but the loader does not apply a program's
# run path to the libraries it loads: libkalvor.so's own finds the platform.
cat >"$work/only_kalvor.c" <<'EOF'
#include <stdio.h>

#include "kalvor_netlink.h"

int main(void) {
  kalvor_nl_msg_buf *msg = kalvor_nl_alloc_msg(16);
  if (msg == NULL) return 1;
  kalvor_nl_release_msg(msg);
  puts("libkalvor.so alone ok");
  return 0;
}
EOF
${CC:-cc} -std=c11 -Wall -Werror -o "$work/only_kalvor" "$work/only_kalvor.c" -I"$work/prefix/include/kalvor" -L"$lib" \
  -lkalvor -Wl,-rpath,"$lib"
if readelf -d "$work/only_kalvor" | grep -q 'NEEDED.*libkalvor_platform'; then
  echo "only_kalvor should not need libkalvor_platform.so itself"
  exit 1
fi
"$work/only_kalvor"

if [ -e "$work/prefix/bin/kalvorctl" ]; then
  echo "== the installed tools start from the prefix"
  "$work/prefix/bin/kalvorctl" --help >/dev/null
  "$work/prefix/bin/kalvor-simd" --help >/dev/null
fi
echo "install test passed"
