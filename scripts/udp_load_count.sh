#!/usr/bin/env bash
# Instructions per datagram of corvane-server's UDP receive path, counted by callgrind: a
# measure that a loaded host does not change (wall-clock and CPU times do).
#
# For each point (protection mode and share of sequence numbers left out) it starts the real
# server (output "null", UDP only, one receive shard: pinned to one CPU) under
# `valgrind --tool=callgrind` with instrumentation off, and runs bench/udp_load_gen against it
# with 8 client paths: a warm-up, then instrumentation on and the counters zeroed (callgrind_control
# from the generator's --on-load hook), a measured run at a low rate, and a dump once the
# server has caught up (--on-done). Each row: datagrams sent and delivered in the measured run,
# the kernel's drops on the server's socket, instructions per delivered datagram (the engine
# counted each) in total and outside the packet protection (the self cost of GnuTLS and nettle
# taken out), and whether the point is clean (no kernel drops, delivered = sent; a point with
# drops is still counted per datagram handled, but was not at the offered rate). The top self
# entries of each point follow.
#
#   scripts/udp_load_count.sh [BUILD_DIR]
#   environment: SECONDS_PER_POINT (10), RATE (2000), WARMUP (3), PATHS (8),
#                POINTS ("plain:0 plain:1 mac:0 mac:1 aead:0 aead:1": mode:percent left out),
#                TOP (15 self entries per point), KEEP (a directory: keep the callgrind files there),
#                SERVER_CPU (0: the CPU the server is pinned to)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/udp_load_server.sh
load_setup "${1:-build}" /tmp/corvane-udp-count-XXXXXX
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null || { echo "needs valgrind (callgrind)" >&2; exit 1; }
secs=${SECONDS_PER_POINT:-10}
rate=${RATE:-2000}
warmup=${WARMUP:-3}
paths=${PATHS:-8}
points=${POINTS:-"plain:0 plain:1 mac:0 mac:1 aead:0 aead:1"}
top=${TOP:-15}
server_cpu=${SERVER_CPU:-0}
ncpu=$(nproc)
gen_cpus="$(( (server_cpu + 1) % ncpu ))-$(( ncpu - 1 ))"
(( server_cpu + 1 >= ncpu )) && gen_cpus="0-$(( ncpu - 2 ))"


echo "corvane-server receive path under callgrind: 1 shard, $paths paths (a session each), 1104-byte Data,"
echo "${warmup} s warm-up, then ${secs} s at ${rate} datagrams/s counted; $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
printf "%-6s %5s %7s %9s %6s %12s %12s %s\n" mode "left%" sent delivered drops "Ir/dgram" "outside/dgram" check
tops=""
for point in $points; do
  mode=${point%%:*}
  skip=${point##*:}
  port=$(free_port)
  write_server_config "$dir" "$mode" "$port"
  out_file="$dir/callgrind.$mode.$skip"
  rm -f "$out_file"*
  NO_COLOR=1 taskset -c "$server_cpu" valgrind --tool=callgrind --instr-atstart=no --vgdb=yes \
    --callgrind-out-file="$out_file" "$server" -c "$dir/server.toml" >"$dir/server.log" 2>&1 &
  server_pid=$!
  wait_server_up "$server_pid" "$dir/server.log" 120 || exit 1
  # The valgrind process is the server itself (valgrind runs the program in its own process).
  on="callgrind_control -i on $server_pid >/dev/null 2>&1 && callgrind_control -z $server_pid >/dev/null 2>&1"
  off="callgrind_control -d $server_pid >/dev/null 2>&1 && callgrind_control -i off $server_pid >/dev/null 2>&1"
  out=$(taskset -c "$gen_cpus" "$gen" --port="$port" --mode="$mode" --rate="$rate" --seconds="$secs" \
          --paths="$paths" --threads=2 --session=$((RANDOM + 1)) --skip-pct="$skip" --seed=7 \
          --warmup="$warmup" --settle=3 --on-load="$on" --on-done="$off" || true)
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  out=$(grep "^sent=\|^error=" <<<"$out" || true)
  [[ -n ${DEBUG:-} ]] && echo "$out" && cp "$dir/server.log" "/tmp/udp_load_count.server.log"
  if [[ $out == error=* || -z $out ]]; then
    echo "$mode $skip%: ${out:-generator failed}"
    continue
  fi
  dump=$(ls "$out_file".* 2>/dev/null | head -1 || true)
  [[ -n $dump ]] || { echo "$mode $skip%: no callgrind dump"; continue; }
  [[ -n ${KEEP:-} ]] && mkdir -p "$KEEP" && cp "$dump" "$KEEP/callgrind.$mode.$skip"
  costs=$(python3 scripts/lib/callgrind_costs.py "$dump" "$top")
  total=$(field total "$(head -1 <<<"$costs")")
  protection=$(field protection "$(head -1 <<<"$costs")")
  sent=$(field sent "$out")
  delivered=$(field delivered "$out")
  drops=$(field sock_drops "$out")
  check=ok
  [[ $drops == 0 && $sent == "$delivered" && $(field warm_sent "$out") == $(field warm_delivered "$out") ]] ||
    check="NOT CLEAN (drops or delivered != sent)"
  printf "%-6s %5s %7s %9s %6s %12s %12s %s\n" "$mode" "$skip" "$sent" "$delivered" "$drops" \
    "$(( total / (delivered > 0 ? delivered : 1) ))" "$(( (total - protection) / (delivered > 0 ? delivered : 1) ))" "$check"
  tops+=$'\n'"top self entries, $mode $skip% (Ir over the measured run):"$'\n'"$(tail -n +2 <<<"$costs")"$'\n'
done
echo "$tops"
