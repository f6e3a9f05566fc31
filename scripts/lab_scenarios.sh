#!/usr/bin/env bash
# Link loss, link death and a capacity squeeze in the network lab, with the real programs.
#
# A generator plays a 10 Mbit/s stream of 940-byte TS datagrams into the client (input
# "udp_listen") for 30 s; the server (output "udp") hands the stream to a sink that checks
# every datagram. Per run it prints delivered %, lost, duplicates, damaged, latency
# p50/p99/max, the largest output gap and the gap around each event, uplink bytes per link
# divided by stream bytes (lab counters) and client and server CPU per Mbit/s; at the end the
# worst and median of the runs per scenario and strategy.
#
#   S1 mixed  eth0 10 ms, 0.1 % loss, 50 Mbit/s; wlan0 40 +- 15 ms, 1 %, 8 Mbit/s;
#             wwan0 60 +- 25 ms, 2 %, 6 Mbit/s (each direction)
#   S3 death  S1, eth0 silently dropped in the router from 10 s to 20 s
#   S4 squeeze eth0 carrier down; wlan0 and wwan0 as S1 but 6 Mbit/s each
#
# Impairments are seeded (run r of every scenario uses the same seeds), so runs compare.
#
#   SCENARIOS   default "S1 S3 S4"
#   STRATEGIES  default "hybrid low_latency"
#   RUNS        runs of each, default 3
#   STREAM_S    stream length in seconds, default 30
#   BITRATE     stream rate in bit/s, default 10000000 (also the paths' pacing_rate_bps)
#   JITTER_MS   the session's jitter buffer, default 300
#   OUT         directory kept for the results (default: a new one below /tmp); per run the
#               sink's record, the client's and server's logs and a time series per path
#               (pacing rate, delivered rate, loss, RTT, state, share of the uplink)
#
# Needs root and a build with the lab's resolver (scripts/run.sh or scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "lab_scenarios.sh: the network lab needs root" >&2; exit 1; }
scenarios=${SCENARIOS:-S1 S3 S4}
strategies=${STRATEGIES:-hybrid low_latency}
runs=${RUNS:-3}
stream_s=${STREAM_S:-30}
bitrate=${BITRATE:-10000000}
jb_ms=${JITTER_MS:-300}
size=940
for b in build/client/corvane-client build/server/corvane-server build/tests/lab/corvane_lab_udp \
  build/tests/lab/corvane_lab_stream build/tests/lab/corvane_lab_delay; do
  [ -x "$b" ] || { echo "lab_scenarios.sh: $b is not built (run scripts/run.sh first)" >&2; exit 1; }
done

source scripts/lib/lab_run.sh
out=${OUT:-$(mktemp -d /tmp/corvane-scenarios.XXXXXX)}
mkdir -p "$out"

ticks=$(getconf CLK_TCK)
cpu_s() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
# Wall-clock and monotonic time of an event (the logs carry the first, the sink the second).
stamp() { "$root/build/tests/lab/corvane_lab_stream" now; }

sleep_until() {  # T0 S: sleep until S seconds after the wall-clock instant T0
  local left; left=$(awk -v t0="$1" -v s="$2" -v now="$(date +%s.%N)" 'BEGIN { d = t0 + s - now; print (d > 0 ? d : 0) }')
  sleep "$left"
}

# Link settings: LINK DELAY JITTER LOSS RATE_KBIT; the seed differs per link, direction and run.
impair_link() {
  local run=$1 i=$2 delay=$3 jitter=$4 loss=$5 rate=$6 d seed
  for d in up down; do
    seed=$((1000 * run + 10 * i + $([ "$d" = up ] && echo 1 || echo 2)))
    "${lab[@]}" impair "$name" "$i" "$d" delay="$delay" jitter="$jitter" loss="$loss" rate="$rate" seed="$seed"
  done
}

run_one() {  # SCENARIO STRATEGY RUN
  local scen=$1 strat=$2 run=$3
  local dir=$out/$scen-$strat-$run; mkdir -p "$dir"
  lab_up cvsc$$ 3 "$dir/lab.env"

  local wl_rate=8000
  case $scen in
    S1 | S3) impair_link "$run" 0 10 0 0.1 50000 ;;
    S4) "${lab[@]}" carrier "$name" 0 down; wl_rate=6000 ;;
    *) echo "lab_scenarios.sh: unknown scenario $scen" >&2; exit 1 ;;
  esac
  impair_link "$run" 1 40 15 1 "$wl_rate"
  impair_link "$run" 2 60 25 2 6000

  cat >"$dir/server.toml" <<EOF
