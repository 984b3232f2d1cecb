#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_device_check.sh SOURCE_DIR
# Builds the device configuration (preset "device": no host platform) with
# $CC/$CXX and $CXXFLAGS/$LDFLAGS, installs it, and checks what libkalvor.so
# and the tools (kalvorctl, kalvor-simd) ask of the device. The platform
# libraries are named as a device tree names them (KALVOR_DEVICE_PLATFORM_LIBS):
# Debian's real Android log library (android-liblog-dev) and a stub for what
# Debian does not ship (properties, wake locks, the diagnostic service, the
# utility library).
#  1. the library needs the C and C++ runtime and exactly those platform
#     libraries (its own NEEDED entries; the .pc file names them privately),
#     the tools that, libkalvor.so and the platform libraries; nothing of the
#     host stand-in was built or linked;
#  2. every undefined symbol is either the runtime's, one of the device
#     platform's (the list below) or, for the tools, the library's; anything
#     else fails;
#  3. a program linked with `pkg-config --libs kalvor` (-lkalvor alone) and
#     the tools load with immediate binding (LD_BIND_NOW=1); the library's log
#     lines reach the stub's diagnostic service and the real liblog, which
#     prints them on standard error ("TAG L date time pid tid text"), the
#     tools answer --help and kalvorctl decodes a known event message;
#  4. with no platform library named, the library and tools leave the
#     platform names to the loader, and run with a full stub preloaded.
set -euo pipefail
src_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
platform_symbols=(__android_log_print __android_log_vprint util_log_mask util_format_log_msg util_free diag_msg_send
  property_get acquire_wake_lock release_wake_lock)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
multiarch=$(${CC:-cc} -print-multiarch 2>/dev/null || true)
[ -n "$multiarch" ] || multiarch=$(gcc -print-multiarch)
liblog="/usr/lib/$multiarch/android/liblog.so"
[ -f "$liblog" ] && [ -f /usr/include/android/android/log.h ] ||
  fail "Debian's android-liblog-dev is missing for $multiarch (./run setup installs it)"
liblog_dir=$(dirname "$liblog")

# The stub of what Debian does not ship, compiled against the real log header.
${CC:-cc} -std=c11 -Wall -Wextra -Werror -shared -fPIC -DKALVOR_STUB_WITHOUT_ANDROID_LOG \
  -o "$work/libplatform_stub.so" "$here/platform_stub.c" -I/usr/include/android -I"$src_dir/platform" \
  -I"$src_dir/include"

# device_build NAME PLATFORM_LIBS [CMAKE ARGS...]: configures, builds and
# installs the device configuration into $work/NAME-prefix.
device_build() {
  local name=$1 libs=$2
  shift 2
  local compilers=()
  [ -n "${CC:-}" ] && compilers+=("-DCMAKE_C_COMPILER=$CC")
  [ -n "${CXX:-}" ] && compilers+=("-DCMAKE_CXX_COMPILER=$CXX")
  cmake -S "$src_dir" --preset device -B "$work/$name-build" "${compilers[@]}" \
    "-DKALVOR_DEVICE_PLATFORM_LIBS=$libs" "$@" >"$work/$name-configure.log" 2>&1 ||
    { cat "$work/$name-configure.log"; fail "$name configure"; }
  cmake --build "$work/$name-build" -j "${KALVOR_DEVICE_JOBS:-4}" >"$work/$name-build.log" 2>&1 ||
    { cat "$work/$name-build.log"; fail "$name build"; }
  cmake --install "$work/$name-build" --prefix "$work/$name-prefix" >/dev/null
}

echo "== device build (${CXX:-c++} ${CXXFLAGS:-}) with $liblog and the stub"
# The platform's real log header, as in a device tree.
CXXFLAGS="${CXXFLAGS:-} -I/usr/include/android" CFLAGS="${CFLAGS:-} -I/usr/include/android" \
  device_build device "$liblog;$work/libplatform_stub.so"
prefix="$work/device-prefix"
lib="$prefix/lib/libkalvor.so"
[ -f "$lib" ] || fail "no libkalvor.so installed"
tools=("$prefix/bin/kalvorctl" "$prefix/bin/kalvor-simd")
for tool in "${tools[@]}"; do [ -x "$tool" ] || fail "no $(basename "$tool") installed"; done

echo "== 1. needed libraries"
if compgen -G "$prefix/lib/libkalvor_*" >/dev/null || [ -e "$work/device-build/platform" ]; then
  fail "the device build built the host stand-in"
fi
if grep -rqs kalvor_host_platform "$work/device-build/CMakeFiles/kalvor.dir/link.txt"; then
  fail "the device build links the host stand-in"
