#!/bin/bash
# Usage: run_device_check.sh SOURCE_DIR
# Builds the device configuration (preset "device": no host platform) with
# $CC/$CXX and $CXXFLAGS/$LDFLAGS, installs it, and checks what libkalvor.so
# asks of the device:
#  1. it needs no library but the C and C++ runtime, and nothing of the
#     host stand-in was built or linked;
#  2. every undefined symbol is either the runtime's or one of the device
#     platform's (the list below); anything else fails;
#  3. it loads with immediate binding (LD_BIND_NOW=1) against a stub that
#     exports exactly that interface, and its log lines of every level reach
#     both the diagnostic service and the Android log.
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
nm -D --undefined-only "$lib" | awk '{print $1, $2}' | sed 's/@.*//' >"$work/undefined"
used=()
bad=0
while read -r kind sym; do
  if grep -qFx "$sym" "$work/platform.syms"; then
    used+=("$sym")
  elif grep -qFx "$sym" "$work/runtime.syms"; then
    :
  elif [ "$kind" = w ]; then
    : # weak and optional (__gmon_start__, the transactional-memory hooks)
  else
    echo "  not in the device's platform interface nor in the runtime: $sym" >&2
    bad=1
  fi
done <"$work/undefined"
[ $bad = 0 ] || fail "libkalvor.so needs symbols a device does not have"
echo "  platform symbols used: ${used[*]}"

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
echo "device interface check passed ($(wc -l <"$record") platform calls recorded)"
