#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_device_arm_check.sh SOURCE_DIR
# Cross-builds the device configuration (library and tools, no host
# platform) for armhf and arm64 with Debian's cross compilers, with the
# platform libraries named as a device tree names them
# (KALVOR_DEVICE_PLATFORM_LIBS): Debian's real liblog of that architecture
# (android-liblog-dev) and, for what Debian does not ship, the platform stub
# built for it. Each architecture's libkalvor.so must name both (NEEDED), and
# its tools run under qemu-user with immediate binding: `--help`, and
# `decode` of a known event message, whose text must come out exactly and
# whose library lines must arrive in the real liblog (on standard error).
set -euo pipefail
src_dir="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
known_block=0800001002000000080001100300000010000710726d6e65745f64617461300008000a10dc050000
echo "40-byte event message: event 2 mask 0x0241 link 3 device rmnet_data0 mtu 1500" \
  >"$work/expected"
for arch in armhf arm64; do
  case "$arch" in
  armhf) triple=arm-linux-gnueabihf qemu=qemu-arm ;;
  arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  esac
  for tool in "$triple-gcc" "$triple-g++" "$qemu"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (./run setup)"
  done
  liblog_dir="/usr/lib/$triple/android"
  [ -f "$liblog_dir/liblog.so" ] || fail "Debian's android-liblog-dev:$arch is missing (./run setup installs it)"
  stub="$work/stub-$arch/libplatform_stub.so"
  mkdir -p "$(dirname "$stub")"
  "$triple-gcc" -std=c11 -Wall -Wextra -Werror -shared -fPIC -DKALVOR_STUB_WITHOUT_ANDROID_LOG -o "$stub" \
    "$here/platform_stub.c" -I"$src_dir/platform" -I"$src_dir/include"
  echo "== $arch device build"
  build="$work/build-$arch"
  CXXFLAGS="-I/usr/include/android" cmake -S "$src_dir" --preset device -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/toolchains/$triple.cmake" \
    "-DKALVOR_DEVICE_PLATFORM_LIBS=$liblog_dir/liblog.so;$stub" >"$work/$arch.log" 2>&1 ||
    { cat "$work/$arch.log"; fail "$arch configure"; }
  cmake --build "$build" -j "${KALVOR_DEVICE_JOBS:-4}" --target kalvorctl kalvor-simd >>"$work/$arch.log" 2>&1 ||
    { cat "$work/$arch.log"; fail "$arch build"; }
  cmake --install "$build" --prefix "$work/prefix-$arch" >/dev/null
  kalvorctl="$work/prefix-$arch/bin/kalvorctl"
  readelf -h "$kalvorctl" | grep -qE 'Machine: +(ARM|AArch64)' || fail "$kalvorctl is not an $arch program"
  for name in liblog.so.0 libplatform_stub.so; do
    readelf -d "$work/prefix-$arch/lib/libkalvor.so" | grep -q "NEEDED.*\[$name\]" ||
      fail "$arch libkalvor.so does not name its platform library $name"
  done
  run=("$qemu" -L "/usr/$triple" -E LD_BIND_NOW=1 -E "LD_LIBRARY_PATH=$work/prefix-$arch/lib:$liblog_dir:$(dirname "$stub")")
  "${run[@]}" "$kalvorctl" --help >"$work/help" 2>&1 || { cat "$work/help" >&2; fail "$arch kalvorctl --help"; }
  grep -q '^Usage: ' "$work/help" || { cat "$work/help" >&2; fail "$arch kalvorctl --help printed no usage"; }
  "${run[@]}" -E KALVOR_LOG_MASK=2 "$kalvorctl" decode "$known_block" >"$work/decoded" 2>"$work/decode.err" ||
    { cat "$work/decoded" "$work/decode.err" >&2; fail "$arch kalvorctl decode"; }
  diff -u "$work/expected" "$work/decoded" || fail "$arch kalvorctl decode gave the wrong text"
  grep -qE '^XR-KALVOR-LIB I [0-9]{2}-[0-9]{2} [0-9:]{8} +[0-9]+ +[0-9]+ Attribute: MTU=1500$' "$work/decode.err" ||
    { cat "$work/decode.err" >&2; fail "$arch: the library's lines did not arrive in the real liblog"; }
  "${run[@]}" "$work/prefix-$arch/bin/kalvor-simd" --help >"$work/help" 2>&1 ||
    { cat "$work/help" >&2; fail "$arch kalvor-simd --help"; }
  echo "   $arch kalvorctl and kalvor-simd run with the real liblog and the stub"
done
echo "device tools check passed on armhf and arm64"
