#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The ARM guest's init. Loads the modules the initramfs carries for the
# running kernel (/modules/RELEASE), mounts the host's folder over virtio-9p
# at the path the kernel command line names (kalvor.share=), and then either
# runs the jobs listed in kalvor.run=DIR/list ("SCRIPT RESULT_BASE TIMEOUT"
# per line, longest first) kalvor.jobs= at a time, writing
# RESULT_BASE.rc/.log/.secs for each into that shared folder, or, with
# kalvor.probe=FILE, writes the generic-netlink group probe's verdict to FILE.
# Then it powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/bbin HOME=/root
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bbin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
ln -sf /proc/self/mounts /etc/mtab

stop() {
  echo "kalvor-vm: $*"
  sync
  poweroff -f
  sleep 5
  echo o >/proc/sysrq-trigger
}

share='' run='' probe='' jobs=4
for arg in $(cat /proc/cmdline); do
  case "$arg" in
  kalvor.share=*) share=${arg#kalvor.share=} ;;
  kalvor.run=*) run=${arg#kalvor.run=} ;;
  kalvor.probe=*) probe=${arg#kalvor.probe=} ;;
  kalvor.jobs=*) jobs=${arg#kalvor.jobs=} ;;
  esac
done
# An initramfs may carry the modules of several kernels.
modules="/modules/$(uname -r)"
[ -f "$modules/order" ] || stop "no modules for kernel $(uname -r) in the initramfs (has: $(ls /modules))"
while read -r m; do
  insmod "$modules/$m.ko" || stop "cannot load module $m"
done <"$modules/order"
mkdir -p "$share"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose kalvor "$share" || stop "cannot mount $share"

if [ -n "$probe" ]; then
  verdict=$(genl_group_probe 2>&1) && echo "$verdict" >"$probe"
  umount "$share"
  stop "probe: $verdict"
fi

[ -f "$run/list" ] || stop "no job list at $run/list"
ip link set lo up

run_job() {
  local script="$1" base="$2" limit="$3" start end rc
  start=$(date +%s)
  timeout -s KILL "$limit" bash "$script" >"$base.log" 2>&1 </dev/null
  rc=$?
  end=$(date +%s)
  echo $((end - start)) >"$base.secs"
  echo "$rc" >"$base.rc"
  echo "kalvor-vm: $(basename "$base") status $rc in $((end - start))s"
}

echo "kalvor-vm: kernel $(uname -r), $(nproc) CPUs, $(wc -l <"$run/list") jobs, $jobs at a time"
running=0
while read -r script base limit; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_job "$script" "$base" "$limit" &
  running=$((running + 1))
done <"$run/list"
wait
touch "$run/done"
umount "$share"
stop "all jobs finished"
