#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: make_initramfs.sh CACHE_DIR
# The ARM guest's userland: fetches a small arm64 + armhf userland (busybox,
# bash, iproute2, util-linux and the C/C++ runtimes of both) with
# `apt-get download`, unpacks it with `dpkg-deb -x` (nothing of arm64 gets
# installed on the host), adds init.sh and the static generic-netlink group
# probe, and writes CACHE_DIR/userland.cpio.gz. It carries no kernel and no
# modules: kernels.sh unpacks each kernel with its modules in an archive of
# their own, which is appended to this one at boot. Does nothing when the
# archive is newer than this script, init.sh and the probe's source.
set -euo pipefail
cache="$(mkdir -p "$1" && cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
out="$cache/userland.cpio.gz"
if [ "$out" -nt "$here/make_initramfs.sh" ] && [ "$out" -nt "$here/init.sh" ] &&
  [ "$out" -nt "$here/genl_group_probe.c" ]; then
  exit 0
fi
# The single-kernel image of earlier versions of this script.
rm -f "$cache/vmlinuz" "$cache/initramfs.cpio.gz" "$cache/debs/linux-image-"*.deb
for tool in apt-get dpkg-deb cpio gzip aarch64-linux-gnu-gcc; do
  command -v "$tool" >/dev/null || { echo "make_initramfs.sh: $tool is missing (./run setup)" >&2; exit 1; }
done

# Userland of the guest, and the libraries its programs need; the check
# below fails naming any library that is missing from this list.
arm64_pkgs=(busybox-static bash iproute2 util-linux libc6 libgcc-s1 libstdc++6 libtinfo6 libbpf1 libelf1 libmnl0
  libbsd0 libmd0 libcap2 libselinux1 libpcre2-8-0 libxtables12 libdb5.3 zlib1g libtirpc3 libgssapi-krb5-2
  libk5crypto3 libkrb5-3 libkrb5support0 libcom-err2 libkeyutils1 libssl3 libsmartcols1 libblkid1 libmount1
  libuuid1 libcap-ng0 libaudit1 libsystemd0 libudev1 liblzma5 libzstd1 liblz4-1 libgcrypt20 libgpg-error0 libcrypt1)
armhf_pkgs=(libc6 libgcc-s1 libstdc++6)

debs="$cache/debs"
mkdir -p "$debs"
wanted=()
for p in "${arm64_pkgs[@]}"; do wanted+=("$p:arm64"); done
for p in "${armhf_pkgs[@]}"; do wanted+=("$p:armhf"); done
missing=()
for p in "${wanted[@]}"; do
  name=${p%:*} arch=${p#*:}
  compgen -G "$debs/${name}_*_${arch}.deb" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== fetching ${#missing[@]} Debian packages for the ARM guest"
  # _apt cannot write into a root-owned folder; the warning is harmless.
  (cd "$debs" && apt-get download "${missing[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  for p in "${missing[@]}"; do
    name=${p%:*} arch=${p#*:}
    compgen -G "$debs/${name}_*_${arch}.deb" >/dev/null || { echo "make_initramfs.sh: could not fetch $p" >&2; exit 1; }
  done
fi

root=$(mktemp -d "$cache/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
for p in "${wanted[@]}"; do
  name=${p%:*} arch=${p#*:}
  for deb in "$debs/${name}"_*_"${arch}".deb; do dpkg-deb -x "$deb" "$root"; done
done
rm -rf "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/locale" \
  "$root/usr/share/info" "$root/usr/lib/"*"/gconv"
# Log-in programs need PAM; no test uses them.
rm -f "$root/bin/su" "$root/sbin/runuser"

# Every library a guest program needs must be in the image.
problems=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q $'^\x7fELF' || continue
  while read -r lib; do
    if ! compgen -G "$root/lib/*/$lib" >/dev/null && ! compgen -G "$root/usr/lib/*/$lib" >/dev/null &&
      [ ! -e "$root/lib/$lib" ]; then
      echo "make_initramfs.sh: ${f#"$root"} needs $lib, which no listed package gives" >&2
      problems=1
    fi
  done < <(readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done < <(find "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" -type f -print0)
[ $problems = 0 ] || exit 1

# bash is /bin/sh: busybox's sh would run its own applets (its ip refuses
# nodad). Busybox gives the rest, where no real program exists.
ln -sf bash "$root/bin/sh"
mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/run" "$root/etc" "$root/bbin" "$root/mnt"
echo "root:x:0:0:root:/root:/bin/bash" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"
install -m 0755 "$here/init.sh" "$root/init"
mkdir -p "$root/usr/local/bin"
aarch64-linux-gnu-gcc -std=gnu11 -O2 -Wall -Wextra -Werror -static -s -o "$root/usr/local/bin/genl_group_probe" \
  "$here/genl_group_probe.c"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out.new"
mv "$out.new" "$out"
echo "== ARM guest: userland $(du -h "$out" | cut -f1)"
