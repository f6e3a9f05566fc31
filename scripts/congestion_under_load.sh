#!/usr/bin/env bash
# The server's congestion detector with the real programs in the network lab, in one of two
# modes:
#   bare  (default) a bare-cable primary while every core is busy: how often a link that
#         loses and delays nothing is judged congested.
#   step  a primary whose route steps from STEP_FROM_MS to STEP_TO_MS one way and stays
#         there, STEP_AT_S seconds into the stream, with nothing lost: how long until the
#         detector has learnt the new route and reads it at level 0 again, and whether it
#         stays there.
#
# eth0 has no impairment (a bare veth pair, a fraction of a millisecond one way), wlan0 is
# down, wwan0 is cellular at 60 +- 25 ms, 2 % loss, 6 Mbit/s, cost routing is on, so the
# stream stays on eth0. A generator plays a 4 Mbit/s stream of 1316-byte datagrams into the
# client (input "udp_listen") for STREAM_S seconds, paths paced at twice the stream (so the
# client's own start-up queue, a real rise, stays out of the figure), with `stress-ng --cpu $(nproc)
# --cpu-load 60` beside both programs from before the client starts until the stream ends.
# The server writes its congestion CSV log; per run the script counts eth0's evaluations
# after the ten of its calibration and how many of them were at level 2 and at level 3, and
# prints eth0's baseline and its largest latency ratio; at the end one line per run and the
# totals.
#
# In step mode eth0 carries STEP_FROM_MS each way from the start (no jitter, no loss) and
# STEP_TO_MS from STEP_AT_S seconds after the generator starts; the hog is off unless HOG
# says otherwise. The step is found in the CSV itself (eth0's first evaluation whose mean
# delay is past the middle of the two and stays there for 2 s). Per run the script prints
# eth0's evaluations at level 2 or more before the step; when after the step the detector's
# baseline (the mean over the ratio it reports) first stood past the middle of the two
# delays (the route re-learnt); and the evaluations at level 2 or more from 10 s after the
# step on: a route that is not re-learnt scores there to the end, while one re-learnt scores
# only the short rises the stream itself makes, as often as before the step. The stream's
# last second, where the client drains its queues, is left out.
#
#   BUILD      build directory of the client and server (default build; the lab's tools
#              always come from build/), e.g. another tree's build to compare
#   RUNS       default 3
#   STREAM_S   default 40
#   BITRATE    default 4000000
#   MODE       "bare" (default) or "step"
#   HOG        "on" (default in bare mode) or "off" (default in step mode)
#   STEP_AT_S, STEP_FROM_MS, STEP_TO_MS   default 15, 20, 55 (step mode)
#   OUT        directory kept for the results (default: a new one below /tmp); per run both
#              programs' logs and the congestion CSV log
#
# Needs root, stress-ng (when HOG is on) and a build with the lab's resolver (see
# scripts/lab_scenarios.sh). Figures of other helpers' lab runs move with this hog: run it
# under `flock` of whatever lock the machine's lab users share.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "congestion_under_load.sh: the network lab needs root" >&2; exit 1; }
bin=$(cd "${BUILD:-build}" && pwd)
runs=${RUNS:-3}
stream_s=${STREAM_S:-40}
bitrate=${BITRATE:-4000000}
mode=${MODE:-bare}
case $mode in
  bare) hog=${HOG:-on} ;;
  step) hog=${HOG:-off} ;;
  *) echo "congestion_under_load.sh: MODE is bare or step" >&2; exit 1 ;;
esac
step_at=${STEP_AT_S:-15}
step_from=${STEP_FROM_MS:-20}
step_to=${STEP_TO_MS:-55}
[ "$mode" != step ] || [ "$stream_s" -gt $((step_at + 20)) ] || {
  echo "congestion_under_load.sh: STREAM_S must leave 20 s after the step" >&2; exit 1; }
size=1316
for b in "$bin/client/corvane-client" "$bin/server/corvane-server" build/tests/lab/corvane_lab_udp \
  build/tests/lab/corvane_lab_stream; do
  [ -x "$b" ] || { echo "congestion_under_load.sh: $b is not built (see scripts/lab_scenarios.sh)" >&2; exit 1; }
done
[ "$hog" != on ] || command -v stress-ng >/dev/null || { echo "congestion_under_load.sh: stress-ng not found" >&2; exit 1; }

