#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The kalvor demo: the stand-in daemon kalvor-simd, kalvorctl events, ping,
# cmd and kernel, all in a private network and mount namespace, so that it
# needs no root and touches nothing outside. Prints a transcript section by
# section and exits 0 only when every check passed.
# Usage: tools/demo.sh BUILD_DIR     (./run demo builds build/dev and runs this)
set -u

if [ $# -ne 1 ] || [ ! -f "$1/include/kalvor_config.h" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built kalvor build folder)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# ---- Into a private network and mount namespace ------------------------------
if [ -z "${KALVOR_DEMO_INSIDE:-}" ]; then
  if [ "$(id -u)" = 0 ]; then ns=(--net --mount); else ns=(--user --map-root-user --net --mount); fi
  if ! unshare "${ns[@]}" true >/dev/null 2>&1; then
    echo "demo: this system refuses a private network namespace (unshare ${ns[*]}); as a normal user that" >&2
    echo "demo: needs unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1), or run as root" >&2
    exit 77
  fi
  exec env KALVOR_DEMO_INSIDE=1 unshare "${ns[@]}" -- bash "$script" "$build"
fi

ctl="$build/tools/kalvorctl/kalvorctl"
simd="$build/tools/kalvor-simd"
[ -d "$simd" ] && simd="$simd/kalvor-simd"
prefix=$(sed -n 's/^#define KALVOR_PATH_PREFIX "\(.*\)"$/\1/p' "$build/include/kalvor_config.h")
socket_path="$prefix/dev/socket/kalvor/kalvor_connect_socket"
event_socket_path="$prefix/dev/socket/kalvor/kalvor_event_socket"

checks=0
failures=()
pids=()
tmp=$(mktemp -d)

cleanup() {
  exec 3>&-
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null; fi
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

section() { printf '\n== %s\n' "$*"; }
show() { sed 's/^/    /' "$@"; }
shown_cmd() { printf '  $ %s\n' "$*"; }
ok() { checks=$((checks + 1)); printf '  [ok] %s\n' "$*"; }
bad() { checks=$((checks + 1)); failures+=("$*"); printf '  [FAILED] %s\n' "$*"; }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# wait_for SECONDS COMMAND...: polls the command every 50 ms.
wait_for() {
  local tries=$(($1 * 20))
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.05
    tries=$((tries - 1))
  done
  return 1
}
# one_line_each FILE N WORD: FILE has N lines and WORD is on each.
one_line_each() { [ "$(wc -l <"$1")" = "$2" ] && [ "$(grep -c "$3" "$1")" = "$2" ]; }
none_exists() { local file; for file in "$@"; do [ ! -e "$file" ] || return 1; done; }
lines_in() { [ -f "$2" ] && [ "$(wc -l <"$2")" -ge "$1" ]; }
has() { grep -q -F -e "$2" "$1"; }
file_has() { # file_has FILE FRAGMENT...: every fragment is in the file
  local file=$1 part
  shift
  for part in "$@"; do grep -q -F -e "$part" "$file" || return 1; done
}
line_has() { # line_has FILE N FRAGMENT...: line N of the file holds every fragment
  local line part
  line=$(sed -n "${2}p" "$1")
  shift 2
  for part in "$@"; do [[ $line == *"$part"* ]] || return 1; done
}
line_is() { [ "$(sed -n "${2}p" "$1")" = "$3" ]; }
status_and_has() { # status_and_has STATUS WANTED FILE FRAGMENT...
  [ "$1" = "$2" ] || return 1
  local file=$3
  shift 3
  file_has "$file" "$@"
}
abort() {
  printf '  [FAILED] %s\n\nThe demo stopped early.\n' "$*"
  exit 1
}

printf 'kalvor demo: build %s\n' "$build"
printf 'private network namespace, command socket %s (on a private tmpfs)\n' "$socket_path"
printf 'event socket %s\n' "$event_socket_path"

for tool in "$ctl" "$simd"; do
  [ -x "$tool" ] || abort "$tool is missing: build the project first (./run demo does)"
done
command -v ip >/dev/null || abort "the ip command (iproute2) is missing: ./run setup installs it"
[ -n "$prefix" ] || abort "this build uses the device's real paths (KALVOR_PATH_PREFIX is empty); use the dev preset"

ip link set lo up || abort "cannot bring lo up in the namespace"
mkdir -p "$prefix" && mount -t tmpfs kalvor-demo "$prefix" || abort "cannot mount a tmpfs over $prefix"
mkdir -p "$prefix/dev/socket/kalvor" "$prefix/data/vendor/kalvor"

# ---- 1. The daemon ---------------------------------------------------------------
section "1. The stand-in daemon: kalvor-simd answers on the command socket, multicasts events and serves them on its event socket"
mkfifo "$tmp/daemon.in"
shown_cmd "kalvor-simd < daemon.in &"
"$simd" <"$tmp/daemon.in" >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
pids+=($!)
simd_pid=$!
exec 3>"$tmp/daemon.in" # the demo writes the daemon's event lines here
if wait_for 5 "$ctl" ping --timeout 200 >/dev/null 2>&1; then
  ok "kalvor-simd (pid $simd_pid) answers on $socket_path"
  check "kalvor-simd serves its event socket $event_socket_path" [ -S "$event_socket_path" ]
else
  show "$tmp/daemon.err"
  abort "kalvor-simd did not start answering within 5 s"
fi

# ---- 2. A client follows the events ----------------------------------------------------
section "2. Clients register for events: kalvorctl events, in text and in --json, and on the event socket"
shown_cmd "kalvorctl events > events.txt &"
"$ctl" events >"$tmp/events.txt" 2>"$tmp/events.err" &
pids+=($!)
events_pid=$!
shown_cmd "kalvorctl events --json > events.json &"
"$ctl" events --json >"$tmp/events.json" 2>"$tmp/events_json.err" &
pids+=($!)
events_json_pid=$!
shown_cmd "kalvorctl events --timestamp --record events.rec > events_t.txt &   (replayed in section 8)"
"$ctl" events --timestamp --record "$tmp/events.rec" >"$tmp/events_t.txt" 2>"$tmp/events_rec.err" &
pids+=($!)
events_rec_pid=$!
# The path a client takes depends on the kernel and on the client's rights:
# the generic netlink group where the kernel grants it, else NETLINK_USERSOCK
# (the demo is root in its namespace); --path socket takes the event socket.
shown_cmd "kalvorctl events --path socket > events_socket.txt &"
"$ctl" events --path socket >"$tmp/events_socket.txt" 2>"$tmp/events_socket.err" &
pids+=($!)
events_socket_pid=$!
if wait_for 5 has "$tmp/events.err" "listening for daemon events" &&
  wait_for 5 has "$tmp/events_json.err" "listening for daemon events" &&
  wait_for 5 has "$tmp/events_rec.err" "listening for daemon events" &&
  wait_for 5 has "$tmp/events_socket.err" "listening for daemon events"; then
  show "$tmp/events.err" "$tmp/events_socket.err"
  path=$(sed -n 's/.*listening for daemon events on the \([a-z]*\) path.*/\1/p' "$tmp/events.err")
  ok "the four clients listen for the daemon's events (three on the ${path:-?} path, one on the socket path)"
else
  show "$tmp/events.err" "$tmp/events_json.err" "$tmp/events_rec.err" "$tmp/events_socket.err"
  abort "kalvorctl events did not start listening"
fi

# ---- 3. A data link's life ----------------------------------------------------------------
section "3. The daemon multicasts a data link's life: up (IPv4, then IPv6), a change, down"
# Event numbers 1 to 12 belong to the daemon; this demo uses 1 up, 2 changed, 3 down.
sequence=(
  "event=1 link=1 dev=rmnet_data0 addr=10.64.12.7/29 gw=10.64.12.1/29 dns1=198.51.100.53 dns2=198.51.100.54 mtu=1500 flow=0x0a000001/1"
  "event=1 link=1 dev=rmnet_data0 addr=2001:db8:4:1::7/64 gw=fe80::1/64 dns1=2001:db8:53::1 dns2=2001:db8:53::2 mtu=1500"
  "event=2 link=1 dev=rmnet_data0 mtu=1400"
  "event=3 link=1 dev=rmnet_data0"
)
gaps=(0 0.2 0.1 0.3) # seconds before each event, for the recording to keep
for i in "${!sequence[@]}"; do
  sleep "${gaps[$i]}"
  printf '  daemon> %s\n' "${sequence[$i]}"
  printf '%s\n' "${sequence[$i]}" >&3
done
if wait_for 5 lines_in 4 "$tmp/events.json"; then
  ok "the clients received 4 events"
else
  bad "the clients received $(wc -l <"$tmp/events.json") of 4 events"
fi
printf '  kalvorctl events printed:\n'
show "$tmp/events.txt"
printf '  kalvorctl events --json printed:\n'
show "$tmp/events.json"
check "event 1 carries the IPv4 address 10.64.12.7/29, gateway, DNS servers, device, MTU and flow" \
  line_has "$tmp/events.json" 1 '"event":1,' '"address":"10.64.12.7","mask":"255.255.255.248","prefix_len":29' \
  '"gateway":{"family":"inet","address":"10.64.12.1"' '"dns_primary":{"family":"inet","address":"198.51.100.53"}' \
  '"dns_secondary":{"family":"inet","address":"198.51.100.54"}' '"dev_name":"rmnet_data0","mtu":1500' \
  '"flow":{"id":167772161,"type":1}'
check "event 1 again carries the IPv6 address 2001:db8:4:1::7/64, its gateway and IPv6 DNS servers" \
  line_has "$tmp/events.json" 2 '"address":"2001:db8:4:1::7","prefix_len":64' '"address":"fe80::1","prefix_len":64' \
  '"dns_primary":{"family":"inet6","address":"2001:db8:53::1"}' '"dns_secondary":{"family":"inet6","address":"2001:db8:53::2"}'
check "event 2 (the change) carries the new MTU and nothing but link and device besides" \
  line_is "$tmp/events.json" 3 '{"kind":"event","format":1,"event":2,"param_mask":577,"link":1,"dev_name":"rmnet_data0","mtu":1400}'
check "event 3 (down) names the link and the device only" \
  line_is "$tmp/events.json" 4 '{"kind":"event","format":1,"event":3,"param_mask":65,"link":1,"dev_name":"rmnet_data0"}'
check "the text form shows the same addresses" \
  file_has "$tmp/events.txt" " address 10.64.12.7/29 " " address 2001:db8:4:1::7/64 " " mtu 1400"
check "kalvorctl events prints one line per event, so grep rmnet_data0 finds all 4" \
  one_line_each "$tmp/events.txt" 4 rmnet_data0
wait_for 5 lines_in 4 "$tmp/events_socket.txt"
check "the client on the event socket printed the same 4 events" diff "$tmp/events.txt" "$tmp/events_socket.txt"
printf '  kalvorctl events --timestamp printed (first lines):\n'
head -n 3 "$tmp/events_t.txt" | show
check "with --timestamp each event starts with its arrival time" \
  grep -q -E '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}\] event 1 ' "$tmp/events_t.txt"

# ---- 4. ping --------------------------------------------------------------------------------
section "4. kalvorctl ping: the daemon answers on its command socket"
shown_cmd "kalvorctl ping"
"$ctl" ping >"$tmp/ping.out" 2>&1
rc=$?
show "$tmp/ping.out"
check "ping exits 0 and says the daemon answered" status_and_has "$rc" 0 "$tmp/ping.out" "answered the ping in"

# ---- 5. cmd ----------------------------------------------------------------------------------
section "5. kalvorctl cmd: a user command and the daemon's decoded reply"
shown_cmd "kalvorctl cmd 7 --pid 4242 --txn 42 --cmd-id 3 --arg 9"
"$ctl" cmd 7 --pid 4242 --txn 42 --cmd-id 3 --arg 9 >"$tmp/cmd.out" 2>&1
rc=$?
show "$tmp/cmd.out"
check "cmd exits 0 and the reply carries the code and the command data back" \
  status_and_has "$rc" 0 "$tmp/cmd.out" "user_cmd 7 cmd_data pid 4242 txn_id 42 txn_status 0 cmd_id 3 cmd_arg 9"

# ---- 6. kernel --------------------------------------------------------------------------------
section "6. kalvorctl kernel: the kernel's notifications as the library decodes them"
shown_cmd "kalvorctl kernel > kernel.txt &"
"$ctl" kernel >"$tmp/kernel.txt" 2>"$tmp/kernel.err" &
pids+=($!)
kernel_pid=$!
wait_for 5 has "$tmp/kernel.err" "listening for kernel notifications" || { show "$tmp/kernel.err"; abort "kalvorctl kernel did not start"; }
show "$tmp/kernel.err"
for change in "ip link set lo down" "ip link set lo up" "ip addr add 192.0.2.10/24 brd + dev lo" \
  "ip -6 addr add 2001:db8:ff::10/64 dev lo nodad" "ip addr del 192.0.2.10/24 dev lo" \
  "ip -6 addr del 2001:db8:ff::10/64 dev lo"; do
  shown_cmd "$change"
  $change || bad "$change failed"
done
wait_for 5 has "$tmp/kernel.txt" "[ADDR] Deleted 1: lo inet6 2001:db8:ff::10/64"
printf '  kalvorctl kernel printed:\n'
show "$tmp/kernel.txt"
check "lo going down and up shows as [LINK] records" has "$tmp/kernel.txt" "[LINK] 1: lo: <LOOPBACK,UP,LOWER_UP>"
check "the IPv4 address appears with its broadcast address and label" \
  has "$tmp/kernel.txt" "[ADDR] 1: lo inet 192.0.2.10/24 brd 192.0.2.255 scope global label lo"
check "the IPv6 address appears" has "$tmp/kernel.txt" "[ADDR] 1: lo inet6 2001:db8:ff::10/64 scope global nodad"
check "its removal is marked Deleted" has "$tmp/kernel.txt" "[ADDR] Deleted 1: lo inet 192.0.2.10/24"
check "the IPv6 removal is marked Deleted" has "$tmp/kernel.txt" "[ADDR] Deleted 1: lo inet6 2001:db8:ff::10/64"

# ---- 7. Stop --------------------------------------------------------------------------------------
section "7. Everything stops cleanly on SIGINT / SIGTERM"
stop() { # stop PID SIGNAL NAME
  kill "-$2" "$1" 2>/dev/null
  wait "$1"
  local rc=$?
  check "$3 ended with status 0 on SIG$2" [ "$rc" = 0 ]
}
stop "$events_pid" INT "kalvorctl events"
stop "$events_json_pid" INT "kalvorctl events --json"
stop "$events_rec_pid" INT "kalvorctl events --timestamp --record"
stop "$events_socket_pid" INT "kalvorctl events --path socket"
show "$tmp/events.err"
stop "$kernel_pid" INT "kalvorctl kernel"
exec 3>&-
stop "$simd_pid" TERM "kalvor-simd"
check "kalvor-simd removed its sockets" none_exists "$socket_path" "$event_socket_path"
shown_cmd "kalvorctl ping --timeout 200"
"$ctl" ping --timeout 200 >"$tmp/ping2.out" 2>&1
rc=$?
show "$tmp/ping2.out"
check "with the daemon gone, ping exits 1 and says what to do" status_and_has "$rc" 1 "$tmp/ping2.out" "no daemon" \
  "start kalvor-simd"

# ---- 8. Record and replay ----------------------------------------------------------------
section "8. Record on a device, replay on a host: kalvorctl events --record, then kalvor-simd --script"
# Event lines and blocks of a recording, without its times.
events_only() { sed -e '/^# [0-9]\{4\}-/d' -e 's/^sleep .*/sleep/' "$1"; }
gaps_of() { sed -n 's/^sleep //p' "$1" | paste -sd ' ' -; }
# gaps_kept ORIGINAL REPLAY: every replayed gap is at least the recorded one
# (less 3 ms for the rounding to whole milliseconds and the recorder's own
# wake-up) and at most 200 ms longer.
gaps_kept() {
  local a b
  a=($(gaps_of "$1"))
  b=($(gaps_of "$2"))
  [ "${#a[@]}" = "${#b[@]}" ] || return 1
  for i in "${!a[@]}"; do
    [ "${b[$i]}" -ge $((a[$i] - 3)) ] && [ "${b[$i]}" -le $((a[$i] + 200)) ] || return 1
  done
}
printf '  events.rec, as kalvorctl events --record wrote it during section 3:\n'
show "$tmp/events.rec"
# No daemon runs yet: this client listens on a netlink path, which needs none.
shown_cmd "kalvorctl events --record replay.rec --count 4 &"
"$ctl" events --record "$tmp/replay.rec" --count 4 --timeout 10000 >/dev/null 2>"$tmp/replay_events.err" &
pids+=($!)
replay_events_pid=$!
wait_for 5 has "$tmp/replay_events.err" "listening for daemon events" || abort "kalvorctl events did not start"
shown_cmd "kalvor-simd -v --script events.rec --exit-at-eof"
"$simd" -v --script "$tmp/events.rec" --exit-at-eof 2>"$tmp/replay_simd.err"
rc=$?
grep -F ': sent ' "$tmp/replay_simd.err" | sed "s|$tmp/||" | show
check "kalvor-simd replayed the recording and ended with status 0" [ "$rc" = 0 ]
wait "$replay_events_pid"
check "the replay, recorded again, ended with status 0" [ "$?" = 0 ]
check "the replay's recording has the same event lines as the original, times aside" \
  diff <(events_only "$tmp/events.rec") <(events_only "$tmp/replay.rec")
printf '  gaps in ms: recorded %s, replayed %s\n' "$(gaps_of "$tmp/events.rec")" "$(gaps_of "$tmp/replay.rec")"
check "the replay kept the recorded gaps" gaps_kept "$tmp/events.rec" "$tmp/replay.rec"

section "Result"
if [ "${#failures[@]}" -eq 0 ]; then
  printf '  all %d checks passed\n' "$checks"
  exit 0
fi
printf '  %d of %d checks FAILED:\n' "${#failures[@]}" "$checks"
printf '    - %s\n' "${failures[@]}"
exit 1
