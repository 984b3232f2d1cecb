#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_device_check.sh SOURCE_DIR
# Builds the device configuration (preset "device": no host platform) with
# $CC/$CXX and $CXXFLAGS/$LDFLAGS, installs it, and checks what libkalvor.so
# and the tools (kalvorctl, kalvor-simd) ask of the device:
#  1. the library needs no library but the C and C++ runtime, the tools that
#     and libkalvor.so, and nothing of the host stand-in was built or linked;
#  2. every undefined symbol is either the runtime's, one of the device
#     platform's (the list below) or, for the tools, the library's; anything
#     else fails;
#  3. all three load with immediate binding (LD_BIND_NOW=1) against a stub
#     that exports exactly that interface; the library's log lines of every
#     level reach both the diagnostic service and the Android log, and the
#     tools answer --help and kalvorctl decodes a known event message.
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

echo "== device build (${CXX:-c++} ${CXXFLAGS:-})"
compilers=()
[ -n "${CC:-}" ] && compilers+=("-DCMAKE_C_COMPILER=$CC")
[ -n "${CXX:-}" ] && compilers+=("-DCMAKE_CXX_COMPILER=$CXX")
cmake -S "$src_dir" --preset device -B "$work/build" "${compilers[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j "${KALVOR_DEVICE_JOBS:-4}" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
lib="$work/prefix/lib/libkalvor.so"
[ -f "$lib" ] || fail "no libkalvor.so installed"
tools=("$work/prefix/bin/kalvorctl" "$work/prefix/bin/kalvor-simd")
for tool in "${tools[@]}"; do [ -x "$tool" ] || fail "no $(basename "$tool") installed"; done

echo "== 1. needed libraries"
if compgen -G "$work/prefix/lib/libkalvor_platform*" >/dev/null || [ -e "$work/build/platform" ]; then
  fail "the device build built the host stand-in"
fi
if grep -rqs kalvor_platform "$work/build/CMakeFiles/kalvor.dir/link.txt"; then
  fail "the device build links the host stand-in"
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed" | sed 's/^/  /'
runtime_re='^(libc|libm|libstdc\+\+|libc\+\+|libc\+\+abi|libgcc_s|libunwind|libpthread|libdl|librt|ld-linux[-a-z0-9_]*)\.so(\.[0-9]+)*$'
while read -r name; do
  [[ "$name" =~ $runtime_re ]] || fail "libkalvor.so needs $name, which is not part of the C/C++ runtime"
done <<<"$needed"
for tool in "${tools[@]}"; do
  while read -r name; do
    [[ "$name" =~ $runtime_re || "$name" =~ ^libkalvor\.so\.[0-9]+$ ]] ||
      fail "$(basename "$tool") needs $name, which is neither libkalvor.so nor part of the C/C++ runtime"
  done < <(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

echo "== 2. undefined symbols"
# What the runtime libraries that libkalvor.so needs define.
: >"$work/runtime.syms"
while read -r name path; do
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

echo "== 3. loading with LD_BIND_NOW=1 against the platform stub"
${CC:-cc} -std=c11 -Wall -Wextra -Werror -shared -fPIC -o "$work/libplatform_stub.so" "$here/platform_stub.c" \
  -I"$work/prefix/include/kalvor"
nm -D --defined-only "$work/libplatform_stub.so" | awk '{print $3}' | grep -vxE '_init|_fini|_edata|_end|__bss_start' |
  sort >"$work/stub.syms"
diff -u "$work/platform.syms" "$work/stub.syms" || fail "the stub must export exactly the device's platform interface"
${CC:-cc} -std=c11 -Wall -Wextra -Werror -o "$work/device_logger" "$here/device_logger.c" -I"$work/prefix/include/kalvor" \
  -L"$work/prefix/lib" -L"$work" -lkalvor -lplatform_stub -Wl,-rpath,"$work/prefix/lib:$work"
record="$work/record"
LD_BIND_NOW=1 KALVOR_STUB_RECORD="$record" "$work/device_logger" || fail "the device build did not run"
[ -f "$record" ] || fail "the stub recorded nothing"
missing=0
while IFS= read -r line; do
  [ -z "$line" ] && continue
  if ! grep -qE "^$line\$" "$record"; then
    echo "  missing: $line" >&2
    missing=1
  fi
done <<'LINES'
diag [0-9]+ 1 device low 1
android 3 XR-KALVOR-LIB device low 1
diag [0-9]+ 2 device medium two
android 4 XR-KALVOR-LIB device medium two
diag [0-9]+ 4 device high 3
android 4 XR-KALVOR-LIB device high 3
diag [0-9]+ 8 device error 4
android 6 XR-KALVOR-LIB device error 4
diag [0-9]+ 8 device sys err \(13\)Permission denied
android 6 XR-KALVOR-LIB device sys err \(13\)Permission denied
diag [0-9]+ 1 Entering function traced\\n
android 3 XR-KALVOR-LIB Entering function traced\\n
diag [0-9]+ 1 Exiting function traced\\n
android 3 XR-KALVOR-LIB Exiting function traced\\n
diag [0-9]+ 2 Event=\[13\] link=\[0\] devname=\[\]\\n
android 4 XR-KALVOR-LIB Event=\[13\] link=\[0\] devname=\[\]\\n
diag [0-9]+ 8 unsupported event 999
android 6 XR-KALVOR-LIB unsupported event 999
property persist\.data\.kalvor\.wl\.timeout
acquire 1 kalvor_wl
release kalvor_wl
LINES
if [ $missing != 0 ]; then
  echo "the stub recorded:" >&2
  cat "$record" >&2
  fail "lines missing"
fi

# The tools, on the stub alone: immediate binding fails on any symbol
# neither the stub, the library nor the runtime defines.
kalvorctl="$work/prefix/bin/kalvorctl"
known_block=0800001002000000080001100300000010000710726d6e65745f64617461300008000a10dc050000
for tool in "${tools[@]}"; do
  LD_BIND_NOW=1 LD_PRELOAD="$work/libplatform_stub.so" "$tool" --help >"$work/help" 2>&1 ||
    { cat "$work/help" >&2; fail "$(basename "$tool") --help did not run against the stub"; }
  grep -q '^Usage: ' "$work/help" || { cat "$work/help" >&2; fail "$(basename "$tool") --help printed no usage"; }
done
LD_BIND_NOW=1 LD_PRELOAD="$work/libplatform_stub.so" "$kalvorctl" decode "$known_block" >"$work/decoded" 2>&1 ||
  { cat "$work/decoded" >&2; fail "kalvorctl decode did not run against the stub"; }
echo "40-byte event message: event 2 mask 0x0241 link 3 device rmnet_data0 mtu 1500" |
  diff -u - "$work/decoded" || fail "kalvorctl decode gave the wrong text"
echo "device interface check passed ($(wc -l <"$record") platform calls recorded; the tools load and run)"
