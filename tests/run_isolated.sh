#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Usage: run_isolated.sh ROOT PROGRAM [ARGS...]
# Runs PROGRAM in a private network and mount namespace, with a fresh tmpfs
# over ROOT (the folder that holds this build's device paths), so that netlink
# groups and the command socket are private to it. Exits 77 (skipped) where
# the system allows no such namespace.
root="$1"
shift
if [ "$(id -u)" = 0 ]; then
  ns_options="--net --mount"
else
  ns_options="--user --map-root-user --net --mount"
fi
# shellcheck disable=SC2086
if ! unshare $ns_options true >/dev/null 2>&1; then
  echo "SKIP: cannot create a private network namespace here (unshare $ns_options refused)" >&2
  exit 77
fi
# shellcheck disable=SC2016,SC2086
exec unshare $ns_options -- sh -c '
root="$1"; shift
ip link set lo up 2>/dev/null || true
if [ -n "$root" ]; then
  mkdir -p "$root" && mount -t tmpfs kalvor-test "$root" || exit 1
  mkdir -p "$root/dev/socket/kalvor" "$root/data/vendor/kalvor"
fi
exec "$@"' sh "$root" "$@"
