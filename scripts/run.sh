#!/usr/bin/env bash
# The main job: installs what is missing, builds both programs, then carries a generated
# MPEG-TS stream from corvane-client to corvane-server through the network lab
# (tests/lab/lab.sh) over three impaired links, and prints what was sent, delivered and
# lost per path and in total. Stops by itself and removes the lab (also on failure or Ctrl-C).
#   RUN_MODE          "full" (default): every packet goes out on all three links (full
#                     duplication), so each link carries the whole stream and a packet is lost
#                     only when all three copies are; "adaptive": each packet goes out on one
#                     link chosen by the dispatch, with FEC on top: the bonding's normal mode
#   RUN_SECONDS       length of the stream in seconds (default 25)
#   RUN_BITRATE       stream bit rate in bit/s (default 3000000)
#   RUN_MAX_LOSS_PCT  TS packet loss the run accepts (default 0 in full mode: the output must
#                     equal the input; 0.5 in adaptive mode)
# Exits 0 only when the client ended without error and the stream arrived as the mode
# requires. Needs root for the lab's network namespaces (re-runs itself through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "run.sh: the network lab needs root (or sudo)" >&2; exit 1; }
  exec sudo -E RUN_MODE="${RUN_MODE:-}" RUN_SECONDS="${RUN_SECONDS:-}" RUN_BITRATE="${RUN_BITRATE:-}" \
    RUN_MAX_LOSS_PCT="${RUN_MAX_LOSS_PCT:-}" bash "$0" "$@"
fi

mode=${RUN_MODE:-full}
seconds=${RUN_SECONDS:-25}
bitrate=${RUN_BITRATE:-3000000}
case $mode in
  full) max_loss=${RUN_MAX_LOSS_PCT:-0} ;;
  adaptive) max_loss=${RUN_MAX_LOSS_PCT:-0.5} ;;
  *) echo "run.sh: RUN_MODE must be \"full\" or \"adaptive\", not \"$mode\"" >&2; exit 2 ;;
esac
# Each link's rate in kbit/s, both directions.
link_kbit=(8000 6000 5000)
if [ "$mode" = full ]; then
  echo "=== mode full: every packet on all three links (full duplication: 3 copies of the stream"
  echo "    on the links; RUN_MODE=adaptive sends each packet once)"
  # Full duplication puts the whole stream and its FEC on the slowest link too.
  if [ "$bitrate" -gt $((link_kbit[2] * 1000 * 8 / 10)) ]; then
    echo "run.sh: warning: $((bitrate / 1000)) kbit/s leaves no room for FEC on the slowest link" \
      "(${link_kbit[2]} kbit/s): full duplication will lose packets there; RUN_MODE=adaptive spreads it" >&2
  fi
else
  echo "=== mode adaptive: each packet on one link, chosen by the dispatch, with FEC on top"
fi

# The lab's resolver, as the test builds use: interface discovery must never probe a public
# address from here.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCH=OFF \
  -DCORVANE_DNS_PROBE_ADDR=10.77.253.53 >/dev/null
targets=(corvane-client corvane-server corvane_lab_udp)
ninja -C build -t targets all 2>/dev/null | grep -q '^corvane_lab_delay:' && targets+=(corvane_lab_delay)
cmake --build build -j "$(nproc)" --target "${targets[@]}"

