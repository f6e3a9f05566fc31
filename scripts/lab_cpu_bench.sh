#!/usr/bin/env bash
# CPU cost of the two programs per Mbit/s of stream, and how evenly the paths deliver: the
# client (dummy source, three paths) and the server (output "file") run in the network lab
# without impairment. Each rate runs twice: "full" (tx_mode full: every packet on all three
# paths) and "adaptive" (tx_mode adaptive: each packet on one path); strategy hybrid both
# times. For each point it prints
#   - the user+system CPU time of each process over the run (from /proc/<pid>/stat), in % of
#     one core and in % of a core per Mbit/s of stream;
#   - delivered: the bytes the server wrote against the chunks the client sent (the range of
#     data sequence numbers seen at the server), in %;
#   - per path, from the kernel's arrival times at the server (scripts/lab_arrivals.py on a
#     packet socket in the server's namespace, after the first 3 s): p50 and p99 of the time
#     between consecutive datagrams, against the chunk interval of the source and the pacing
#     pause at the paths' initial rate, and the largest burst (datagrams less than 50 us
#     apart, in datagrams and IP bytes; pings and time sync not counted) against the pacing
#     bucket (15 units of 1104 bytes);
#   - the client's context switches per second, all threads (each is a sleep that ended or a
#     preemption: on a virtual machine every one costs tens of microseconds of processor);
#   - counts that a loaded machine does not distort, over the middle of the run (from 3 s after
#     the start to 3 s before the end): per client thread its wake-ups per second (voluntary
#     context switches: a sleep or wait that ended), all threads' context switches per second
#     (voluntary and not), and the system calls per datagram (perf's raw_syscalls:sys_enter
#     per thread, against the UDP datagrams that left the client's namespace, from its
#     /proc/net/snmp: one sendmmsg sends several), of all threads and of the dispatch thread
#     alone, and each thread's system calls per second; without perf the system calls are
#     not counted;
#   - the load average of the machine at the end of the point (the figures move with it).
#   BENCH_RATES     stream rates in Mbit/s (default "2 10 20")
#   BENCH_MODES     "full adaptive" (default) or one of them
#   BENCH_SECONDS   seconds per point (default 20)
#   BENCH_PERF      a file name: "perf record -g" of the client during the 10 Mbit/s points
#                   into <file>.<mode> (needs perf: Debian's linux-perf)
#   BENCH_KEEP      set: keep the points' configurations, logs and per-thread switch counts
# Needs root and a build with the lab's resolver (scripts/run.sh or scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "lab_cpu_bench.sh: the network lab needs root" >&2; exit 1; }
rates=${BENCH_RATES:-2 10 20}
modes=${BENCH_MODES:-full adaptive}
perf_out=${BENCH_PERF:-}
seconds=${BENCH_SECONDS:-20}
for b in build/client/corvane-client build/server/corvane-server build/tests/lab/corvane_lab_udp; do
  [ -x "$b" ] || { echo "lab_cpu_bench.sh: $b is not built (run scripts/run.sh first)" >&2; exit 1; }
done

lab=(env LAB_BIN="$root/build/tests/lab" LAB_OWNER=$$ bash tests/lab/lab.sh)
name=cvbench$$
work=$(mktemp -d /tmp/corvane-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "${lab[@]}" down "$name" >/dev/null 2>&1 || true
  if [ -n "${BENCH_KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"${lab[@]}" up "$name" 3 >"$work/lab.env"
while IFS='=' read -r key value; do
  case $key in LAB_*) declare "$key=$value" ;; esac
done <"$work/lab.env"

ticks=$(getconf CLK_TCK)
cpu_s() {  # utime + stime of a process, in seconds
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"
}
# The program's own process inside `ip netns exec` (which execs it, keeping the pid).
started=""
start() {  # NS DIR ARGS...: the pid in $started
  local ns=$1 dir=$2; shift 2
  (cd "$dir" && NO_COLOR=1 exec ip netns exec "$ns" "$@") >"$dir/$(basename "$1").out" 2>&1 &
  started=$!
  pids+=("$started")
}

# Context switches of each thread of a process so far: tid, name, voluntary (a sleep or wait
# that ended), not (preempted by the scheduler).
switches() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")" \
      "$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status")"
  done 2>/dev/null || true
}
# UDP datagrams sent from the client's namespace so far (its own /proc/net/snmp).
out_datagrams() {
  ip netns exec "$LAB_CLIENT_NS" awk '/^Udp:/ { if (h) { print $5; exit } h = 1 }' /proc/net/snmp
}
has_perf=""
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then has_perf=1; fi