fi
[ ! -e "$prefix/include/kalvor/kalvor_host.h" ] || fail "the device build installs the host stand-in's header"
if nm -D --defined-only "$lib" | grep ' kalvor_host_'; then fail "the device library defines the host stand-in's calls"; fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed" | sed 's/^/  /'
runtime_re='^(libc|libm|libstdc\+\+|libc\+\+|libc\+\+abi|libgcc_s|libunwind|libpthread|libdl|librt|ld-linux[-a-z0-9_]*)\.so(\.[0-9]+)*$'
platform_re='^(liblog\.so\.0|libplatform_stub\.so)$'
while read -r name; do
  [[ "$name" =~ $runtime_re || "$name" =~ $platform_re ]] ||
    fail "libkalvor.so needs $name, which is neither a platform library nor part of the C/C++ runtime"
done <<<"$needed"
for name in liblog.so.0 libplatform_stub.so; do
  grep -qx "$name" <<<"$needed" || fail "libkalvor.so does not name its platform library $name (NEEDED)"
done
for tool in "${tools[@]}"; do
  while read -r name; do
    [[ "$name" =~ $runtime_re || "$name" =~ $platform_re || "$name" =~ ^libkalvor\.so\.[0-9]+$ ]] ||
      fail "$(basename "$tool") needs $name, which is neither libkalvor.so, a platform library nor the C/C++ runtime"
  done < <(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
pc="$prefix/lib/pkgconfig/kalvor.pc"
grep -qx "Libs: -L\${libdir} -lkalvor" "$pc" || { cat "$pc"; fail "the .pc file's Libs are not -lkalvor alone"; }
grep -qx "Libs.private: -lpthread -L$liblog_dir -llog -L$work -lplatform_stub" "$pc" ||
  { cat "$pc"; fail "the .pc file's Libs.private do not name the platform libraries"; }

echo "== 2. undefined symbols"
export LD_LIBRARY_PATH="$prefix/lib:$liblog_dir:$work"
# What the runtime libraries that libkalvor.so needs define.
: >"$work/runtime.syms"
while read -r name path; do
  [[ "$name" =~ $platform_re ]] && continue
  [ -f "$path" ] && nm -D --defined-only "$path" | awk '{print $3}' | sed 's/@.*//' >>"$work/runtime.syms"
done < <(ldd "$lib" | sed -n -e 's/^[[:space:]]*\([^ ]*\) => \([^ ]*\) .*/\1 \2/p' \
  -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*/loader \1/p')
sort -u -o "$work/runtime.syms" "$work/runtime.syms"
[ -s "$work/runtime.syms" ] || fail "found no runtime library of libkalvor.so"
printf '%s\n' "${platform_symbols[@]}" | sort >"$work/platform.syms"
# What the tools may take of the library: its exported definitions.
nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u >"$work/library.syms"
# check_undefined FILE ALLOWED...: every undefined symbol of FILE is in one of the lists.
check_undefined() {
  local file="$1" kind sym list found used=() bad=0
  shift
  while read -r kind sym; do
    found=0
    for list in "$@"; do
      if grep -qFx "$sym" "$list"; then
        found=1
        [ "$list" = "$work/platform.syms" ] && used+=("$sym")
        break
      fi
    done
    if [ $found = 0 ] && [ "$kind" != w ]; then # weak ones are optional (__gmon_start__, the TM hooks)
      echo "  $(basename "$file"): not in the device's platform interface nor in the runtime: $sym" >&2
      bad=1
    fi
  done < <(nm -D --undefined-only "$file" | awk '{print $1, $2}' | sed 's/@.*//')
  [ $bad = 0 ] || fail "$(basename "$file") needs symbols a device does not have"
  echo "  $(basename "$file"): platform symbols used: ${used[*]:-none}"
}
check_undefined "$lib" "$work/platform.syms" "$work/runtime.syms"
for tool in "${tools[@]}"; do
  check_undefined "$tool" "$work/platform.syms" "$work/runtime.syms" "$work/library.syms"
done
# Between them, the real liblog and the stub define exactly the interface.
for so in "$liblog" "$work/libplatform_stub.so"; do nm -D --defined-only "$so" | awk '{print $3}' | sed 's/@.*//'; done |
  grep -xF -f "$work/platform.syms" | sort -u >"$work/defined.syms"
diff -u "$work/platform.syms" "$work/defined.syms" || fail "liblog and the stub do not define the platform interface"
if nm -D --defined-only "$work/libplatform_stub.so" | grep -q ' __android_log'; then
  fail "the stub defines the Android log, which is the real liblog's"
fi

echo "== 3. loading with LD_BIND_NOW=1 against the real liblog and the stub"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
${CC:-cc} -std=c11 -Wall -Wextra -Werror -o "$work/device_logger" "$here/device_logger.c" \
  $(pkg-config --cflags --libs kalvor)
readelf -d "$work/device_logger" | grep -q 'NEEDED.*\[libkalvor\.so\.0\]' || fail "device_logger does not need libkalvor.so.0"
record="$work/record"
LD_BIND_NOW=1 KALVOR_STUB_RECORD="$record" "$work/device_logger" >"$work/logger.out" 2>"$work/logger.err" ||
  { cat "$work/logger.err" >&2; fail "the device build did not run"; }
[ -f "$record" ] || fail "the stub recorded nothing"
# check_lines FILE: every line of standard input matches a whole line of FILE.
check_lines() {
  local file=$1 line missing=0
  while IFS= read -r line; do
    [ -z "$line" ] && continue
    if ! grep -qE "^$line\$" "$file"; then
      echo "  missing: $line" >&2
      missing=1
    fi
  done
  if [ $missing != 0 ]; then
    echo "$file holds:" >&2
    cat "$file" >&2
    fail "lines missing"
  fi
}
check_lines "$record" <<'LINES'
diag [0-9]+ 1 device low 1
diag [0-9]+ 2 device medium two
diag [0-9]+ 4 device high 3
diag [0-9]+ 8 device error 4
diag [0-9]+ 8 device sys err \(13\)Permission denied
diag [0-9]+ 1 Entering function traced\\n
diag [0-9]+ 1 Exiting function traced\\n
diag [0-9]+ 2 Event=\[13\] link=\[0\] devname=\[\]\\n
diag [0-9]+ 8 unsupported event 999
property persist\.data\.kalvor\.wl\.timeout
acquire 1 kalvor_wl
release kalvor_wl
LINES
# Debian's liblog shows info and above by default.
stamp='[0-9]{2}-[0-9]{2} [0-9:]{8} +[0-9]+ +[0-9]+'
check_lines "$work/logger.err" <<LINES
XR-KALVOR-LIB I $stamp device medium two
XR-KALVOR-LIB I $stamp device high 3
XR-KALVOR-LIB E $stamp device error 4
XR-KALVOR-LIB E $stamp device sys err \(13\)Permission denied
XR-KALVOR-LIB I $stamp Event=\[13\] link=\[0\] devname=\[\]
XR-KALVOR-LIB E $stamp unsupported event 999
LINES

# The tools: immediate binding fails on any symbol neither the platform
# libraries, the library nor the runtime defines.
kalvorctl="$prefix/bin/kalvorctl"
known_block=0800001002000000080001100300000010000710726d6e65745f64617461300008000a10dc050000
expected_decode="40-byte event message: event 2 mask 0x0241 link 3 device rmnet_data0 mtu 1500"
for tool in "${tools[@]}"; do
  LD_BIND_NOW=1 "$tool" --help >"$work/help" 2>&1 ||
    { cat "$work/help" >&2; fail "$(basename "$tool") --help did not run"; }
  grep -q '^Usage: ' "$work/help" || { cat "$work/help" >&2; fail "$(basename "$tool") --help printed no usage"; }
done
# With the platform's sinks asked for, kalvorctl's library lines go to liblog.
LD_BIND_NOW=1 KALVOR_LOG_MASK=2 "$kalvorctl" decode "$known_block" >"$work/decoded" 2>"$work/decode.err" ||
  { cat "$work/decoded" "$work/decode.err" >&2; fail "kalvorctl decode did not run"; }
echo "$expected_decode" | diff -u - "$work/decoded" || fail "kalvorctl decode gave the wrong text"
check_lines "$work/decode.err" <<LINES
XR-KALVOR-LIB I $stamp Attribute: Event 0x2
LINES

echo "== 4. no platform library named: the loader's (a preloaded stub)"
device_build open ""
${CC:-cc} -std=c11 -Wall -Wextra -Werror -shared -fPIC -o "$work/libplatform_full_stub.so" "$here/platform_stub.c" \
  -I"$src_dir/platform" -I"$src_dir/include"
nm -D --defined-only "$work/libplatform_full_stub.so" | awk '{print $3}' |
  grep -vxE '_init|_fini|_edata|_end|__bss_start' | sort >"$work/stub.syms"
diff -u "$work/platform.syms" "$work/stub.syms" || fail "the full stub must export exactly the device's platform interface"
unset LD_LIBRARY_PATH
open_lib="$work/open-prefix/lib/libkalvor.so"
readelf -d "$open_lib" | grep 'NEEDED' | grep -vqE '\[(liblog|libplatform_stub)' ||
  fail "with no platform library named, libkalvor.so names one"
check_undefined "$open_lib" "$work/platform.syms" "$work/runtime.syms"
for tool in kalvorctl kalvor-simd; do
  LD_BIND_NOW=1 LD_PRELOAD="$work/libplatform_full_stub.so" "$work/open-prefix/bin/$tool" --help >"$work/help" 2>&1 ||
    { cat "$work/help" >&2; fail "$tool --help did not run against the preloaded stub"; }
done
LD_BIND_NOW=1 LD_PRELOAD="$work/libplatform_full_stub.so" "$work/open-prefix/bin/kalvorctl" decode "$known_block" \
  >"$work/decoded" 2>&1 || { cat "$work/decoded" >&2; fail "kalvorctl decode did not run against the preloaded stub"; }
echo "$expected_decode" | diff -u - "$work/decoded" || fail "kalvorctl decode gave the wrong text on the preloaded stub"
echo "device interface check passed ($(wc -l <"$record") platform calls recorded; the tools load and run with the real liblog)"
