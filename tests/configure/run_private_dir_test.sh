#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Configures the project with a device-path prefix too long for a UNIX socket
# path, so that the device paths move to <base>/kalvor-<hash of the build
# folder>, with that folder missing, ours from an earlier configure, or
# prepared by someone else in the ways a hostile user could. Only a folder
# this user made (a real directory, mode 0700) may be used.
# Usage: run_private_dir_test.sh SOURCE_DIR [CMAKE]
set -euo pipefail
src_dir="$1"
cmake_bin="${2:-cmake}"
uid=$(id -u)
work=$(mktemp -d -p /tmp kalvor-cfgtest.XXXXXXXX)
build="$work/b"
hash=$(printf '%s' "$build" | md5sum | cut -c1-10)
tmp_dir="/tmp/kalvor-$hash"
cleanup() {
  chmod -R u+rwx "$work" 2>/dev/null || true
  rm -rf "$work"
  # The fallback folder in /tmp is named after our fresh build folder; only
  # ever remove it when it is ours.
  if [ -d "$tmp_dir" ] && [ ! -L "$tmp_dir" ] && [ "$(stat -c %u "$tmp_dir")" = "$uid" ]; then rm -rf "$tmp_dir"; fi
}
trap cleanup EXIT
long_prefix="$work/$(printf 'p%.0s' $(seq 1 80))"
failures=0
log="$work/log"

configure() {
  "$cmake_bin" -S "$src_dir" -B "$build" -DKALVOR_PATH_PREFIX="$long_prefix" -DKALVOR_BUILD_TOOLS=OFF \
    -DKALVOR_BUILD_TESTS=OFF -DKALVOR_BUILD_BENCH=OFF >"$log" 2>&1
}
fail() {
  echo "FAILED: $*"
  sed 's/^/    /' "$log"
  failures=$((failures + 1))
}
# expect_ok WHAT FOLDER: the configure passes and the device paths are in FOLDER.
expect_ok() {
  if ! configure; then fail "$1: the configure failed"; return; fi
  local info before=$failures
  info=$(stat -c '%F:%u:%a' "$2" 2>&1 || true)
  [ "$info" = "directory:$uid:700" ] || fail "$1: $2 is $info"
  grep -qF "#define KALVOR_PATH_PREFIX \"$2\"" "$build/include/kalvor_config.h" || fail "$1: kalvor_config.h"
  [ -d "$2/dev/socket/kalvor" ] && [ -d "$2/data/vendor/kalvor" ] || fail "$1: no device folders in $2"
  [ "$failures" -ne "$before" ] || echo "ok: $1"
}
# expect_refused WHAT MESSAGE: the configure stops and says MESSAGE.
expect_refused() {
  if configure; then fail "$1: the configure passed"; return; fi
  grep -qF -- "$2" <(tr -s ' \n' ' ' <"$log") || { fail "$1: no '$2' in the output"; return; }
  echo "ok: $1"
}

xdg="$work/xdg"
mkdir -m 0700 "$xdg"
export XDG_RUNTIME_DIR="$xdg/"
dir="$xdg/kalvor-$hash"
mine="$work/mine"
mkdir -m 0700 "$mine"

expect_ok "a fresh folder under XDG_RUNTIME_DIR" "$dir"
expect_ok "a re-configure keeps the folder made last time" "$dir"

taken="is there already and was not made by this user for this build"
chmod 0755 "$dir"
expect_refused "our folder, but open to others" "$taken (type:owner:mode directory:$uid:755"
rm -rf "$dir"
ln -s "$mine" "$dir"
expect_refused "a symlink to a folder of ours" "$taken (type:owner:mode symbolic link:$uid:777"
[ -z "$(ls -A "$mine")" ] || fail "something was made through the symlink: $(ls -A "$mine")"
rm "$dir"
touch "$dir"
expect_refused "a file" "$taken (type:owner:mode regular empty file"
rm "$dir"
if [ "$uid" = 0 ]; then
  mkdir -m 0700 "$dir"
  chown 65534 "$dir"
  expect_refused "a folder of another user" "$taken (type:owner:mode directory:65534:700"
  rm -rf "$dir"
else
  echo "skipped: a folder of another user (needs root to make one)"
fi
expect_ok "the folder made again once the path is free" "$dir"

# The folder that holds ours.
open_base="$work/open"
mkdir -m 0777 "$open_base"
chmod 0777 "$open_base"
XDG_RUNTIME_DIR="$open_base" expect_refused "XDG_RUNTIME_DIR open to others" "may be changed by other users"
ln -s "$xdg" "$work/link"
XDG_RUNTIME_DIR="$work/link" expect_refused "XDG_RUNTIME_DIR through a symlink" "has a symlink on the way"
XDG_RUNTIME_DIR="relative/run" expect_refused "a relative XDG_RUNTIME_DIR" "is not an absolute path"
long_base="$work/$(printf 'x%.0s' $(seq 1 60))"
mkdir -m 0700 "$long_base"
XDG_RUNTIME_DIR="$long_base" expect_refused "XDG_RUNTIME_DIR too long as well" "and so is $long_base/kalvor-$hash"

# Without XDG_RUNTIME_DIR: /tmp.
unset XDG_RUNTIME_DIR
if [ -e "$tmp_dir" ] || [ -L "$tmp_dir" ]; then
  echo "FAILED: $tmp_dir is there before the test made it"
  exit 1
fi
if [ "$uid" = 0 ]; then
  mkdir -m 0700 "$tmp_dir"
  chown 65534 "$tmp_dir"
  expect_refused "a folder of another user in /tmp" "$taken (type:owner:mode directory:65534:700"
  rm -rf "$tmp_dir"
fi
expect_ok "a fresh folder in /tmp" "$tmp_dir"
expect_ok "a re-configure in /tmp" "$tmp_dir"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "private device-path folder test passed"
