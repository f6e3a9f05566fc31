#!/usr/bin/env bash
# The server stopped and started again mid-stream, with the real programs in the network lab:
# how long the output stays dry and which part of the stream is lost.
#
# A generator plays a 2 Mbit/s stream of numbered 940-byte TS datagrams into the client
# (input "udp_listen") over one link; the server (output "udp") hands it to a sink that
# records every datagram. STOP_AT seconds into the stream the server is stopped (SIGKILL or
# SIGTERM), stays down for DOWN seconds and is started again with the same configuration.
# Per run it prints when output flowed again after the stop (the end of the longest pause in
# what reached the sink), when the server was ready again, and the datagrams missing:
# in all, and outside the window from the stop (less what the server held in its jitter
# buffer) to 7 s after the stop or 2 s after the server was ready, whichever is later.
#
#   STOPS      default "KILL TERM"
#   DOWNS      seconds down, default "1 3 5 20"
#   AUTHS      handshake authentication, default "off on"
#   STOP_AT    default 12
#   AFTER_S    stream after the restart, default 10
#   OUT        directory kept for the results (default: a new one below /tmp)
#
# Needs root and a build with the lab's resolver (scripts/run.sh or scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "server_restart.sh: the network lab needs root" >&2; exit 1; }
stops=${STOPS:-KILL TERM}
downs=${DOWNS:-1 3 5 20}
auths=${AUTHS:-off on}
stop_at=${STOP_AT:-12}
after_s=${AFTER_S:-10}
bitrate=2000000
size=940
jb_ms=400
for b in build/client/corvane-client build/server/corvane-server build/tests/lab/corvane_lab_stream; do
  [ -x "$b" ] || { echo "server_restart.sh: $b is not built" >&2; exit 1; }
done

source scripts/lib/lab_run.sh
out=${OUT:-$(mktemp -d /tmp/corvane-restart.XXXXXX)}
mkdir -p "$out"

mono_ns() { "$root/build/tests/lab/corvane_lab_stream" now | awk '{ print $2 }'; }
wait_bound() {  # NS: until the server's port 6000 is bound (at most 10 s)
  for _ in $(seq 1 200); do
    ip netns exec "$1" ss -Hlun "sport = :6000" | grep -q 6000 && return 0
    sleep 0.05
  done
  return 1
}

run_one() {  # STOP DOWN AUTH
  local sig=$1 down=$2 auth=$3
  local dir=$out/$sig-${down}s-auth_$auth; mkdir -p "$dir"
  lab_up cvrs$$ 1 "$dir/lab.env"
  "${lab[@]}" impair "$name" 0 up delay=20
  "${lab[@]}" impair "$name" 0 down delay=20

  local key=000102030405060708090a0b0c0d0e0f security=""
  [ "$auth" = on ] && security="hmac_auth_enabled = true
hmac_key = \"$key\""
  write_server_toml "$dir/server.toml" "$security"
  cat >"$dir/client.toml" <<EOF
[client]
server_ip = "$LAB_SERVER_ADDR"
server_port = 6000
target_bitrate_bps = $bitrate
jitter_buffer_ms = $jb_ms
[client.input]
mode = "udp_listen"
listen_port = 5000
[client.interfaces.defaults]
pacing_rate_bps = $((bitrate * 2))
[client.security]
$security
EOF
  local stream_s=$((stop_at + down + after_s))
  start "$LAB_SERVER_NS" "$dir" sink.out "$root/build/tests/lab/corvane_lab_stream" sink 127.0.0.1:7000 $((stream_s + 10)) "$dir/sink.txt"
  local sinkpid=$started
  start "$LAB_SERVER_NS" "$dir" server.log "$root/build/server/corvane-server" -c server.toml
  local spid=$started
  wait_bound "$LAB_SERVER_NS"
  start "$LAB_CLIENT_NS" "$dir" client.log "$root/build/client/corvane-client" -c client.toml
  local cpid=$started
  for _ in $(seq 1 100); do
    grep -q 'Handshake confirmed' "$dir/client.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  start "$LAB_CLIENT_NS" "$dir" gen.out "$root/build/tests/lab/corvane_lab_stream" gen 127.0.0.1:5000 "$bitrate" "$size" "$stream_s"
  local gpid=$started
  sleep "$stop_at"
  echo "stop $(mono_ns)" >"$dir/events.txt"
  kill -"$sig" "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  sleep "$down"
  echo "start $(mono_ns)" >>"$dir/events.txt"
  start "$LAB_SERVER_NS" "$dir" server.log "$root/build/server/corvane-server" -c server.toml
  spid=$started
  wait_bound "$LAB_SERVER_NS" || true
  echo "ready $(mono_ns)" >>"$dir/events.txt"
  wait "$gpid" 2>/dev/null || true
  sleep 2
  kill -INT "$cpid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
  kill "$sinkpid" "$spid" 2>/dev/null || true
  cleanup
  python3 - "$dir" "$sig" "$down" "$auth" "$jb_ms" <<'PY'
import sys
d, sig, down, auth, jb_ms = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
ev = dict(l.split() for l in open(f"{d}/events.txt"))
stop, ready = int(ev["stop"]), int(ev["ready"])
sent = int(open(f"{d}/gen.out").read().split()[-1])
got = {}
for l in open(f"{d}/sink.txt"):
    seq, s_ns, r_ns, ok = map(int, l.split())
    if ok: got[seq] = (s_ns, r_ns)
if len(got) < 2:
    print(f"| SIG{sig} | {down} s | {auth} | never | everything |"); sys.exit()
# The generator paces evenly: a datagram's send time follows from its number.
(a, (ta, _)), (b, (tb, _)) = min(got.items()), max(got.items())
per = (tb - ta) / (b - a)
t_of = lambda q: ta + (q - a) * per
# Output flows again at the end of the longest pause in the sink's arrivals after the stop
# (what the server released while it went down still arrives just after the stop).
recv = sorted(r for _, r in got.values() if r > stop - 1_000_000_000)
gaps = [(b - a, b) for a, b in zip(recv, recv[1:])]
flows = f"{(max(gaps)[1] - stop) / 1e9:.1f} s" if gaps and max(recv) > stop else "never"
win_lo, win_hi = stop - (jb_ms + 100) * 1_000_000, max(stop + 7_000_000_000, ready + 2_000_000_000)
missing = [q for q in range(sent) if q not in got]
outside = [q for q in missing if not win_lo <= t_of(q) <= win_hi]
dur = len(missing) * per / 1e9
print(f"| SIG{sig} | {down} s | {auth} | {flows} | {(ready - stop) / 1e9:.1f} s | "
      f"{len(missing)} ({dur:.1f} s of stream) | {len(outside)} |", flush=True)
PY
}

echo "results in $out"
echo "| stop | down | auth | output flows again | server ready | missing | missing outside the window |"
echo "|---|---|---|---|---|---|---|"
for sig in $stops; do
  for down in $downs; do
    for auth in $auths; do
      run_one "$sig" "$down" "$auth"
    done
  done
done
