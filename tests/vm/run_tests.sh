#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_tests.sh PRESET...   (armhf, arm64: configured and built)
# Runs every ctest test of the given cross builds on two real arm64 kernels:
# the newest Debian arm64 kernel that keeps user space out of a
# generic-netlink group no kernel family owns ("refusing") and the newest that
# lets it join ("granting"), picked by booting each with a probe (kernels.sh).
# Each boots under qemu-system-aarch64 (TCG) with the source tree, build
# folders included, shared over virtio-9p at the same path, so run paths and
# the built-in device-path prefix stay valid. armhf programs run under the
# same kernel's 32-bit compat. The tests are listed here with ctest (a host
# program), run in the guest, and each result comes back through the shared
# folder, into build/PRESET/vm/KIND/results. Fails when any test fails, does
# not finish, or skips a case, on either kernel.
# Environment: KALVOR_VM_KERNELS (the kinds to run on, "refusing granting"),
# KALVOR_VM_CPUS (4), KALVOR_VM_JOBS (tests at a time, 4), KALVOR_VM_TIMEOUT
# (seconds for each boot, 3000), KALVOR_VM_TESTS (a regular expression,
# matched against whole names: only the test programs it names run; one that
# names none is a failure). The guests run at the same time where the host
# has a core for every vCPU of both (nproc >= 2 x KALVOR_VM_CPUS), one after
# the other elsewhere: TCG keeps every core it gets busy.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
# shellcheck source=guest.sh
. "$here/guest.sh"
cpus=${KALVOR_VM_CPUS:-4}
jobs=${KALVOR_VM_JOBS:-4}
read -r -a kinds <<<"${KALVOR_VM_KERNELS:-refusing granting}"
[ ${#kinds[@]} -gt 0 ] || { echo "FAIL: KALVOR_VM_KERNELS names no kernel kind" >&2; exit 1; }
for kind in "${kinds[@]}"; do
  case "$kind" in
  refusing | granting) ;;
  *) echo "FAIL: KALVOR_VM_KERNELS: unknown kind '$kind' (refusing, granting)" >&2; exit 1 ;;
  esac
done
if ! command -v qemu-system-aarch64 >/dev/null; then
  echo "FAIL: qemu-system-aarch64 is missing (package qemu-system-arm, ./run setup): the ARM tests cannot run" >&2
  exit 1
fi
cache="$src/build/vm-cache"
"$here/kernels.sh" "$cache" "${kinds[@]}"
declare -A kernel_line=()
while read -r kind rest; do kernel_line[$kind]="$rest"; done <"$cache/kernels.txt"

# The jobs of each preset, the same on every kernel.
for preset in "$@"; do
  out="$src/build/$preset/vm"
  # results and last of one kernel's run lived here before.
  rm -rf "$out/jobs" "$out/results" "$out/last"
  mkdir -p "$out/jobs"
  (cd "$src" && ctest --preset "$preset" --show-only=json-v1) >"$out/tests.json"
  cmake -DJSON="$out/tests.json" -DOUT="$out/jobs" -P "$here/ctest_jobs.cmake"
  if [ -n "${KALVOR_VM_TESTS:-}" ]; then
    grep -E "^(${KALVOR_VM_TESTS}) " "$out/jobs/jobs.txt" >"$out/jobs/chosen.txt" || true
    mv "$out/jobs/chosen.txt" "$out/jobs/jobs.txt"
    if [ ! -s "$out/jobs/jobs.txt" ]; then
      echo "FAIL: KALVOR_VM_TESTS='$KALVOR_VM_TESTS' names no test program of $preset" >&2
      exit 1
    fi
  fi
done

