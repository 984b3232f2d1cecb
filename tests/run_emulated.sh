#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Usage: run_emulated.sh ARCH COMMAND [ARGS...]   (ARCH: armhf or arm64)
# Runs COMMAND (typically ctest of a cross build) where executables of ARCH
# start through qemu-user: in a private user and mount namespace it mounts
# that namespace's own binfmt_misc (Linux 6.7 and later) and registers qemu
# for ARCH's ELF executables, so that tests which start themselves or other
# programs again (death tests, run_isolated.sh, the tools) work. Nothing
# outside the namespace sees the registration. Where the kernel refuses, it
# says so and runs COMMAND without it; a ctest run then leaves out the tests
# labelled foreign_exec (those that start ARCH programs again).
arch="$1"
shift
elf_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
case "$arch" in
armhf)
  qemu=qemu-arm
  sysroot=/usr/arm-linux-gnueabihf
  elf_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
  ;;
arm64)
  qemu=qemu-aarch64
  sysroot=/usr/aarch64-linux-gnu
  elf_magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  ;;
*)
  echo "usage: run_emulated.sh armhf|arm64 COMMAND [ARGS...]" >&2
  exit 2
  ;;
esac
interpreter=$(command -v "$qemu") || { echo "run_emulated.sh: $qemu not found (package qemu-user)" >&2; exit 1; }
export QEMU_LD_PREFIX="$sysroot"
registration=":kalvor-$arch:M::$elf_magic:$elf_mask:$interpreter:F"

# shellcheck disable=SC2016
if unshare --user --map-root-user --mount sh -c '
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null &&
    printf "%s\n" "$1" >/proc/sys/fs/binfmt_misc/register 2>/dev/null' sh "$registration"; then
  # shellcheck disable=SC2016
  exec unshare --user --map-root-user --mount -- sh -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 1
    printf "%s\n" "$1" >/proc/sys/fs/binfmt_misc/register || exit 1
    shift
    exec "$@"' sh "$registration" "$@"
fi
echo "NOTE: this kernel gives a user namespace no binfmt_misc of its own; tests that start $arch programs again" \
  "(label foreign_exec) cannot run here" >&2
if [ "$(basename "$1")" = ctest ]; then set -- "$@" -LE foreign_exec; fi
exec "$@"