lab=(env LAB_BIN="$root/build/tests/lab" LAB_OWNER=$$ bash tests/lab/lab.sh)
name=cvrun$$
work=$(mktemp -d /tmp/corvane-run.XXXXXX)
server_pid=""
client_pid=""
stop() {  # PID: SIGTERM, then SIGKILL when it has not ended within a second
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
interrupted=0
cleanup() {
  if [ "$interrupted" -eq 1 ]; then
    # Nothing of an interrupted run is reported: end the programs at once.
    kill -KILL $client_pid $server_pid 2>/dev/null || true
  else
    if [ -n "$client_pid" ]; then stop "$client_pid"; fi
    if [ -n "$server_pid" ]; then stop "$server_pid"; fi
  fi
  "${lab[@]}" down "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'interrupted=1; echo; echo "=== interrupted: stopping the programs and removing the lab"; exit 130' INT TERM HUP

echo "=== network lab $name: three links"
"${lab[@]}" up "$name" 3 >"$work/lab.env"
while IFS='=' read -r key value; do
  case $key in LAB_*) declare "$key=$value" ;; esac
done <"$work/lab.env"
impair=(
  "delay=20 jitter=5 loss=1 rate=${link_kbit[0]}"
  "delay=45 jitter=10 loss=1 rate=${link_kbit[1]}"
  "delay=70 jitter=15 loss=1 rate=${link_kbit[2]}"
)
ifaces=($LAB_IFACES)
for i in 0 1 2; do
  for dir in up down; do
    # shellcheck disable=SC2086
    "${lab[@]}" impair "$name" "$i" "$dir" ${impair[$i]}
  done
  echo "  link $i (${ifaces[$i]}): ${impair[$i]//=/ } each direction"
done

echo "=== generated MPEG-TS input: ${seconds} s at $((bitrate / 1000)) kbit/s"
python3 - "$work/in.ts" "$((bitrate * seconds / 8 / 188))" <<'EOF'
import sys
# 188-byte packets: sync byte, PID 0x100, payload-only with a continuity counter, then the
# packet's number so every byte of the stream is checkable.
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    for n in range(count):
        head = bytes([0x47, 0x01, 0x00, 0x10 | (n & 0x0F)]) + n.to_bytes(4, "big")
        f.write(head + bytes((n + k) & 0xFF for k in range(180)))
EOF

cat >"$work/server.toml" <<EOF
[server]
listen_address = "$LAB_SERVER_ADDR"
listen_port = 6000
feedback_interval_ms = 100
[server.output]
mode = "file"
address = "$work/out.ts"
[server.security]
transport = "udp"
[server.metrics]
enabled = false
csv_log_dir = "$work/csv"
EOF
# Full duplication sends the whole stream and its FEC on every path, so each path starts
# at twice the stream's rate; in adaptive mode each path starts at the stream's rate, so any
# one of them can take the whole stream over when the others fail.
if [ "$mode" = full ]; then pacing=$((bitrate * 2)); else pacing=$bitrate; fi
cat >"$work/client.toml" <<EOF
[client]
server_ip = "$LAB_SERVER_ADDR"
server_port = 6000
target_bitrate_bps = $bitrate
jitter_buffer_ms = 400
strategy = "hybrid"
[client.input]
mode = "file"
file_path = "$work/in.ts"
[client.interfaces.defaults]
tx_mode = "$mode"
pacing_rate_bps = $pacing
EOF

echo "=== corvane-server in $LAB_SERVER_NS, corvane-client in $LAB_CLIENT_NS"
(cd "$work" && NO_COLOR=1 exec ip netns exec "$LAB_SERVER_NS" "$root/build/server/corvane-server" -c server.toml) \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  ip netns exec "$LAB_SERVER_NS" ss -Hlun "sport = :6000" | grep -q 6000 && break
  sleep 0.1
done
started=$(date +%s.%N)
status=0
# The client runs in the background and the script polls it, so that Ctrl-C reaches the trap
# at once (a foreground child would hold it back until the client ended).
(cd "$work" && NO_COLOR=1 exec ip netns exec "$LAB_CLIENT_NS" "$root/build/client/corvane-client" \
  -c client.toml) >"$work/client.out" 2>&1 &
client_pid=$!
deadline=$((SECONDS + seconds + 60))
while kill -0 "$client_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
if kill -0 "$client_pid" 2>/dev/null; then
  echo "run.sh: the client did not end within $((seconds + 60)) s; stopping it" >&2
  stop "$client_pid"
  status=124
else
  wait "$client_pid" || status=$?
fi
client_pid=""
ended=$(date +%s.%N)
# Let the server's jitter buffer release the tail, then stop it.
sleep 2
stop "$server_pid"
server_pid=""

out=$(ls "$work"/out-*.ts 2>/dev/null | head -n 1 || true)
log=$(ls "$work"/logs/session-*.log 2>/dev/null | head -n 1 || true)

echo
echo "=== client (exit status $status, $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s)"
if [ -n "$log" ]; then
  # The whole box, from its top border (the line before its title) to its bottom border.
  awk '/╔/ { top = $0; next } /SESSION END SUMMARY/ { show = 1; print top } show { print } /╝/ { show = 0 }' "$log"
  echo "  Avg loss: the mean over the paths of the loss each last reported (its latest Feedback),"
  echo "  not the session's loss; the server's counts below cover the whole session."
fi
echo
echo "=== server"
verdict=0
python3 - "$work/in.ts" "${out:-/dev/null}" "$max_loss" "${log:-/dev/null}" "$work/client.out" \
  "$work/server.out" <<'EOF' || verdict=$?
import re, sys
src, dst, max_loss, session_log, client_out, server_out = sys.argv[1:7]
max_loss = float(max_loss)
# Per path: what the client's sender sent against what the server counted from that sender
# at session end, like with like. The server counts a resent packet with the data of the
# path it arrived on, and a path resends packets first sent on others (in adaptive mode
# mostly), so the data sent there is its own first sends and its resends together.
names = dict(re.findall(r"\[IFACE\+\] (\S+) sid=(\d+)", open(session_log, errors="replace").read())[::-1])
names = {sid: name for name, sid in names.items()}
sent = {m[0]: (int(m[1]), int(m[2]), int(m[3])) for m in re.findall(
    r"TX loop stopped(?: \([^)]*\))? sender_id=(\d+) packets_sent=(\d+) .*?retransmits=(\d+) fec_packets_sent=(\d+)",
    open(client_out, errors="replace").read())}
got = {m[0]: (int(m[1]), int(m[2])) for m in re.findall(
    r"Session end from sender sender_id=(\d+) session_id=\S+ packets_received=(\d+) fec_received=(\d+)",
    open(server_out, errors="replace").read())}
def lost(sent_n, recv_n):
    return "?" if recv_n is None else f"{sent_n - recv_n} ({100.0 * (sent_n - recv_n) / max(sent_n, 1):.2f} %)"
for sid in sorted(set(sent) | set(got), key=int):
    data, resent, fec = sent.get(sid, (0, 0, 0))
    recv, fec_recv = got.get(sid, (None, None))
    print(f"  path {names.get(sid, '?'):6} sender_id={sid}: sent {data + resent} data ({resent} of them resent)"
          f" + {fec} FEC, server received {recv if recv is not None else '?'} data, lost {lost(data + resent, recv)};"
          f" FEC lost {lost(fec, fec_recv)}")
a = open(src, "rb").read()
b = open(dst, "rb").read()
# The stream: which 188-byte packets of the input came out, and in order.
n_in = len(a) // 188
# A lost chunk cuts TS packets at its edges: resynchronise on the next packet that matches.
seen, prev, disorder, skipped, i = set(), -1, 0, 0, 0
while i + 188 <= len(b):
    p = b[i:i + 188]
    n = int.from_bytes(p[4:8], "big")
    if p[0] != 0x47 or n >= n_in or a[n * 188:(n + 1) * 188] != p:
        skipped += 1
        i += 1
        continue
    if n <= prev:
        disorder += 1
    prev = n
    seen.add(n)
    i += 188
lost = n_in - len(seen)
loss_pct = 100.0 * lost / max(n_in, 1)
print(f"  input:     {len(a)} bytes, {n_in} TS packets")
print(f"  output:    {len(b)} bytes, {len(seen)} TS packets delivered ({100.0 * len(seen) / max(n_in, 1):.2f} %)")
print(f"  lost:      {lost} TS packets ({loss_pct:.3f} %), out of order {disorder}, bytes of cut packets {skipped}")
print(f"  identical: {'yes' if a == b else 'no'}")
if a != b and (max_loss == 0 or loss_pct > max_loss or disorder):
    print(f"  more lost or damaged than this mode accepts ({max_loss} % of TS packets)")
    sys.exit(1)
EOF
grep -E ' ERROR ' "$work/server.out" "$work/client.out" | tail -n 5 || true
if [ "$status" -ne 0 ]; then
  echo "=== FAILED: the client exited with status $status"
  exit "$status"
fi
if [ "$verdict" -ne 0 ]; then
  echo "=== FAILED: the stream did not arrive as $mode mode requires"
  exit 1
fi
echo "=== passed ($mode mode)"
