#!/usr/bin/env bash
# Load benchmark of corvane-server's UDP receive path on loopback (no root needed).
#
# For each receive-shard count, protection mode and offered rate it starts a fresh
# corvane-server (output "null", UDP only, metrics off) and runs bench/udp_load_gen against it:
# several client paths from their own source ports, each handshaken into a session of its own
# (SHARED_SESSION=1: all into one session, splitting its sequence numbers), offering
# 1104-byte Data packets in sendmmsg bursts. The server's shard count follows the CPUs it may
# run on, so it is pinned to 1, 2 or 4 CPUs with taskset; the generator runs on the CPUs after
# them. One table row per point: datagrams sent, delivered (the engine's Feedback counts), lost,
# the kernel's drops on the server's sockets (/proc/net/udp) and the host's RcvbufErrors, the
# server's CPU time per delivered datagram, and the load average (the host may be shared).
#
#   scripts/udp_load_bench.sh [BUILD_DIR]
#   environment: SECONDS_PER_POINT (10), RATES ("50000 100000 200000 300000"),
#                MODES ("plain mac aead"), SHARDS ("1 2 4"), PATHS (8), GEN_THREADS (4),
#                SHARED_SESSION (unset; set to any value for one session),
#                PERF_OUT (a file: also record the server with perf -g during one point),
#                PERF_POINT ("SHARDS MODE RATE" of that point, default "2 mac 200000"),
#                BENCH_CPUS (the CPUs it may use, a list such as "3-7" or "0,2-5"; default all),
#                WARMUP (seconds of load before each measured run, default 0: the run then
#                includes the fresh server's start, whose first touch of its working set is
#                slow on some virtual machines)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/udp_load_server.sh
load_setup "${1:-build}" /tmp/corvane-udp-load-XXXXXX
secs=${SECONDS_PER_POINT:-10}
rates=${RATES:-"50000 100000 200000 300000"}
modes=${MODES:-"plain mac aead"}
shard_list=${SHARDS:-"1 2 4"}
paths=${PATHS:-8}
gen_threads=${GEN_THREADS:-4}
ncpu=$(nproc)
# The CPUs the bench may use, in order: the server takes the first, the generator the rest.
expand_cpus() {  # "3-5,7" -> "3 4 5 7"
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -ra cpus <<<"$(expand_cpus "${BENCH_CPUS:-0-$((ncpu - 1))}")"
join_cpus() { local IFS=,; echo "$*"; }


start_server() {  # mode port cpus
  write_server_config "$dir" "$1" "$2"
  NO_COLOR=1 taskset -c "$3" "$server" -c "$dir/server.toml" >"$dir/server.log" 2>&1 &
  server_pid=$!
  wait_server_up "$server_pid" "$dir/server.log" 10 || exit 1
}

stop_server() {
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

sessions="a session per path"
[[ -n ${SHARED_SESSION:-} ]] && sessions="one session"
echo "corvane-server UDP receive path, loopback, 1104-byte Data, $paths paths ($sessions), ${secs} s per point${WARMUP:+ after ${WARMUP} s of warm-up}"
echo "host: $ncpu CPUs, bench on CPUs $(join_cpus "${cpus[@]}"); $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
printf "%-6s %-5s %8s %9s %9s %7s %9s %9s %7s %9s %8s\n" shards mode offered sent delivered "lost%" sock_drop rcvbuf_er cpu_s "us/dgram" load1
for shards in $shard_list; do
  if (( shards > ${#cpus[@]} )); then
    echo "$shards shard(s): only ${#cpus[@]} CPU(s) in BENCH_CPUS, skipped"
    continue
  fi
  server_cpus=$(join_cpus "${cpus[@]:0:shards}")
  gen_cpus=$(join_cpus "${cpus[@]:shards}")
  (( shards >= ${#cpus[@]} )) && gen_cpus=$(join_cpus "${cpus[@]}")
  for mode in $modes; do
    for rate in $rates; do
      port=$(free_port)
      start_server "$mode" "$port" "$server_cpus"
      got=$(grep -o "UDP RX sharded across [0-9]*" "$dir/server.log" | grep -o "[0-9]*$")
      granted=$(grep -m1 "server-udp-rx" "$dir/server.log" | grep -o 'so_rcvbuf[^,}]*' | head -1 || true)
      perf_pid=""
      if [[ -n ${PERF_OUT:-} && "$shards $mode $rate" == "${PERF_POINT:-2 mac 200000}" ]]; then
        perf record -g -o "$PERF_OUT" -p "$server_pid" -- sleep $((secs + 2)) >/dev/null 2>&1 &
        perf_pid=$!
      fi
      out=$(taskset -c "$gen_cpus" "$gen" --port="$port" --mode="$mode" --rate="$rate" --seconds="$secs" \
              --paths="$paths" --threads="$gen_threads" --server-pid="$server_pid" --session=$((RANDOM + 1)) \
              --warmup="${WARMUP:-0}" \
              ${SHARED_SESSION:+--shared-session} || true)
      [[ -n $perf_pid ]] && wait "$perf_pid" || true
      load=$(cut -d' ' -f1 /proc/loadavg)
      stop_server
      if [[ $out == error=* || -z $out ]]; then
        echo "$shards $mode $rate: ${out:-generator failed}"
        continue
      fi
      [[ $got == "$shards" ]] || echo "note: server opened $got shard(s), not $shards"
      printf "%-6s %-5s %8s %9s %9s %7s %9s %9s %7s %9s %8s\n" "$shards" "$mode" "$rate" "$(field sent "$out")" \
        "$(field delivered "$out")" "$(field lost_pct "$out")" "$(field sock_drops "$out")" \
        "$(field rcvbuf_errs "$out")" "$(field cpu_s "$out")" "$(field us_per_dgram "$out")" "$load"
    done
  done
done
echo "server receive buffer granted: ${granted:-not logged}"