# The source's chunk: min(mtu, 1102) bytes at the default mtu; its interval is truncated to
# whole microseconds, so the input rate is a hair above the target.
chunk=1102
printf '%-8s %6s %5s | %7s %7s %7s | %7s %7s | %9s | %s\n' mode Mbit/s load1 client "%/Mbit" "wakes/s" server "%/Mbit" delivered \
  "per path: spacing p50/p99 us (chunk interval, pacing pause) largest burst"
for mode in $modes; do
for rate in $rates; do
  dir=$work/$mode-r$rate; mkdir -p "$dir"
  cat >"$dir/server.toml" <<EOF
[server]
listen_address = "$LAB_SERVER_ADDR"
listen_port = 6000
[server.output]
mode = "file"
address = "$dir/out.ts"
[server.security]
transport = "udp"
[server.metrics]
enabled = false
EOF
  cat >"$dir/client.toml" <<EOF
[client]
server_ip = "$LAB_SERVER_ADDR"
server_port = 6000
target_bitrate_bps = $((rate * 1000000))
jitter_buffer_ms = 400
strategy = "hybrid"
[client.input]
mode = "dummy"
[client.interfaces.defaults]
pacing_rate_bps = $((rate * 2000000))
tx_mode = "$mode"
EOF
  start "$LAB_SERVER_NS" "$dir" "$root/build/server/corvane-server" -c server.toml; spid=$started
  (exec ip netns exec "$LAB_SERVER_NS" python3 "$root/scripts/lab_arrivals.py" --iface eth0 --port 6000) \
    >"$dir/arrivals.out" 2>"$dir/arrivals.err" &
  apid=$!
  pids+=("$apid")
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_SERVER_NS" ss -Hlun "sport = :6000" | grep -q 6000 && grep -q ready "$dir/arrivals.out" && break
    sleep 0.1
  done
  start "$LAB_CLIENT_NS" "$dir" "$root/build/client/corvane-client" -c client.toml; cpid=$started
  t0=$(date +%s.%N)
  sleep 3  # past the start-up
  window=$((seconds - 6))
  # Each count is a rate over its own stretch of the window (the readings take a while on a
  # loaded machine): switches between their two readings, datagrams between theirs, system
  # calls over perf's window.
  switches "$cpid" >"$dir/switches0.txt"; s0=$(date +%s.%N)
  d0=$(out_datagrams); g0=$(date +%s.%N)
  if [ -n "$has_perf" ]; then
    perf stat --per-thread -x, -e raw_syscalls:sys_enter -p "$cpid" -o "$dir/syscalls.csv" -- sleep "$window" \
      >/dev/null 2>&1 &
    statpid=$!
  fi
  if [ -n "$perf_out" ] && [ "$rate" = 10 ]; then
    perf record -g -o "$perf_out.$mode" -p "$cpid" -- sleep "$window" >"$dir/perf.out" 2>&1 || true
  else
    sleep "$window"
  fi
  [ -z "$has_perf" ] || wait "$statpid" || true
  d1=$(out_datagrams); g1=$(date +%s.%N)
  switches "$cpid" >"$dir/switches1.txt"; s1=$(date +%s.%N)
  sleep 3
  c_cpu=$(cpu_s "$cpid"); s_cpu=$(cpu_s "$spid")
  switches "$cpid" >"$dir/switches.txt"
  c_sw=$(awk '{ n += $3 + $4 } END { print n + 0 }' "$dir/switches.txt")
  t1=$(date +%s.%N)
  load=$(cut -d' ' -f1 /proc/loadavg)
  kill -INT "$cpid"; wait "$cpid" 2>/dev/null || true
  kill "$spid"; wait "$spid" 2>/dev/null || true
  kill "$apid"; wait "$apid" 2>/dev/null || true
  pids=()
  out_bytes=$(cat "$dir"/out-*.ts 2>/dev/null | wc -c)
  # The chunks that reached the wire: from the lowest sequence number any path carried (the
  # generator starts before the first path is confirmed; what it makes before that is
  # dropped at the client and never counted) to the highest.
  seq_range=$(awk '{ for (i = 1; i <= NF; i++) {
                       if ($i ~ /^max_seq=/) { v = substr($i, 9) + 0; if (v > hi) hi = v }
                       if ($i ~ /^min_seq=/) { v = substr($i, 9) + 0; if (!seen || v < lo) lo = v; seen = 1 } } }
                   END { print hi - lo + 1 }' "$dir/arrivals.out")
  interval_us=$((chunk * 8 / rate))
  pause_us=$((8832 / (rate * 2)))
  awk -v m="$mode" -v r="$rate" -v l="$load" -v c="$c_cpu" -v s="$s_cpu" -v a="$t0" -v b="$t1" \
      -v n="$out_bytes" -v q="$seq_range" -v k="$chunk" -v w="$c_sw" \
    'BEGIN { d = b - a; cp = 100 * c / d; sp = 100 * s / d
             printf "%-8s %6s %5s | %6.1f%% %7.2f %7.0f | %6.1f%% %7.2f | %8.2f%% |", m, r, l, cp, cp / r, w / d,
                    sp, sp / r, 100 * n / (k * q) }'
  awk -v iv="$interval_us" -v pp="$pause_us" '
    /^path=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      printf " %s %s/%s (%s, %s) %s=%sB;", f["path"], f["p50_us"], f["p99_us"], iv, pp, f["max_run"], f["max_run_bytes"] }
    END { printf "\n" }' "$dir/arrivals.out"
  # The counts of the middle window: per thread (by name, threads of one name added up) its
  # wake-ups per second, then all threads' switches per second and system calls per datagram.
  [ -f "$dir/syscalls.csv" ] || : >"$dir/syscalls.csv"
  awk -v ds="$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')" \
      -v dg="$(awk -v a="$g0" -v b="$g1" -v n=$((d1 - d0)) 'BEGIN { print n / (b - a) }')" \
      -v win="$window" -v perf="$has_perf" '
    FILENAME ~ /switches0/ { v0[$1] = $3; n0[$1] = $4; next }
    FILENAME ~ /switches1/ { name[$1] = $2; v1[$1] = $3; n1[$1] = $4; next }
    # perf stat -x, --per-thread: "name-tid,count,...": the tid follows the last "-".
    { split($1, parts, "-"); tid = parts[length(parts)]; if ($2 ~ /^[0-9]+$/) calls[tid] = $2 }
    END {
      for (t in v1) {
        w = v1[t] - v0[t]; sw += w + n1[t] - n0[t]; wake[name[t]] += w; all += calls[t]
        if (name[t] ~ /^controller-dis/) disp += calls[t]
      }
      printf "    counts over the middle %d s: datagrams %.0f/s, switches %.0f/s", win, dg, sw / ds
      if (perf != "" && dg > 0) printf ", syscalls/datagram %.2f (dispatch %.2f)", all / win / dg, disp / win / dg
      printf "\n    wake-ups/s:"
      for (n in wake) printf " %s %.0f", n, wake[n] / ds
      if (perf != "") {
        printf "\n    system calls/s:"
        for (t in calls) if (t in name) bythread[name[t]] += calls[t]
        for (n in bythread) printf " %s %.0f", n, bythread[n] / win
      }
      printf "\n"
    }' FS=, "$dir/syscalls.csv" FS=' ' "$dir/switches0.txt" "$dir/switches1.txt"
done
done
