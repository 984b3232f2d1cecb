#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: bench/run_table.sh [BUILD_DIR]   (default build/bench)
# Runs every benchmark program of a release build and prints one Markdown
# table: each library path beside its bare baseline from the same program
# run, with the ratio. A benchmark BM_X is paired with BM_X_Baseline, and
# BM_X/ARGS with BM_X_Baseline/ARGS or, where there is none, with the one
# BM_X_Baseline of all its variants (one row per variant, the same bare
# figure beside each). Each
# runs KALVOR_BENCH_REPETITIONS times (default 15), the repetitions short
# (KALVOR_BENCH_MIN_TIME seconds, default 0.1, where a benchmark does not fix
# its own iterations) and interleaved at random so that the two sides of a
# pair see the same machine. A time figure is the fastest repetition: a
# shared virtual machine runs at two speeds for seconds at a time, and the
# fastest repetition of each side is the one taken at full speed. Benchmarks
# that report p50_us and p99_us counters (timed one iteration at a time) get
# a median and a 99th-percentile row, each the median over the repetitions.
# Benchmarks without a baseline are listed after the table.
#   KALVOR_BENCH_FILTER   regular expression passed as --benchmark_filter
#   KALVOR_BENCH_RAW      folder that keeps each program's JSON output
set -euo pipefail

build=${1:-build/bench}
repetitions=${KALVOR_BENCH_REPETITIONS:-15}
min_time=${KALVOR_BENCH_MIN_TIME:-0.1}
filter=${KALVOR_BENCH_FILTER:-.}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
raw=${KALVOR_BENCH_RAW:-$work}
mkdir -p "$raw"

