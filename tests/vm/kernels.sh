#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: kernels.sh CACHE_DIR [KIND...]   (KIND: refusing, granting; both by default)
# Picks the arm64 kernels the ARM tests run on by what they do, not by name:
# "refusing" is the newest Debian arm64 kernel that keeps user space out of a
# generic-netlink group no kernel family owns, "granting" the newest that lets
# it join. The candidates are the linux-image-X.Y.Z-N-arm64 packages apt knows
# and the one the metapackage linux-image-arm64 names, newest first. Each one
# not judged before is fetched with `apt-get download`, unpacked under
# CACHE_DIR/kernels/PACKAGE_VERSION (vmlinuz, its modules as an archive for
# the initramfs) and booted once with genl_group_probe.c; the verdict is kept
# in CACHE_DIR/verdicts/PACKAGE_VERSION, so a later run boots no probe and a
# kernel update apt learns of is judged on the next run. Writes
# CACHE_DIR/kernels.txt, "KIND PACKAGE VERSION RELEASE FOLDER" per line; fails
# naming every candidate and its verdict when no kernel of a kind is found.
# Environment: KALVOR_VM_PROBE_TIMEOUT (seconds for each probe boot, 300).
set -euo pipefail
cache="$(mkdir -p "$1" && cd "$1" && pwd)"
shift
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=guest.sh
. "$here/guest.sh"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(refusing granting)
for kind in "${kinds[@]}"; do
  case "$kind" in
  refusing | granting) ;;
  *) echo "kernels.sh: unknown kernel kind '$kind' (refusing, granting)" >&2; exit 2 ;;
  esac
done
for tool in apt-get apt-cache dpkg-deb cpio gzip qemu-system-aarch64; do
  command -v "$tool" >/dev/null || { echo "kernels.sh: $tool is missing (./run setup)" >&2; exit 1; }
done
"$here/make_initramfs.sh" "$cache"

# Modules the guest loads, in load order (the package has no modules.dep).
modules=(virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci 9pnet 9pnet_virtio netfs fscache 9p veth tun llc stp
  bridge xfrm_algo xfrm_user)

# "VERSION PACKAGE" per candidate, newest first.
list_candidates() {
  local names
  mapfile -t names < <({
    apt-cache search --names-only '^linux-image-[0-9]+\.[0-9]+\.[0-9]+-[0-9]+-arm64$' | cut -d' ' -f1
    apt-cache depends linux-image-arm64:arm64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p'
  } | sed 's/:arm64$//' | sort -u)
  [ ${#names[@]} -gt 0 ] || return 0
  apt-cache policy "${names[@]/%/:arm64}" | awk '
    /^[^ ].*:$/ { name = $1; sub(/:arm64:$/, "", name); sub(/:$/, "", name) }
    /^  Candidate: / && $2 != "(none)" { print $2, name }' | sort -rV
}

# Unpacks PACKAGE=VERSION into FOLDER: vmlinuz, release, modules.cpio.gz.
unpack_kernel() {
  local name=$1 version=$2 dir=$3
  [ -f "$dir/modules.cpio.gz" ] && [ -f "$dir/vmlinuz" ] && [ -f "$dir/release" ] && return 0
  local debs="$cache/kernel-debs"
  mkdir -p "$debs"
  rm -f "$debs/${name}_"*.deb
  echo "   fetching $name $version"
  # _apt cannot write into a root-owned folder; the warning is harmless.
  (cd "$debs" && apt-get download "$name:arm64=$version" </dev/null 2>&1 |
    grep -v '^W: Download is performed unsandboxed' || true)
  local deb
  deb=$(compgen -G "$debs/${name}_*_arm64.deb" | head -n 1) || true
  [ -n "$deb" ] || { echo "kernels.sh: could not fetch $name $version" >&2; return 1; }
  local root
  root=$(mktemp -d "$cache/kernel.XXXXXX")
  dpkg-deb -x "$deb" "$root"
  rm -f "$deb"
  local release
  release=$(basename "$(ls -d "$root"/lib/modules/*)")
  local mods="$root/initramfs/modules/$release"
  mkdir -p "$mods"
  : >"$mods/order"
  local m f
  for m in "${modules[@]}"; do
    f=$(find "$root/lib/modules/$release" -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" | head -n 1)
    [ -n "$f" ] || { echo "kernels.sh: module $m not in $name $version" >&2; rm -rf "$root"; return 1; }
    case "$f" in
    *.xz) xz -dc "$f" >"$mods/$m.ko" ;;
    *.zst) zstd -qdc "$f" >"$mods/$m.ko" ;;
    *) cp "$f" "$mods/$m.ko" ;;
    esac
    echo "$m" >>"$mods/order"
  done
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$root/boot/vmlinuz-$release" "$dir/vmlinuz"
  (cd "$root/initramfs" && find . | cpio -o -H newc --quiet) | gzip -1 >"$dir/modules.cpio.gz"
  echo "$release" >"$dir/release"
  rm -rf "$root"
}