[server]
listen_address = "$LAB_SERVER_ADDR"
listen_port = 6000
[server.output]
mode = "udp"
address = "127.0.0.1"
port = 7000
[server.security]
transport = "udp"
[server.metrics]
enabled = false
EOF
  cat >"$dir/client.toml" <<EOF
[client]
server_ip = "$LAB_SERVER_ADDR"
server_port = 6000
target_bitrate_bps = $bitrate
jitter_buffer_ms = $jb_ms
strategy = "$strat"
[client.input]
mode = "udp_listen"
listen_port = 5000
[client.interfaces.defaults]
tx_mode = "adaptive"
pacing_rate_bps = $bitrate
[client.logging]
level = "info,cc_trace=trace"
format = "json"
EOF
  local sink_s=$((stream_s + 20))
  start "$LAB_SERVER_NS" "$dir" sink.out "$root/build/tests/lab/corvane_lab_stream" sink 127.0.0.1:7000 "$sink_s" "$dir/sink.txt"
  local sinkpid=$started
  start "$LAB_SERVER_NS" "$dir" server.log "$root/build/server/corvane-server" -c server.toml
  local spid=$started
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_SERVER_NS" ss -Hlun "sport = :6000" | grep -q 6000 && break
    sleep 0.1
  done
  start "$LAB_CLIENT_NS" "$dir" client.log "$root/build/client/corvane-client" -c client.toml
  local cpid=$started
  # Every usable interface confirmed (or a bound on the wait) before the stream starts.
  local want=3; [ "$scen" = S4 ] && want=2
  for _ in $(seq 1 100); do
    [ "$(grep -c '"message":"Handshake confirmed' "$dir/client.log" 2>/dev/null || true)" -ge "$want" ] && break
    sleep 0.1
  done
  sleep 1

  # Uplink share over time: the bytes each client interface sent, four times a second.
  ( while :; do
      echo "T $(stamp)"
      ip netns exec "$LAB_CLIENT_NS" sh -c \
        'for i in eth0 wlan0 wwan0; do echo "$i $(cat /sys/class/net/$i/statistics/tx_bytes 2>/dev/null || echo 0)"; done'
      sleep 0.25
    done ) >"$dir/counters.txt" 2>/dev/null &
  local sampler=$!
  pids+=("$sampler")

  "${lab[@]}" counters "$name" bytes >"$dir/counters_start.txt"
  local c0 s0; c0=$(cpu_s "$cpid"); s0=$(cpu_s "$spid")
  echo "start $(stamp)" >"$dir/events.txt"
  local t_start; t_start=$(date +%s.%N)
  start "$LAB_CLIENT_NS" "$dir" gen.out "$root/build/tests/lab/corvane_lab_stream" gen 127.0.0.1:5000 "$bitrate" "$size" "$stream_s"
  local gpid=$started
  if [ "$scen" = S3 ]; then
    # On the stream's own schedule, whatever the commands cost; the stamp is taken just
    # before the change.
    sleep_until "$t_start" 10; echo "eth0_dropped $(stamp)" >>"$dir/events.txt"; "${lab[@]}" blackhole "$name" 0 on
    sleep_until "$t_start" 20; echo "eth0_back $(stamp)" >>"$dir/events.txt"; "${lab[@]}" blackhole "$name" 0 off
  fi
  wait "$gpid" 2>/dev/null || true
  echo "end $(stamp)" >>"$dir/events.txt"
  local c1 s1; c1=$(cpu_s "$cpid"); s1=$(cpu_s "$spid")
  # What is still in flight reaches the counters (the slowest link's delay and queue).
  sleep 0.5
  "${lab[@]}" counters "$name" bytes >"$dir/counters_end.txt"
  echo "cpu $c0 $c1 $s0 $s1" >>"$dir/events.txt"
  # What the jitter buffer still holds, then the end of the session.
  sleep $(((jb_ms + 1999) / 1000 + 1))
  kill "$sampler" 2>/dev/null || true
  kill -INT "$cpid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
  kill "$sinkpid" "$spid" 2>/dev/null || true
  cleanup
  python3 scripts/lab_scenarios.py run "$dir" "$scen" "$strat" "$run" "$bitrate" "$size" "$stream_s" "$jb_ms"
}

echo "results in $out"
for scen in $scenarios; do
  for strat in $strategies; do
    for run in $(seq 1 "$runs"); do
      run_one "$scen" "$strat" "$run"
    done
  done
done
python3 scripts/lab_scenarios.py summary "$out" "$jb_ms"