programs=()
for program in "$build"/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] && programs+=("$program")
done
if [ ${#programs[@]} = 0 ]; then
  echo "run_table.sh: no benchmark programs in $build/bench (build the bench preset first)" >&2
  exit 1
fi

# Sending to netlink groups needs CAP_NET_ADMIN: a normal user runs the
# programs as root of a user namespace of their own (they make their own
# network namespaces inside it).
wrap=()
if [ "$(id -u)" != 0 ] && unshare --user --map-root-user true 2>/dev/null; then
  wrap=(unshare --user --map-root-user)
fi

uses_google_benchmark() {
  readelf -d "$1" 2>/dev/null | grep -q 'libbenchmark' || grep -qa -- '--benchmark_format' "$1"
}

# One tab-separated line per reported benchmark:
# program, run name, aggregate, real time in ns, error, counters (k=v;...)
to_rows() {
  awk -v program="$1" '
    function flush() {
      if (!inside) return
      name = v["run_name"] != "" ? v["run_name"] : v["name"]
      # Keep the arguments (BM_X/1000), drop what only says how it was timed.
      gsub(/\/(real_time|manual_time|process_time|iterations:[0-9]+|repeats:[0-9]+|threads:[0-9]+|min_time:[0-9.]+)/, "", name)
      scale = v["time_unit"] == "us" ? 1e3 : v["time_unit"] == "ms" ? 1e6 : v["time_unit"] == "s" ? 1e9 : 1
      aggregate = v["run_type"] == "aggregate" ? v["aggregate_name"] : "run"
      error = v["error_occurred"] == "true" ? v["error_message"] : ""
      printf "%s\t%s\t%s\t%.6g\t%s\t%s\n", program, name, aggregate, v["real_time"] * scale, error, counters
      inside = 0
    }
    /"benchmarks": \[/ { in_list = 1; next }
    !in_list { next }
    /^    [{]/ { delete v; counters = ""; inside = 1; next }
    /^    [}]/ { flush(); next }
    inside && match($0, /^      "[^"]+": /) {
      key = substr($0, RSTART + 7, RLENGTH - 10)
      value = substr($0, RSTART + RLENGTH)
      sub(/,$/, "", value)
      gsub(/^"|"$/, "", value)
      v[key] = value
      if (key !~ /^(name|family_index|per_family_instance_index|run_name|run_type|repetitions|repetition_index|threads|aggregate_name|aggregate_unit|iterations|real_time|cpu_time|time_unit|error_occurred|error_message|label)$/)
        counters = counters (counters == "" ? "" : ";") key "=" value
    }'
}

others=()
failed=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "running $name ..." >&2
  if uses_google_benchmark "$program"; then
    status=0
    "${wrap[@]}" "$program" --benchmark_format=json --benchmark_filter="$filter" \
      --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
      --benchmark_enable_random_interleaving=true >"$raw/$name.json" 2>"$raw/$name.stderr" || status=$?
    if [ "$status" != 0 ]; then
      echo "note: $name exited with status $status; its stderr ends with:" >&2
      tail -n 5 "$raw/$name.stderr" >&2
      failed=1
    fi
    to_rows "$name" <"$raw/$name.json" >>"$work/rows.tsv"
  else
    others+=("$program")
  fi
done
touch "$work/rows.tsv"

# Labels and the order of the table; pairs not named here follow in the
# order the programs reported them.
cat >"$work/labels.tsv" <<'EOF'
BM_Encode	encode of the full event (656 bytes)	malloc, then header + memcpy per field
BM_Decode	decode of the full event	hand-written raw walk, own file (a memcpy of constant size per field)
BM_LogDropped	log call that no sink wants	empty out-of-line call
BM_LogToFile	log line to the file	gettimeofday, strftime, fprintf, fflush
BM_DecodeKernelNewAddr	kernel RTM_NEWADDR datagram decoded (96 bytes)	zero-fill, raw walk, memcpy
BM_DecodeEventDatagram	daemon event datagram decoded (672 bytes)	zero-fill, then the hand-written raw walks
BM_CpuPerEvent/generic	CPU time per event, client fed 20,000 full events/s for 3 s by another process (generic group)	thread blocked in recv on a generic group + hand-written walk + the same callback
BM_CpuPerEvent/usersock	CPU time per event, as above (NETLINK_USERSOCK group)	the same bare receiver (generic group)
BM_CpuPerEvent/socket	CPU time per event, as above (event socket)	the same bare receiver (generic group)
BM_EventDelivery/generic	event from the daemon's send to a client callback (generic group)	bare sendto on a generic group to a thread asleep in recv, alternating with the library's events
BM_EventDelivery/usersock	event from the daemon's send to a client callback (NETLINK_USERSOCK group)	the same bare sendto (generic group), alternating
BM_EventDelivery/socket	event from the daemon's send to a client callback (event socket)	the same bare sendto (generic group), alternating
BM_EventToListenerCallback	event from a sending process to the listener's read callback	thread in select + recvmsg
BM_SendMulticast/no_server	daemon's send of one event to port 0 (kalvor_nl_send_msg), no event server	one sendmsg to the generic group
BM_SendMulticast/server_no_clients	daemon's send of one event, event server with no client	the same sendmsg
BM_SendMulticast/server_3_clients	daemon's send of one event, event server with 3 reading clients	the same sendmsg (+ 3 bare stream sends: below)
BM_SendRecv	netlink send + receive on one thread	sendmsg + recvmsg
BM_Ping	ping round trip	connect, send, poll, recv, close
BM_TeardownToListenerEnd	teardown to listener end	eventfd wake, close, join
BM_WakeLockAcquireRelease	wake-lock acquire/release pair	2 mutex holds, timer create + arm + delete
BM_WakeLockNestedAcquireRelease	wake-lock acquire/release with one held (re-arm)	2 mutex holds, timer delete + create + arm
EOF

echo "## kalvor benchmarks: library path beside its bare baseline"
echo
echo "Fastest of $repetitions interleaved repetitions (percentiles: their medians), all pairs from one run of each program; $(date -u '+%Y-%m-%d %H:%M UTC')."
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
compiler=$(awk -F= '/^CMAKE_CXX_COMPILER:/ { print $2 }' "$build/CMakeCache.txt" 2>/dev/null || true)
compiler_version=$("${compiler:-c++}" --version 2>/dev/null | head -n 1 || true)
build_type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ { print $2 }' "$build/CMakeCache.txt" 2>/dev/null || true)
echo "Machine: $(nproc) CPUs ($cpu), Linux $(uname -r), ${compiler_version:-unknown compiler}, ${build_type:-unknown} build," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)."
echo

awk -F'\t' -v labels="$work/labels.tsv" '
  function shown(ns) {
    if (ns == "") return "-"
    if (ns < 10) return sprintf("%.2f ns", ns)
    if (ns < 1000) return sprintf("%.1f ns", ns)
    if (ns < 1e6) return sprintf("%.2f µs", ns / 1e3)
    return sprintf("%.2f ms", ns / 1e6)
  }
  function signed(ns,   a) {
    a = ns < 0 ? -ns : ns
    return (ns < 0 ? "−" : "+") substr(shown(a), 1)
  }
  function counter(list, key,   n, parts, i, kv) {
    n = split(list, parts, ";")
    for (i = 1; i <= n; ++i) { split(parts[i], kv, "="); if (kv[1] == key) return kv[2] }
    return ""
  }
  # BM_X/args is paired with BM_X_Baseline/args, else with BM_X_Baseline.
  function baseline_of(n,   slash, b) {
    slash = index(n, "/")
    if (!slash) return n "_Baseline"
    b = substr(n, 1, slash - 1) "_Baseline" substr(n, slash)
    if (!(b in seen) && ((substr(n, 1, slash - 1) "_Baseline") in seen)) b = substr(n, 1, slash - 1) "_Baseline"
    return b
  }
  function number(text,   x) {
    if (text !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/) return text
    x = text + 0
    if (x == int(x) || x >= 1000 || x <= -1000) return sprintf("%.0f", x)
    return sprintf("%.4g", x)
  }
  function row(label, lib, base, what) {
    if (lib == "" || base == "") {
      printf "| %s | %s | %s | - | - | %s |\n", label, shown(lib), shown(base), what
      return
    }
    printf "| %s | %s | %s | %.2f | %s | %s |\n", label, shown(lib), shown(base), lib / base, signed(lib - base), what
  }
  FILENAME == labels { order[++nlabels] = $1; label[$1] = $2; what[$1] = $3; next }
  {
    # program, name, aggregate, ns, error, counters
    if (!($2 in seen)) { seen[$2] = 1; names[++nnames] = $2 }
    if ($5 != "") error[$2] = $5
    if ($3 == "median") { counters[$2] = $6; has_median[$2] = 1 }
    else if ($3 == "run") {
      if (!($2 in ns) || $4 + 0 < ns[$2] + 0) ns[$2] = $4
      if (!($2 in has_median)) counters[$2] = $6
    }
  }
  END {
    print "| path | library | baseline | ratio | difference | the baseline does |"
    print "|---|---:|---:|---:|---:|---|"
    for (i = 1; i <= nlabels; ++i) listed[order[i]] = 1
    for (i = 1; i <= nnames; ++i) {
      n = names[i]
      if (n ~ /_Baseline(\/|$)/ || (n in listed)) continue
      if (baseline_of(n) in seen) { order[++nlabels] = n; label[n] = n; what[n] = baseline_of(n) }
    }
    for (i = 1; i <= nlabels; ++i) {
      n = order[i]; b = baseline_of(n)
      # A variant that did not run is left out, even where its shared baseline ran.
      if (!(n in seen) && (!(b in seen) || (index(n, "/") && !index(b, "/")))) continue
      paired[n] = 1; paired[b] = 1
      if ((n in error) || (b in error)) {
        printf "| %s | %s | %s | - | - | skipped: %s |\n", label[n], (n in error) ? "error" : shown(ns[n]),
               (b in error) ? "error" : shown(ns[b]), (n in error) ? error[n] : error[b]
        continue
      }
      p50 = counter(counters[n], "p50_us"); q50 = counter(counters[b], "p50_us"); q99 = counter(counters[b], "p99_us")
      # A benchmark that times both sides in one loop names the bare side baseline_.
      if (q50 == "") { q50 = counter(counters[n], "baseline_p50_us"); q99 = counter(counters[n], "baseline_p99_us") }
      if (p50 != "" && q50 != "") {
        row(label[n] ", median", p50 * 1e3, q50 * 1e3, what[n])
        row(label[n] ", 99th percentile", counter(counters[n], "p99_us") * 1e3, q99 * 1e3, what[n])
        a50 = counter(counters[n], "asker_p50_us")
        if (a50 != "") {
          asker = "bare sendto to a recv in the thread that asked for the event"
          row(label[n] ", against the asking thread, median", p50 * 1e3, a50 * 1e3, asker)
          row(label[n] ", against the asking thread, 99th percentile", counter(counters[n], "p99_us") * 1e3,
              counter(counters[n], "asker_p99_us") * 1e3, asker)
        }
      } else {
        row(label[n], ns[n], ns[b], what[n])
      }
    }
    for (i = 1; i <= nnames; ++i) {
      n = names[i]
      if (n in paired) continue
      c = ""
      k = split(counters[n], parts, ";")
      for (j = 1; j <= k; ++j) {
        split(parts[j], kv, "=")
        c = c (j > 1 ? ", " : "") kv[1] " " number(kv[2])
      }
      printf "| %s | %s | %s |\n", n, (n in error) ? "error: " error[n] : shown(ns[n]), c >unpaired
    }
  }' unpaired="$work/unpaired.md" "$work/labels.tsv" "$work/rows.tsv"

if [ -s "$work/unpaired.md" ]; then
  echo
  echo "Without a baseline:"
  echo
  echo "| benchmark | time | counters |"
  echo "|---|---:|---|"
  sort -V "$work/unpaired.md"
fi

for program in "${others[@]}"; do
  echo
  echo "### $(basename "$program")"
  echo
  echo '```'
  "${wrap[@]}" "$program" 2>&1 || failed=1
  echo '```'
done
exit $failed
