#!/usr/bin/env bash
# Link loss, link death, a slowed primary and capacity squeezes in the network lab, with the
# real programs.
#
# A generator plays a 10 Mbit/s stream of 940-byte TS datagrams into the client (input
# "udp_listen") for 30 s; the server (output "udp") hands the stream to a sink that checks
# every datagram. In SQ the input module's stand-in (input "module") makes the same numbered
# datagrams at whatever bitrate the client last told it. Per run it prints delivered %, lost,
# duplicates, damaged, latency p50/p99/max, the largest output gap and, per event, the output
# gap around it and the datagrams lost within 5 s after it and within +-2 s of it, uplink
# bytes per link divided by stream bytes (lab counters), the client's queueing delay
# p50/p99/max, per path the median of pacing rate / link rate after the first 5 s (in bits and
# in packets, from the lab's packet counters), and client
# and server CPU per Mbit/s; at the end the worst and median of the runs per scenario and
# strategy.
#
#   S1 mixed    eth0 10 ms, 0.1 % loss, 50 Mbit/s; wlan0 40 +- 15 ms, 1 %, 8 Mbit/s;
#               wwan0 60 +- 25 ms, 2 %, 6 Mbit/s (each direction)
#   S3 death    S1, eth0 silently dropped in the router from 10 s to 20 s
#   S4 squeeze  eth0 carrier down; wlan0 and wwan0 as S1 but 6 Mbit/s each
#   S4hb        S4 with strategy high_bandwidth (retransmission alone), whatever STRATEGIES
#               says
#   S5 loss     eth0, wlan0 and wwan0 each 30 ms, 20 Mbit/s, 3 % loss
#   S6 slowed   eth0 10 ms, 0.1 % loss, 50 Mbit/s at cost 0 (primary); wwan0 as S1, cellular
#               at cost 7 per GB; wlan0 carrier down; cost routing on; eth0's delay 400 ms
#               from 10 s to 20 s. Also prints each path's share of the uplink, the cost
#               router's frontier over time and cellular's share in the 10 s after eth0's
#               delay is back
#   S6nc        S6 without cost routing: both paths' tiers open to the adaptive shares
#   SQ module   the input module squeeze: wlan0 and wwan0 as S4 without random loss, both
#               down to 2 Mbit/s from 10 s to 30 s; the stand-in obeys every set_bitrate for
#               SQ_S seconds. Also prints the set_bitrates over time, the time from the
#               squeeze until set_bitrate <= 1.5 x the squeezed capacity (6 Mbit/s), from the
#               release until it is above the squeezed capacity (4 Mbit/s) again, and the
#               share of what the module sent before the squeeze delivered in order
#   SR source   a 1 Mbit/s source under a 4 Mbit/s target (BITRATE does not apply): eth0
#               10 ms, 50 Mbit/s; wwan0 30 ms, 6 Mbit/s; wlan0 carrier down; both paths
#               paced at 2 Mbit/s at most; eth0 loses 20 % from 10 s to 20 s. Also prints
#               the client's "FEC lowered" lines (count, lowest fec_scale_pct), each path's
#               health changes and its probes, entries into ProbeBw or ProbeRtt (s from the
#               start). Goals: the FEC never scaled to 0, eth0 in Probing while it fails, no
#               probe after 5 s
#
# Links that lose in bursts (two-state loss in each direction, drawn per packet: burst=P,R
# enters the lossy state with P % a packet and leaves it with R %, so a burst is 1/R packets
# long on average and about P/(P+R) of the packets are lost); eth0 carrier down. Goals:
# hybrid >= 99.9 %, low_latency >= 99.5 % in every run, latency p99 <= the jitter buffer plus
# the slowest route (its delay and jitter). Also prints per path the loss the lab applied
# (its loss model), what the link's queue dropped and the loss the server reported to the
# path (Feedback):
#   BU burst    wlan0 40 +- 15 ms, wwan0 60 +- 25 ms, 8 Mbit/s each, ~3 % in bursts of ~10
#   BUs short   BU with bursts of ~3 packets (~3 %)
#   BUl long    BU with bursts of ~40 packets (~3 %)
#   BUh heavy   BU with ~6 % in bursts of ~10
#   BUr room    BU at 12 Mbit/s each: room for the stream and its repair on either link
#
# Links that drop out (blackholed both ways in the router, silently). Each drop-out is an
# event <iface>_out<k> and its end <iface>_back<k>. Also prints, per drop-out, the datagrams
# lost from its start to 5 s after its end, what the client sent on each path during it
# (share of the uplink, Mbit/s) and how soon the returning path carried its share again: its
# share of the uplink bytes the client sent (counters.txt, four readings a second) over a
# window of at least 1 s that starts at or after the end, at least 80 % of its median share
# over the windows ending in the 5 s before the drop-out; read at the window's end, so 1 s
# is the least it can read ("-": the path carried under 1 % before; "never": not before the
# stream's end):
#   DO dropout  eth0 carrier down; wlan0 40 +- 15 ms and wwan0 60 +- 25 ms (cellular), 9 Mbit/s
#               each, no random loss: one link cannot carry the stream; wlan0 silent from 8 s
#               to 11 s and from 19 s to 22 s. Goals: >= 97 %, wlan0 at its share within 3 s
#               of each end
#   DOw wifi    eth0 10 ms 50 Mbit/s, wlan0 40 +- 15 ms 8 Mbit/s, wwan0 60 +- 25 ms 6 Mbit/s, no
#               random loss; wlan0 silent for 1 s (from 8 s), 3 s (15 s) and 5 s (24 s), DO_S
#               seconds. Goal: >= 99.9 %
#   DOc cell    eth0 carrier down; wlan0 40 +- 15 ms and wwan0 60 +- 25 ms at 12 Mbit/s each,
#               no random loss; wwan0 silent for 1 s (from 8 s), 3 s (15 s) and 5 s (24 s),
#               DO_S seconds. Goal: >= 99.9 %
#
# Rare loss:
#   RL rare     S1's links without random loss (eth0 10 ms, 50 Mbit/s; wlan0 40 +- 15 ms,
#               8 Mbit/s; wwan0 60 +- 25 ms, 6 Mbit/s), RL_S seconds; every 14 s from 7 s a
#               0.3 s burst of 3 % random loss on one link, both ways (eth0, wlan0, wwan0 in
#               turn): events <iface>_burst<k> and its end <iface>_calm<k>. Also prints the
#               datagrams lost from each burst until the next, and from the server's JB-diag
#               lines the least window between bursts (from 2 s after one until the next)
#               against the repair floor (its repair_floor_ms field; "-" where the server
#               does not report it). Goals: no datagram lost in any run, the window at or
#               above the floor between bursts
#
# The client's queueing delay comes from its cc_feedback trace lines, whose queue_ms_p50,
# queue_ms_p99, queue_ms_max and queue_n fields cover the packets each path's tx loop took
# since its previous line. A run aggregates them over all paths and lines: p50 = the
# queue_n-weighted median of the interval p50s, p99 = the queue_n-weighted 99th percentile of
# the interval p99s (an upper estimate of the true p99), max = the largest max. A build whose
# trace lacks the fields prints "-".
#
# Impairments are seeded (run r of every scenario uses the same seeds), so runs compare.
#
#   SCENARIOS   default "S1 S3 S4 SQ"; S4hb, S5, S6, S6nc, SR, BU*, DO* and RL run when named
#   STRATEGIES  default "hybrid low_latency" (any client strategy, e.g. high_bandwidth)
#   RUNS        runs of each, default 3
#   STREAM_S    stream length in seconds, default 30 (SQ: SQ_S, default 48; DOw and DOc:
#               DO_S, default 36; RL: RL_S, default 60)
#   BITRATE     stream rate in bit/s, default 10000000 (also the paths' pacing_rate_bps and,
#               in SQ, the module's first rate and the client's target)
#   JITTER_MS   the session's jitter buffer, default 300
#   OUT         directory kept for the results (default: a new one below /tmp); per run the
#               sink's record, the client's and server's logs, the link rates (links.txt) and
#               a time series per path (pacing rate, link rate, delivered rate, loss, RTT,
#               share of the uplink, state; in S6 the cost frontier), and the uplink queues'
#               drops (queues_start.txt, queues_end.txt)
#
# Needs root and a build of the programs and the lab's tools with the lab's resolver:
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCH=OFF \
#     -DCORVANE_DNS_PROBE_ADDR=10.77.253.53
#   cmake --build build --target corvane-client corvane-server corvane_lab_udp \
#     corvane_lab_stream corvane_lab_delay corvane_module_standin
# (corvane_lab_delay needs libnetfilter_queue.)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "lab_scenarios.sh: the network lab needs root" >&2; exit 1; }
scenarios=${SCENARIOS:-S1 S3 S4 SQ}
strategies=${STRATEGIES:-hybrid low_latency}
runs=${RUNS:-3}
stream_s=${STREAM_S:-30}
sq_s=${SQ_S:-48}
do_s=${DO_S:-36}
rl_s=${RL_S:-60}
bitrate=${BITRATE:-10000000}
jb_ms=${JITTER_MS:-300}
size=940
for b in build/client/corvane-client build/server/corvane-server build/tests/lab/corvane_lab_udp \
  build/tests/lab/corvane_lab_stream build/tests/lab/corvane_lab_delay build/tests/corvane_module_standin; do
  [ -x "$b" ] || {
    echo "lab_scenarios.sh: $b is not built; build it with the lab's resolver:" >&2
    echo "  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCH=OFF -DCORVANE_DNS_PROBE_ADDR=10.77.253.53" >&2
    echo "  cmake --build build --target corvane-client corvane-server corvane_lab_udp corvane_lab_stream corvane_lab_delay corvane_module_standin" >&2
    exit 1
  }