# run_kind KIND PRESET...: boots the KIND kernel once with the jobs of every
# preset, prints what it did and returns 1 when anything failed.
run_kind() {
  local kind=$1
  shift
  local name version dir
  read -r name version _ dir <<<"${kernel_line[$kind]}"
  local label="the $kind kernel ${version%-*} ($name)"
  local run="$src/build/vm-run/$kind"
  rm -rf "$run"
  mkdir -p "$run"
  : >"$run/unordered"
  local preset out
  for preset in "$@"; do
    out="$src/build/$preset/vm/$kind"
    # Durations of the last run on this kernel order this one: longest first.
    if [ -d "$out/results" ]; then
      rm -rf "$out/last"
      mv "$out/results" "$out/last"
    fi
    mkdir -p "$out/results"
    while read -r test script limit _; do
      secs=100000
      [ -f "$out/last/$test.secs" ] && secs=$(cat "$out/last/$test.secs")
      echo "$secs $script $out/results/$test $limit" >>"$run/unordered"
    done <"$src/build/$preset/vm/jobs/jobs.txt"
  done
  sort -rn "$run/unordered" | cut -d' ' -f2- >"$run/list"

  echo "== booting $label: $(wc -l <"$run/list") test programs of $*, $jobs at a time on $cpus vCPUs"
  local started=$SECONDS status=0
  boot_guest "$dir" "$src" "$cpus" "${KALVOR_VM_TIMEOUT:-3000}" "$run/console.log" \
    "kalvor.share=$src kalvor.run=$run kalvor.jobs=$jobs" || status=$?
  grep -a '^kalvor-vm:' "$run/console.log" | sed 's/^/   /' || true
  echo "== $kind kernel: the guest ran for $((SECONDS - started))s (qemu status $status)"
  local failed=0
  if [ ! -f "$run/done" ]; then
    echo "FAIL: the guest on $label did not finish its jobs; the end of its console:" >&2
    tail -n 40 "$run/console.log" >&2
    failed=1
  fi
  for preset in "$@"; do
    out="$src/build/$preset/vm/$kind"
    local pass=0 total=0 skipped_cases=0 test script limit skip base rc line
    while read -r test script limit skip; do
      total=$((total + 1))
      base="$out/results/$test"
      if [ ! -f "$base.rc" ]; then
        echo "   $preset $test on the $kind kernel: did not run to its end" >&2
        failed=1
        continue
      fi
      rc=$(cat "$base.rc")
      if [ "$rc" = "$skip" ]; then
        echo "   $preset $test on the $kind kernel: skipped: $(tail -n 1 "$base.log")" >&2
        failed=1
      elif [ "$rc" != 0 ]; then
        echo "   $preset $test on the $kind kernel: FAILED (status $rc) after $(cat "$base.secs")s," \
          "its output ends:" >&2
        tail -n 60 "$base.log" | sed 's/^/      /' >&2
        failed=1
      else
        pass=$((pass + 1))
      fi
      # A case that skips shows nothing on ARM: count each as a failure.
      while IFS= read -r line; do
        echo "   $preset $test on the $kind kernel: $line" >&2
        skipped_cases=$((skipped_cases + 1))
        failed=1
      done < <(grep -a '^\[  SKIPPED \] .* ([0-9]* ms)$' "$base.log" || true)
    done <"$src/build/$preset/vm/jobs/jobs.txt"
    echo "== $preset on $label: $pass of $total programs passed, $skipped_cases cases skipped"
  done
  return $failed
}

rm -rf "$src/build/vm-run"
mkdir -p "$src/build/vm-run"
failed=0
if [ ${#kinds[@]} -gt 1 ] && [ "$(nproc)" -ge $((2 * cpus)) ]; then
  # Side by side; each guest's report is printed whole once both are done.
  declare -A pid=()
  for kind in "${kinds[@]}"; do
    run_kind "$kind" "$@" >"$src/build/vm-run/$kind.report" 2>&1 &
    pid[$kind]=$!
  done
  for kind in "${kinds[@]}"; do
    wait "${pid[$kind]}" || failed=1
    cat "$src/build/vm-run/$kind.report"
  done
else
  for kind in "${kinds[@]}"; do run_kind "$kind" "$@" || failed=1; done
fi
exit $failed
