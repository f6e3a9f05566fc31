#!/usr/bin/env bash
# CPU cost of the two programs per Mbit/s of stream: the client (dummy source, three paths)
# and the server (output "file") run in the network lab without impairment; for each rate
# the user+system CPU time of each process over the run (from /proc/<pid>/stat) is divided
# by the run's length and the stream rate.
#   BENCH_RATES     stream rates in Mbit/s (default "10 20")
#   BENCH_SECONDS   seconds per rate (default 20)
# Needs root and a build with the lab's resolver (scripts/run.sh or scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "lab_cpu_bench.sh: the network lab needs root" >&2; exit 1; }
rates=${BENCH_RATES:-10 20}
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
  rm -rf "$work"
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

printf '%-10s %-8s %10s %12s %14s\n' "Mbit/s" program "CPU s" "CPU %" "CPU ms/s/Mbit"
for rate in $rates; do
  dir=$work/r$rate; mkdir -p "$dir"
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
EOF
  start "$LAB_SERVER_NS" "$dir" "$root/build/server/corvane-server" -c server.toml; spid=$started
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_SERVER_NS" ss -Hlun "sport = :6000" | grep -q 6000 && break
    sleep 0.1
  done
  start "$LAB_CLIENT_NS" "$dir" "$root/build/client/corvane-client" -c client.toml; cpid=$started
  t0=$(date +%s.%N)
  sleep "$seconds"
  c_cpu=$(cpu_s "$cpid"); s_cpu=$(cpu_s "$spid")
  t1=$(date +%s.%N)
  kill -INT "$cpid"; wait "$cpid" 2>/dev/null || true
  kill "$spid"; wait "$spid" 2>/dev/null || true
  pids=()
  out_bytes=$(cat "$dir"/out-*.ts 2>/dev/null | wc -c)
  for row in "client $c_cpu" "server $s_cpu"; do
    set -- $row
    awk -v r="$rate" -v p="$1" -v c="$2" -v a="$t0" -v b="$t1" \
      'BEGIN { d = b - a; printf "%-10s %-8s %10.2f %11.1f%% %14.2f\n", r, p, c, 100 * c / d, 1000 * c / d / r }'
  done
  awk -v n="$out_bytes" -v s="$seconds" -v r="$rate" \
    'BEGIN { printf "%-10s (server wrote %.1f MB, %.1f Mbit/s over the run)\n", r, n / 1e6, 8 * n / 1e6 / s }'
done