done

source scripts/lib/lab_run.sh
out=${OUT:-$(mktemp -d /tmp/corvane-scenarios.XXXXXX)}
mkdir -p "$out"

ticks=$(getconf CLK_TCK)
cpu_s() {  # PID: its CPU seconds so far; fails once it has ended
  local st; st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' <<<"$st"
}
# Wall-clock and monotonic time of an event (the logs carry the first, the sink the second).
stamp() { "$root/build/tests/lab/corvane_lab_stream" now; }

sleep_until() {  # T0 S: sleep until S seconds after the wall-clock instant T0
  local left; left=$(awk -v t0="$1" -v s="$2" -v now="$(date +%s.%N)" 'BEGIN { d = t0 + s - now; print (d > 0 ? d : 0) }')
  sleep "$left"
}

ifnames=(eth0 wlan0 wwan0)
# Link settings: RUN LINK DELAY JITTER LOSS RATE_KBIT [BURST]; BURST is the two-state loss P,R
# (percent). The seed differs per link, direction and run. The link's rate goes to links.txt
# of the run's directory $rundir, with the time.
impair_link() {
  local run=$1 i=$2 delay=$3 jitter=$4 loss=$5 rate=$6 burst=${7:-} d seed
  echo "$(stamp) ${ifnames[$i]} $rate" >>"$rundir/links.txt"
  for d in up down; do
    seed=$((1000 * run + 10 * i + $([ "$d" = up ] && echo 1 || echo 2)))
    "${lab[@]}" impair "$name" "$i" "$d" delay="$delay" jitter="$jitter" loss="$loss" rate="$rate" \
      ${burst:+burst="$burst"} seed="$seed"
  done
}
# Per link, what its uplink queue (the rate's) passed and dropped: "IFACE SENT_PKTS DROPPED".
queue_counters() {
  local i
  for i in 0 1 2; do
    ip netns exec "$LAB_ROUTER_NS" tc -s qdisc show dev "ifb$i" 2>/dev/null |
      awk -v n="${ifnames[$i]}" '/^ Sent / { gsub(/[,()]/, " "); print n, $4, $7; exit }' || true
  done
}
# Drop-out K of LINK from S1 to S2 seconds after the start T0: silent both ways in between.
drop_out() {  # T0 LINK K S1 S2
  sleep_until "$1" "$4"; event "${ifnames[$2]}_out$3"; "${lab[@]}" blackhole "$name" "$2" on
  sleep_until "$1" "$5"; event "${ifnames[$2]}_back$3"; "${lab[@]}" blackhole "$name" "$2" off
}
link_down() {  # LINK: its carrier down
  echo "$(stamp) ${ifnames[$1]} 0" >>"$rundir/links.txt"
  "${lab[@]}" carrier "$name" "$1" down
}
event() {  # NAME: the event's time in events.txt, taken just before the change it marks
  echo "$1 $(stamp)" >>"$rundir/events.txt"
}

