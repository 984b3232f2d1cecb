# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by kernels.sh and run_tests.sh: boots the ARM guest.

# boot_guest KERNEL_DIR SHARE CPUS SECONDS CONSOLE_LOG [KERNEL_ARGUMENT...]
# Boots the kernel unpacked in KERNEL_DIR (kernels.sh) under
# qemu-system-aarch64 (TCG) with the userland and that kernel's modules, and
# SHARE shared over virtio-9p at the same path; init.sh reads the kalvor.*
# arguments. Killed after SECONDS. Returns qemu's status.
boot_guest() {
  local kernel=$1 share=$2 cpus=$3 limit=$4 log=$5
  shift 5
  local userland
  userland="$(dirname "$kernel")/../userland.cpio.gz"
  # The kernel takes concatenated archives; the userland is shared by all.
  if [ ! "$kernel/initramfs.cpio.gz" -nt "$userland" ] ||
    [ ! "$kernel/initramfs.cpio.gz" -nt "$kernel/modules.cpio.gz" ]; then
    cat "$userland" "$kernel/modules.cpio.gz" >"$kernel/initramfs.cpio.gz.new"
    mv "$kernel/initramfs.cpio.gz.new" "$kernel/initramfs.cpio.gz"
  fi
  # pauth-impdef: the architected pointer-authentication hash costs TCG about
  # half its speed. Unprivileged, qemu cannot give the guest's files their
  # owners; "none" lets it go on without.
  local model=passthrough
  [ "$(id -u)" = 0 ] || model=none
  timeout -s KILL "$limit" qemu-system-aarch64 -M virt -cpu max,pauth-impdef=on -smp "$cpus" -m 2048 \
    -accel tcg,thread=multi -nographic -no-reboot -nic none \
    -kernel "$kernel/vmlinuz" -initrd "$kernel/initramfs.cpio.gz" \
    -append "console=ttyAMA0 panic=-1 quiet $*" \
    -virtfs "local,path=$share,mount_tag=kalvor,security_model=$model,id=kalvor" \
    </dev/null >"$log" 2>&1
}