source scripts/lib/lab_run.sh
out=${OUT:-$(mktemp -d /tmp/corvane-congestion.XXXXXX)}
mkdir -p "$out"

run_one() {  # RUN
  local dir=$out/run-$1; mkdir -p "$dir/csv"
  lab_up cvcl$$ 3 "$dir/lab.env"
  "${lab[@]}" carrier "$name" 1 down
  if [ "$mode" = step ]; then
    for way in up down; do "${lab[@]}" impair "$name" 0 "$way" delay="$step_from"; done
  fi
  "${lab[@]}" impair "$name" 2 up delay=60 jitter=25 loss=2 rate=6000 seed=$((1000 * $1 + 21))
  "${lab[@]}" impair "$name" 2 down delay=60 jitter=25 loss=2 rate=6000 seed=$((1000 * $1 + 22))

  write_server_toml "$dir/server.toml"
  # The last table of the file is [server.metrics], where the CSV keys live.
  printf 'csv_log_dir = "%s"\ncongestion_csv_enabled = true\n' "$dir/csv" >>"$dir/server.toml"
  cat >"$dir/client.toml" <<EOF
[client]
server_ip = "$LAB_SERVER_ADDR"
server_port = 6000
target_bitrate_bps = $bitrate
jitter_buffer_ms = 300
strategy = "hybrid"
[client.input]
mode = "udp_listen"
listen_port = 5000
[client.interfaces.defaults]
tx_mode = "adaptive"
pacing_rate_bps = $((2 * bitrate))
[client.interfaces.by_name.eth0]
iface_type = "ethernet"
cost_per_gb = 0.0
[client.interfaces.by_name.wwan0]
iface_type = "cellular4g"
cost_per_gb = 7.0
[client.cost_sensitive]
enabled = true
EOF
  start "$LAB_SERVER_NS" "$dir" sink.out "$root/build/tests/lab/corvane_lab_stream" sink 127.0.0.1:7000 $((stream_s + 30)) /dev/null
  start "$LAB_SERVER_NS" "$dir" server.log "$bin/server/corvane-server" -c server.toml
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_SERVER_NS" ss -Hlun "sport = :6000" | grep -q 6000 && break
    sleep 0.1
  done
  local hogpid=""
  if [ "$hog" = on ]; then
    stress-ng --cpu "$(nproc)" --cpu-load 60 --timeout $((stream_s + 20))s >"$dir/stress.out" 2>&1 &
    hogpid=$!
    pids+=("$hogpid")
  fi
  start "$LAB_CLIENT_NS" "$dir" client.log "$bin/client/corvane-client" -c client.toml
  local cpid=$started
  for _ in $(seq 1 100); do
    [ "$(grep -c 'Handshake confirmed' "$dir/client.log" 2>/dev/null || true)" -ge 2 ] && break
    sleep 0.1
  done
  sleep 1
  start "$LAB_CLIENT_NS" "$dir" gen.out "$root/build/tests/lab/corvane_lab_stream" gen 127.0.0.1:5000 "$bitrate" "$size" "$stream_s"
  local genpid=$started
  if [ "$mode" = step ]; then
    (sleep "$step_at"; for way in up down; do "${lab[@]}" impair "$name" 0 "$way" delay="$step_to"; done) &
    pids+=("$!")
  fi
  wait "$genpid" 2>/dev/null || true
  [ -z "$hogpid" ] || kill "$hogpid" 2>/dev/null || true
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >"$dir/load.txt"
  kill -INT "$cpid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
  cleanup
  python3 - "$dir" "$1" "$mode" "$step_from" "$step_to" <<'PY'
import glob, re, sys
d, run, mode = sys.argv[1], sys.argv[2], sys.argv[3]
step_from, step_to = float(sys.argv[4]), float(sys.argv[5])
CALIBRATION = 10  # the detector's calibrating evaluations, left out
# eth0 is link 0 of the lab: its client address is 10.77.10.2.
log = open(f"{d}/server.log", errors="replace").read()
ids = set(re.findall(r"provisional_id=(\d+) addr=10\.77\.10\.2:", log)) | set(re.findall(r"New sender (\d+) from 10\.77\.10\.2:", log))
rows = []
for path in glob.glob(f"{d}/csv/congestion-log-*.csv"):
    for line in open(path):
        f = line.strip().split(",")
        if f and f[0] in ids:
            rows.append(f)
rows.sort(key=lambda f: int(f[1]))
rows = rows[CALIBRATION:]
load = open(f"{d}/load.txt").read().split()[1:]
if mode == "step":
    # The step: eth0's first evaluation past the middle of the two delays that stays there
    # for the next 2 s (the stream's own short rises last a few evaluations).
    middle = (step_from + step_to) / 2 * 1000
    past = [int(f[5]) > middle for f in rows]
    at = next((i for i in range(len(rows)) if all(past[i:i + 10]) and i + 10 <= len(rows)), None)
    if at is None:
        print(f"| {run} | no step seen | | | | {' '.join(load)} |", flush=True)
        sys.exit(0)
    t = lambda i: int(rows[i][1]) / 1e6
    # The stream's last second is left out: the client drains its queues at the end.
    end = max((i for i in range(len(rows)) if t(i) <= t(len(rows) - 1) - 1.0), default=0) + 1
    before = [int(f[2]) for f in rows[:at]]
    # The baseline the detector held: the mean over the ratio it reported.
    base = lambda f: int(f[5]) / float(f[7]) if float(f[7]) > 0 else 0.0
    relearnt = next((t(i) - t(at) for i in range(at, end) if base(rows[i]) > middle), None)
    late = [int(rows[i][2]) for i in range(at, end) if t(i) - t(at) >= 10.0]
    l2_before, l2_late = sum(1 for lv in before if lv >= 2), sum(1 for lv in late if lv >= 2)
    show = "never" if relearnt is None else f"{relearnt:.1f}"
    print(f"| {run} | {l2_before} of {len(before)} | {show} | {l2_late} of {len(late)} | {' '.join(load)} |",
          flush=True)
    with open(f"{d}/counts.txt", "w") as o:
        o.write(f"{-1 if relearnt is None else relearnt} {l2_late} {len(late)} {l2_before} {len(before)}\n")
    sys.exit(0)
n = len(rows)
lv = [int(f[2]) for f in rows]
ratio = max((float(f[7]) for f in rows), default=0.0)
lat = sorted(int(f[5]) for f in rows)
l2, l3 = lv.count(2), lv.count(3)
pct = lambda k: 100.0 * k / n if n else 0.0
print(f"| {run} | {n} | {l2} ({pct(l2):.1f} %) | {l3} ({pct(l3):.1f} %) | {pct(l2 + l3):.1f} % | "
      f"{lat[len(lat) // 2] / 1000 if lat else 0:.2f} | {lat[-1] / 1000 if lat else 0:.2f} | {ratio:.2f} | "
      f"{' '.join(load)} |", flush=True)
with open(f"{d}/counts.txt", "w") as o:
    o.write(f"{n} {l2} {l3}\n")
PY
}