rundir=""
run_one() {  # SCENARIO STRATEGY RUN
  local scen=$1 strat=$2 run=$3
  local dir=$out/$scen-$strat-$run
  # A run starts in an empty directory: the programs append to their logs, and a directory
  # used before mixed the earlier run's lines into this run's figures.
  rm -rf "$dir"; mkdir -p "$dir"
  rundir=$dir
  lab_up cvsc$$ 3 "$dir/lab.env"

  # The links, and how many paths must confirm before the stream starts. The source's rate,
  # the client's target and the paths' pacing rate are BITRATE but in SR.
  local want=3 len=$stream_s i src=$bitrate target=$bitrate pacing=$bitrate
  case $scen in
    S1 | S3)
      impair_link "$run" 0 10 0 0.1 50000
      impair_link "$run" 1 40 15 1 8000
      impair_link "$run" 2 60 25 2 6000 ;;
    S4 | S4hb)
      link_down 0; want=2
      impair_link "$run" 1 40 15 1 6000
      impair_link "$run" 2 60 25 2 6000 ;;
    S5)
      for i in 0 1 2; do impair_link "$run" "$i" 30 0 3 20000; done ;;
    S6 | S6nc)
      impair_link "$run" 0 10 0 0.1 50000
      link_down 1; want=2
      impair_link "$run" 2 60 25 2 6000 ;;
    SQ)
      link_down 0; want=2; len=$sq_s
      impair_link "$run" 1 40 15 0 6000
      impair_link "$run" 2 60 25 0 6000 ;;
    SR)
      src=1000000; target=4000000; pacing=2000000
      link_down 1; want=2
      impair_link "$run" 0 10 0 0 50000
      impair_link "$run" 2 30 0 0 6000 ;;
    BU*)
      # burst=P,R: bursts of 1/R packets on average, P/(P+R) of the packets lost.
      local burst kbit=8000
      case $scen in
        BU | BUr) burst=0.31,10 ;;  # ~3.0 %, ~10 packets
        BUs) burst=1.03,33.3 ;;     # ~3.0 %, ~3 packets
        BUl) burst=0.077,2.5 ;;     # ~3.0 %, ~40 packets
        BUh) burst=0.64,10 ;;       # ~6.0 %, ~10 packets
        *) echo "lab_scenarios.sh: unknown scenario $scen" >&2; exit 1 ;;
      esac
      [ "$scen" = BUr ] && kbit=12000
      link_down 0; want=2
      impair_link "$run" 1 40 15 0 "$kbit" "$burst"
      impair_link "$run" 2 60 25 0 "$kbit" "$burst" ;;
    DO | DOc)
      local kbit=9000
      [ "$scen" = DOc ] && { kbit=12000; len=$do_s; }
      link_down 0; want=2
      impair_link "$run" 1 40 15 0 "$kbit"
      impair_link "$run" 2 60 25 0 "$kbit" ;;
    DOw | RL)
      len=$do_s; [ "$scen" = RL ] && len=$rl_s
      impair_link "$run" 0 10 0 0 50000
      impair_link "$run" 1 40 15 0 8000
      impair_link "$run" 2 60 25 0 6000 ;;
    *) echo "lab_scenarios.sh: unknown scenario $scen" >&2; exit 1 ;;
  esac

  write_server_toml "$dir/server.toml"
  local input="mode = \"udp_listen\"
