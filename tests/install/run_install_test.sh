#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a temporary prefix and builds a C and a C++
# consumer against it, once through CMake and once through pkg-config. The
# C consumer takes the library's log lines through the host stand-in's sink.
# Nothing sets LD_LIBRARY_PATH: the programs carry the prefix as their run
# path. The runtime is libkalvor.so alone: the host stand-in is inside it,
# and no installed library defines a name of the platform; a program that
# links Debian's real liblog beside it keeps its own log lines there.
set -euo pipefail
build_dir="$1"
src_dir="$2"
multiarch=$(${CC:-cc} -print-multiarch 2>/dev/null || true)
[ -n "$multiarch" ] || multiarch=$(gcc -print-multiarch)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
for header in kalvor_log.h kalvor_netlink.h kalvor_client.h kalvor_unix.h kalvor_util.h kalvor_host.h kalvor_config.h \
  kalvor_version.h; do
  test -f "$work/prefix/include/kalvor/$header" || { echo "missing include/kalvor/$header"; exit 1; }
done
[ ! -e "$work/prefix/include/kalvor/kalvor_platform.h" ] || { echo "the platform's private header is installed"; exit 1; }
unset LD_LIBRARY_PATH
lib="$work/prefix/lib"

echo "== one runtime library, no platform names"
libraries=$(cd "$work/prefix" && find . -name '*.so*' -type f | sort)
version=$(sed -n 's/^#define KALVOR_VERSION_STRING "\(.*\)"$/\1/p' "$work/prefix/include/kalvor/kalvor_version.h")
[ "$libraries" = "./lib/libkalvor.so.$version" ] ||
  { echo "installed libraries: $libraries; expected lib/libkalvor.so.$version alone"; exit 1; }
if readelf -d "$lib/libkalvor.so" | grep -E '\((RPATH|RUNPATH)\)'; then
  echo "libkalvor.so needs no run path: nothing of kalvor is beside it"
  exit 1
fi
if readelf -d "$lib/libkalvor.so" | grep 'NEEDED' | grep -i kalvor; then
  echo "libkalvor.so needs another kalvor library"
  exit 1
fi

echo "== exported symbols"
# Exactly the interface, every symbol in one of the library's version nodes.
nm -D --defined-only "$lib/libkalvor.so" | awk '{print $3}' >"$work/exported"
if grep -vE '^(kalvor_[a-z0-9_]+|log_to_file|logging_fd|logging_mutex|function_debug|nl_seqno)@@KALVOR_0(\.[0-9]+)?$|^KALVOR_0(\.[0-9]+)?$|^kalvor_host_[a-z_]+@@KALVOR_HOST_0$|^KALVOR_HOST_0$' \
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

for sym in kalvor_log_sinks kalvor_log_platform_mask kalvor_log_fatal_text; do
  grep -qx "$sym@@KALVOR_0.3" "$work/exported" || { echo "libkalvor.so does not export $sym@@KALVOR_0.3"; exit 1; }
done
for sym in kalvor_host_set_log_sink kalvor_host_set_log_sinks kalvor_host_held_wake_locks; do
  grep -qx "$sym@@KALVOR_HOST_0" "$work/exported" || { echo "libkalvor.so does not export $sym@@KALVOR_HOST_0"; exit 1; }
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

echo "== a program with Debian's real liblog beside libkalvor.so"
# Its own Android-log lines reach liblog (which prints them on standard
# error as "TAG L date time pid tid text"), whichever library comes first on
# its link line; the library's lines stay with the host stand-in.
liblog_dir=/usr/lib/$multiarch/android
[ -f "$liblog_dir/liblog.so" ] && [ -f /usr/include/android/android/log.h ] ||
  { echo "Debian's android-liblog-dev is missing (./run setup installs it)"; exit 1; }
cat >"$work/with_liblog.c" <<'EOF'
#include <android/log.h>
#include <stdlib.h>

#include "kalvor_netlink.h"

int main(void) {
  __android_log_print(ANDROID_LOG_WARN, "APP", "the program's own line");
  kalvor_nl_event_info info = {0}; /* event 0: refused, logged at error level */
  char *block = NULL;
  uint32_t len = 0;
  return kalvor_nl_encode_kalvor_event(&info, &block, &len) == -1 ? 0 : 1;
}
EOF
for order in "-lkalvor -llog" "-llog -lkalvor"; do
  # shellcheck disable=SC2086
  ${CC:-cc} -std=c11 -Wall -Werror -o "$work/with_liblog" "$work/with_liblog.c" -I"$work/prefix/include/kalvor" \
    -I/usr/include/android -L"$lib" -L"$liblog_dir" $order -Wl,-rpath,"$lib:$liblog_dir"
  KALVOR_LOG_MASK=2 "$work/with_liblog" 2>"$work/with_liblog.err" || { cat "$work/with_liblog.err"; exit 1; }
  grep -qE '^APP W [0-9-]+ [0-9:]+ +[0-9]+ +[0-9]+ the program.s own line$' "$work/with_liblog.err" ||
    { cat "$work/with_liblog.err"; echo "link order $order: the program's line did not reach liblog"; exit 1; }
  grep -qE '^[0-9-]+ [0-9:.]+ +[0-9]+ +[0-9]+ E XR-KALVOR-LIB: unsupported event 0$' "$work/with_liblog.err" ||
    { cat "$work/with_liblog.err"; echo "link order $order: the library's line did not reach the host stand-in"; exit 1; }
done

if [ -e "$work/prefix/bin/kalvorctl" ]; then
  echo "== the installed tools start from the prefix"
  "$work/prefix/bin/kalvorctl" --help >/dev/null
  "$work/prefix/bin/kalvor-simd" --help >/dev/null
fi
echo "install test passed"
