#!/bin/bash
# Usage: run_tests.sh PRESET...   (armhf, arm64: configured and built)
# Runs every ctest test of the given cross builds on a real arm64 kernel:
# boots Debian's arm64 kernel under qemu-system-aarch64 (TCG) with the source
# tree, build folders included, shared over virtio-9p at the same path, so
# run paths and the built-in device-path prefix stay valid. armhf programs run
# under the same kernel's 32-bit compat. The tests are listed here with ctest
# (a host program), run in the guest, and each result comes back through the
# shared folder. Fails when any test fails, does not finish, or skips a case.
# Environment: KALVOR_VM_CPUS (4), KALVOR_VM_JOBS (tests at a time, 4),
# KALVOR_VM_TIMEOUT (seconds for the whole boot, 3000), KALVOR_VM_TESTS (a
# regular expression, matched against whole names: only the test programs it
# names run; one that names none is a failure).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
cpus=${KALVOR_VM_CPUS:-4}
jobs=${KALVOR_VM_JOBS:-4}
qemu=qemu-system-aarch64
if ! command -v "$qemu" >/dev/null; then
  echo "FAIL: $qemu is missing (package qemu-system-arm, ./run setup): the ARM tests cannot run" >&2
  exit 1
fi
cache="$src/build/vm-cache"
"$here/make_initramfs.sh" "$cache"

run="$src/build/vm-run"
rm -rf "$run"
mkdir -p "$run"
: >"$run/unordered"
for preset in "$@"; do
  out="$src/build/$preset/vm"
  # Durations of the last run order this one: longest first.
  if [ -d "$out/results" ]; then
    rm -rf "$out/last"
    mv "$out/results" "$out/last"
  fi
  rm -rf "$out/jobs"
  mkdir -p "$out/jobs" "$out/results"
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
  while read -r name script limit skip; do
    secs=100000
    [ -f "$out/last/$name.secs" ] && secs=$(cat "$out/last/$name.secs")
    echo "$secs $script $out/results/$name $limit" >>"$run/unordered"
  done <"$out/jobs/jobs.txt"
done
sort -rn "$run/unordered" | cut -d' ' -f2- >"$run/list"

echo "== booting the arm64 kernel: $(wc -l <"$run/list") test programs of $*, $jobs at a time on $cpus vCPUs"
started=$SECONDS
# pauth-impdef: the architected pointer-authentication hash costs TCG about
# half its speed. Unprivileged, qemu cannot give the guest's files their
# owners; "none" lets it go on without.
model=passthrough
[ "$(id -u)" = 0 ] || model=none
status=0
timeout -s KILL "${KALVOR_VM_TIMEOUT:-3000}" "$qemu" -M virt -cpu max,pauth-impdef=on -smp "$cpus" -m 2048 \
  -accel tcg,thread=multi -nographic -no-reboot -nic none \
  -kernel "$cache/vmlinuz" -initrd "$cache/initramfs.cpio.gz" \
  -append "console=ttyAMA0 panic=-1 quiet kalvor.share=$src kalvor.run=$run kalvor.jobs=$jobs" \
  -virtfs "local,path=$src,mount_tag=kalvor,security_model=$model,id=kalvor" \
  </dev/null >"$run/console.log" 2>&1 || status=$?
grep -a '^kalvor-vm:' "$run/console.log" | sed 's/^/   /' || true
echo "== guest ran for $((SECONDS - started))s (qemu status $status)"
if [ ! -f "$run/done" ]; then
  echo "FAIL: the guest did not finish its jobs; the end of its console:" >&2
  tail -n 40 "$run/console.log" >&2
fi

failed=0
[ -f "$run/done" ] || failed=1
for preset in "$@"; do
  out="$src/build/$preset/vm"
  pass=0 total=0 skipped_cases=0
  while read -r name script limit skip; do
    total=$((total + 1))
    base="$out/results/$name"
    if [ ! -f "$base.rc" ]; then
      echo "   $preset $name: did not run to its end" >&2
      failed=1
      continue
    fi
    rc=$(cat "$base.rc")
    if [ "$rc" = "$skip" ]; then
      echo "   $preset $name: skipped: $(tail -n 1 "$base.log")" >&2
      failed=1
    elif [ "$rc" != 0 ]; then
      echo "   $preset $name: FAILED (status $rc) after $(cat "$base.secs")s; its output ends:" >&2
      tail -n 60 "$base.log" | sed 's/^/      /' >&2
      failed=1
    else
      pass=$((pass + 1))
    fi
    # A case that skips shows nothing on ARM: count each as a failure.
    while IFS= read -r line; do
      echo "   $preset $name: $line" >&2
      skipped_cases=$((skipped_cases + 1))
      failed=1
    done < <(grep -a '^\[  SKIPPED \] .* ([0-9]* ms)$' "$base.log" || true)
  done <"$out/jobs/jobs.txt"
  echo "== $preset on the arm64 kernel: $pass of $total programs passed, $skipped_cases cases skipped"
done
exit $failed