listen_port = 5000"
  if [ "$scen" = SQ ]; then
    input="mode = \"module\"
module_bin = \"$root/build/tests/corvane_module_standin\"
module_config = \"$dir/module.conf\"
data_port = 0"
    # The data waits for the first set_bitrate (every path confirmed), then follows each one.
    cat >"$dir/module.conf" <<EOF
numbered=$size
bitrate=$bitrate
wait_bitrate=1
stop_after_ms=$((sq_s * 1000))
record=$dir/module.rec
EOF
  fi
  local extra=""
  [ "$scen" = SR ] && extra="[client.congestion]
max_pacing_rate_bps = $pacing"
  if [ "$scen" = S6 ] || [ "$scen" = S6nc ]; then
    extra="[client.interfaces.by_name.eth0]
iface_type = \"ethernet\"
cost_per_gb = 0.0
[client.interfaces.by_name.wwan0]
iface_type = \"cellular4g\"
cost_per_gb = 7.0"
    if [ "$scen" = S6 ]; then
      extra="$extra
[client.cost_sensitive]
enabled = true"
    fi
  fi
  cat >"$dir/client.toml" <<EOF
[client]
server_ip = "$LAB_SERVER_ADDR"
server_port = 6000
target_bitrate_bps = $target
jitter_buffer_ms = $jb_ms
strategy = "$strat"
[client.input]
$input
[client.interfaces.defaults]
tx_mode = "adaptive"
pacing_rate_bps = $pacing
$extra
[client.logging]
level = "info,cc_trace=trace"
format = "json"
EOF
  local sink_s=$((len + 60))
  start "$LAB_SERVER_NS" "$dir" sink.out "$root/build/tests/lab/corvane_lab_stream" sink 127.0.0.1:7000 "$sink_s" "$dir/sink.txt"
  local sinkpid=$started
  start "$LAB_SERVER_NS" "$dir" server.log "$root/build/server/corvane-server" -c server.toml
  local spid=$started
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_SERVER_NS" ss -Hlun "sport = :6000" | grep -q 6000 && break
    sleep 0.1
  done
  # Uplink share over time: the bytes each client interface sent, four times a second.
  ( while :; do
      echo "T $(stamp)"
      ip netns exec "$LAB_CLIENT_NS" sh -c \
        'for i in eth0 wlan0 wwan0; do echo "$i $(cat /sys/class/net/$i/statistics/tx_bytes 2>/dev/null || echo 0)"; done'
      sleep 0.25
    done ) >"$dir/counters.txt" 2>/dev/null &
  local sampler=$!
  pids+=("$sampler")

  # The module sends from the first set_bitrate on, so its stream counts from the client's start.
  if [ "$scen" = SQ ]; then
    "${lab[@]}" counters "$name" bytes >"$dir/counters_start.txt"
    "${lab[@]}" counters "$name" >"$dir/counters_start_pkts.txt"
    queue_counters >"$dir/queues_start.txt"
  fi
  start "$LAB_CLIENT_NS" "$dir" client.log "$root/build/client/corvane-client" -c client.toml
  local cpid=$started
  # Every usable interface confirmed (or a bound on the wait) before the stream starts.
  for _ in $(seq 1 100); do
    [ "$(grep -c '"message":"Handshake confirmed' "$dir/client.log" 2>/dev/null || true)" -ge "$want" ] && break
    sleep 0.1
  done
  sleep 1

  local c0 s0 t_start
  if [ "$scen" = SQ ]; then
    # The stream starts with the module's data (its first rate line, on the monotonic clock).
    local first=""
    for _ in $(seq 1 300); do
      first=$(awk '$1 == "bitrate" { print $2; exit }' "$dir/module.rec" 2>/dev/null || true)
      [ -n "$first" ] && break
      sleep 0.1
    done
    [ -n "$first" ] || { echo "lab_scenarios.sh: the module sent nothing" >&2; first=$(stamp | cut -d' ' -f2); }
    c0=$(cpu_s "$cpid") || c0=0; s0=$(cpu_s "$spid") || s0=0
    t_start=$(stamp | awk -v m="$first" '{ printf "%.6f", $1 - ($2 - m) / 1e9 }')
    echo "start $t_start $first" >"$dir/events.txt"
  else
    "${lab[@]}" counters "$name" bytes >"$dir/counters_start.txt"
    "${lab[@]}" counters "$name" >"$dir/counters_start_pkts.txt"
    queue_counters >"$dir/queues_start.txt"
    c0=$(cpu_s "$cpid") || c0=0; s0=$(cpu_s "$spid") || s0=0
    echo "start $(stamp)" >"$dir/events.txt"
    t_start=$(date +%s.%N)
  fi
  local gpid=""
  if [ "$scen" != SQ ]; then
    start "$LAB_CLIENT_NS" "$dir" gen.out "$root/build/tests/lab/corvane_lab_stream" gen 127.0.0.1:5000 "$src" "$size" "$len"
    gpid=$started
  fi
  # The events, on the stream's own schedule whatever the commands cost.
  case $scen in
    S3)
      sleep_until "$t_start" 10; event eth0_dropped; "${lab[@]}" blackhole "$name" 0 on
      sleep_until "$t_start" 20; event eth0_back; "${lab[@]}" blackhole "$name" 0 off ;;
    S6 | S6nc)
      sleep_until "$t_start" 10; event eth0_slowed; impair_link "$run" 0 400 0 0.1 50000
      sleep_until "$t_start" 20; event eth0_back; impair_link "$run" 0 10 0 0.1 50000 ;;
    SR)
      sleep_until "$t_start" 10; event eth0_lossy; impair_link "$run" 0 10 0 20 50000
      sleep_until "$t_start" 20; event eth0_back; impair_link "$run" 0 10 0 0 50000 ;;
    SQ)
      sleep_until "$t_start" 10; event squeeze
      impair_link "$run" 1 40 15 0 2000; impair_link "$run" 2 60 25 0 2000
      sleep_until "$t_start" 30; event release
      impair_link "$run" 1 40 15 0 6000; impair_link "$run" 2 60 25 0 6000 ;;
    DO)
      drop_out "$t_start" 1 1 8 11
      drop_out "$t_start" 1 2 19 22 ;;
    DOw | DOc)
      i=1; [ "$scen" = DOc ] && i=2
      drop_out "$t_start" "$i" 1 8 9
      drop_out "$t_start" "$i" 2 15 18
      drop_out "$t_start" "$i" 3 24 29 ;;
    RL)
      # A burst every 14 s while the stream lasts (and a second is left), on each link in turn.
      local k=1 at=7 shape rate
      while [ $((at + 1)) -lt "$len" ]; do
        i=$(((k - 1) % 3))
        # DELAY JITTER and RATE of the link, as set up above.
        case $i in 0) shape="10 0" rate=50000 ;; 1) shape="40 15" rate=8000 ;; 2) shape="60 25" rate=6000 ;; esac
        sleep_until "$t_start" "$at"; event "${ifnames[$i]}_burst$k"
        impair_link "$run" "$i" $shape 3 "$rate"
        sleep_until "$t_start" "$at.3"; event "${ifnames[$i]}_calm$k"
        impair_link "$run" "$i" $shape 0 "$rate"
        k=$((k + 1)); at=$((at + 14))
      done ;;
  esac
  local c1=$c0 s1=$s0
  if [ -n "$gpid" ]; then
    wait "$gpid" 2>/dev/null || true
    c1=$(cpu_s "$cpid") || c1=$c0; s1=$(cpu_s "$spid") || s1=$s0
  else
    # The module's end: its record says how many it sent. The client ends the session on the
    # module's end of stream, so its CPU is read while it lasts.
    for _ in $(seq 1 $(((len + 30) * 5))); do
      c1=$(cpu_s "$cpid") || break
      s1=$(cpu_s "$spid") || s1=$s0
      grep -q '^sent ' "$dir/module.rec" 2>/dev/null && break
      sleep 0.2
    done
  fi
  echo "end $(stamp)" >>"$dir/events.txt"
  # What is still in flight reaches the counters (the slowest link's delay and queue).
  sleep 0.5
  "${lab[@]}" counters "$name" bytes >"$dir/counters_end.txt"
  "${lab[@]}" counters "$name" >"$dir/counters_end_pkts.txt"
  queue_counters >"$dir/queues_end.txt"
  echo "cpu $c0 $c1 $s0 $s1" >>"$dir/events.txt"
  # The host's load, for comparing runs on a shared machine.
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/events.txt"
  # What the jitter buffer still holds, then the end of the session.
  sleep $(((jb_ms + 1999) / 1000 + 1))
  kill "$sampler" 2>/dev/null || true
  kill -INT "$cpid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
  kill "$sinkpid" "$spid" 2>/dev/null || true
  cleanup
  python3 scripts/lab_scenarios.py run "$dir" "$scen" "$strat" "$run" "$src" "$size" "$len" "$jb_ms"
}

echo "results in $out"
for scen in $scenarios; do
  # S4hb is S4 with retransmission alone.
  strats=$strategies; [ "$scen" = S4hb ] && strats=high_bandwidth
  for strat in $strats; do
    for run in $(seq 1 "$runs"); do
      run_one "$scen" "$strat" "$run"
    done
  done
done
python3 scripts/lab_scenarios.py summary "$out" "$jb_ms"