echo "results in $out (client and server from $bin, mode $mode, hog $hog)"
if [ "$mode" = step ]; then
  echo "eth0 ${step_from} -> ${step_to} ms one way at ${step_at} s into the stream"
  echo "| run | level 2+ before the step | baseline re-learnt, s after the step | level 2+ from 10 s after the step | load at the end |"
  echo "|---|---|---|---|---|"
else
  echo "| run | eth0 evaluations | level 2 | level 3 | level 2 or 3 | mean delay p50 ms | max ms | largest ratio | load at the end |"
  echo "|---|---|---|---|---|---|---|---|---|"
fi
for run in $(seq 1 "$runs"); do run_one "$run"; done
if [ "$mode" = step ]; then
  cat "$out"/run-*/counts.txt | awk '{ if ($1 < 0) never++; else if ($1 > w) w = $1; a += $2; n += $3; b += $4; m += $5 }
    END { printf "all runs: baseline re-learnt at most %.1f s after the step (%d runs never); level 2+ in %d of %d evaluations from 10 s after the step, %d of %d before it\n", w, never, a, n, b, m }'
else
  cat "$out"/run-*/counts.txt | awk '{ n += $1; a += $2; b += $3 }
    END { if (n) printf "all runs: %d evaluations, level 2 %d (%.1f %%), level 3 %d (%.1f %%)\n", n, a, 100 * a / n, b, 100 * b / n }'
fi