# The probe's verdicts hold while its source is the same.
probe_sum=$(sha256sum "$here/genl_group_probe.c" | cut -c1-16)

# Prints "VERDICT RELEASE DETAILS" for PACKAGE VERSION, booting the probe
# unless an earlier run judged that kernel.
verdict_of() {
  local name=$1 version=$2
  local key="${name}_${version}"
  local saved="$cache/verdicts/$key"
  if [ -f "$saved" ] && [ "$(cut -d' ' -f1 "$saved")" = "$probe_sum" ]; then
    cut -d' ' -f2- "$saved"
    return 0
  fi
  local dir="$cache/kernels/$key"
  unpack_kernel "$name" "$version" "$dir" >&2
  local share
  share=$(mktemp -d "$cache/probe.XXXXXX")
  local status=0
  echo "   booting $name $version with the group probe" >&2
  boot_guest "$dir" "$share" 1 "${KALVOR_VM_PROBE_TIMEOUT:-300}" "$share/console.log" \
    "kalvor.share=$share kalvor.probe=$share/verdict" || status=$?
  # "RELEASE VERDICT bind=... add_membership=..."
  local release verdict details
  if [ -f "$share/verdict" ] && read -r release verdict details <"$share/verdict" && [ -n "$details" ]; then
    mkdir -p "$cache/verdicts"
    echo "$probe_sum $verdict $release $details" >"$saved"
    rm -rf "$share"
    echo "$verdict $release $details"
    return 0
  fi
  echo "kernels.sh: the group probe on $name $version gave no verdict (qemu status $status)," \
    "the end of its console:" >&2
  tail -n 30 "$share/console.log" >&2
  rm -rf "$share"
  return 1
}

declare -A chosen=()
tried=()
want=${#kinds[@]}
while read -r version name; do
  [ "${#chosen[@]}" -lt "$want" ] || break
  read -r verdict release details < <(verdict_of "$name" "$version") || exit 1
  [ -n "${verdict:-}" ] || exit 1
  tried+=("$name $version ($release): $verdict, $details")
  case "$verdict" in
  refuses) kind=refusing ;;
  grants) kind=granting ;;
  *) continue ;;
  esac
  [[ " ${kinds[*]} " == *" $kind "* ]] || continue
  [ -z "${chosen[$kind]:-}" ] || continue
  dir="$cache/kernels/${name}_${version}"
  # A verdict from an earlier run: the kernel itself may have been dropped.
  unpack_kernel "$name" "$version" "$dir" >&2
  chosen[$kind]="$kind $name $version $release $dir"
done < <(list_candidates)

missing=()
for kind in "${kinds[@]}"; do [ -n "${chosen[$kind]:-}" ] || missing+=("$kind"); done
if [ ${#missing[@]} -gt 0 ]; then
  {
    echo "FAIL: no ${missing[*]} arm64 kernel among the candidates apt knows (./run setup runs apt-get update)."
    echo "  refusing: keeps user space out of generic-netlink group 31; granting: lets it join. Tried:"
    [ ${#tried[@]} -gt 0 ] || echo "   none: apt knows no linux-image-*-arm64 package"
    for t in "${tried[@]}"; do echo "   $t"; done
  } >&2
  exit 1
fi

# kernels.txt keeps the kernels of kinds not asked for this time.
: >"$cache/kernels.txt.new"
for kind in "${kinds[@]}"; do echo "${chosen[$kind]}" >>"$cache/kernels.txt.new"; done
if [ -f "$cache/kernels.txt" ]; then
  while read -r kind rest; do
    [ -n "${chosen[$kind]:-}" ] || echo "$kind $rest" >>"$cache/kernels.txt.new"
  done <"$cache/kernels.txt"
fi
mv "$cache/kernels.txt.new" "$cache/kernels.txt"
# Only the kernels named there stay unpacked; the verdicts of all stay.
for dir in "$cache"/kernels/*/; do
  [ -d "$dir" ] || continue
  cut -d' ' -f5 "$cache/kernels.txt" | grep -qxF "${dir%/}" || rm -rf "$dir"
done
rm -rf "$cache/kernel-debs"
for kind in "${kinds[@]}"; do
  read -r _ name version release _ <<<"${chosen[$kind]}"
  echo "== ARM guest: the $kind kernel is $name $version ($release)"
done
