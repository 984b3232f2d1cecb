#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_device_arm_check.sh SOURCE_DIR
# Cross-builds the device configuration (library and tools, no host
# platform) for armhf and arm64 with Debian's cross compilers, and runs each
# architecture's kalvorctl under qemu-user with immediate binding against the
# platform stub, built for that architecture: `--help`, and `decode` of a
# known event message, whose text must come out exactly.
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
  echo "== $arch device build"
  build="$work/build-$arch"
  cmake -S "$src_dir" --preset device -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/toolchains/$triple.cmake" \
    >"$work/$arch.log" 2>&1 || { cat "$work/$arch.log"; fail "$arch configure"; }
  cmake --build "$build" -j "${KALVOR_DEVICE_JOBS:-4}" --target kalvorctl kalvor-simd >>"$work/$arch.log" 2>&1 ||
    { cat "$work/$arch.log"; fail "$arch build"; }
  cmake --install "$build" --prefix "$work/prefix-$arch" >/dev/null
  kalvorctl="$work/prefix-$arch/bin/kalvorctl"
  readelf -h "$kalvorctl" | grep -qE 'Machine: +(ARM|AArch64)' || fail "$kalvorctl is not an $arch program"
  "$triple-gcc" -std=c11 -Wall -Wextra -Werror -shared -fPIC -o "$work/libplatform_stub-$arch.so" \
    "$here/platform_stub.c" -I"$src_dir/include"
  run=("$qemu" -L "/usr/$triple" -E LD_BIND_NOW=1 -E "LD_PRELOAD=$work/libplatform_stub-$arch.so")
  "${run[@]}" "$kalvorctl" --help >"$work/help" 2>&1 || { cat "$work/help" >&2; fail "$arch kalvorctl --help"; }
  grep -q '^Usage: ' "$work/help" || { cat "$work/help" >&2; fail "$arch kalvorctl --help printed no usage"; }
  "${run[@]}" "$kalvorctl" decode "$known_block" >"$work/decoded" 2>&1 ||
    { cat "$work/decoded" >&2; fail "$arch kalvorctl decode"; }
  diff -u "$work/expected" "$work/decoded" || fail "$arch kalvorctl decode gave the wrong text"
  "${run[@]}" "$work/prefix-$arch/bin/kalvor-simd" --help >"$work/help" 2>&1 ||
    { cat "$work/help" >&2; fail "$arch kalvor-simd --help"; }
  echo "   $arch kalvorctl and kalvor-simd run on the stub"
done
echo "device tools check passed on armhf and arm64"
