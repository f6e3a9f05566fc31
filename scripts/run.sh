#!/usr/bin/env bash
# The main job: installs what is missing, builds both programs, then carries a generated
# MPEG-TS stream from corvane-client to corvane-server through the network lab
# (tests/lab/lab.sh) over three impaired links, and prints what was sent, delivered and
# lost per path and in total. Stops by itself and removes the lab (also on failure or Ctrl-C).
#   RUN_SECONDS   length of the stream in seconds (default 25)
#   RUN_BITRATE   stream bit rate in bit/s (default 3000000)
# Needs root for the lab's network namespaces (re-runs itself through sudo when it can).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "run.sh: the network lab needs root (or sudo)" >&2; exit 1; }
  exec sudo -E RUN_SECONDS="${RUN_SECONDS:-}" RUN_BITRATE="${RUN_BITRATE:-}" bash "$0" "$@"
fi

seconds=${RUN_SECONDS:-25}
bitrate=${RUN_BITRATE:-3000000}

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
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  "${lab[@]}" down "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "=== network lab $name: three links"
"${lab[@]}" up "$name" 3 >"$work/lab.env"
while IFS='=' read -r key value; do
  case $key in LAB_*) declare "$key=$value" ;; esac
done <"$work/lab.env"
impair=(
  "delay=20 jitter=5 loss=1 rate=8000"
  "delay=45 jitter=10 loss=1 rate=6000"
  "delay=70 jitter=15 loss=1 rate=5000"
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
in_bytes=$(stat -c %s "$work/in.ts")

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
tx_mode = "full"
pacing_rate_bps = $((bitrate * 2))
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
(cd "$work" && NO_COLOR=1 timeout $((seconds + 60)) ip netns exec "$LAB_CLIENT_NS" \
  "$root/build/client/corvane-client" -c client.toml) >"$work/client.out" 2>&1 || status=$?
ended=$(date +%s.%N)
# Let the server's jitter buffer release the tail, then stop it.
sleep 2
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

out=$(ls "$work"/out-*.ts 2>/dev/null | head -n 1 || true)
out_bytes=$([ -n "$out" ] && stat -c %s "$out" || echo 0)
log=$(ls "$work"/logs/session-*.log 2>/dev/null | head -n 1 || true)

echo
echo "=== client (exit status $status, $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s)"
[ -n "$log" ] && sed -n '/SESSION END SUMMARY/,/╝/p' "$log"
echo
echo "=== server"
python3 - "$work/in.ts" "${out:-/dev/null}" - "${log:-/dev/null}" "$work/client.out" \
  "$work/server.out" <<'EOF'
import re, sys
src, dst, _, session_log, client_out, server_out = sys.argv[1:7]
# Per path: what the client's sender sent against the data packets the server counted from
# that sender at session end.
names = dict(re.findall(r"\[IFACE\+\] (\S+) sid=(\d+)", open(session_log, errors="replace").read())[::-1])
names = {sid: name for name, sid in names.items()}
sent = {m[0]: (int(m[1]), int(m[2])) for m in re.findall(
    r"TX loop stopped sender_id=(\d+) packets_sent=(\d+) .*?fec_packets_sent=(\d+)", open(client_out, errors="replace").read())}
got = {m[0]: int(m[1]) for m in re.findall(
    r"Session end from sender sender_id=(\d+) session_id=\S+ packets_received=(\d+)", open(server_out, errors="replace").read())}
for sid in sorted(set(sent) | set(got), key=int):
    data, fec = sent.get(sid, (0, 0))
    recv = got.get(sid)
    lost = "?" if recv is None else f"{data - recv} ({100.0 * (data - recv) / max(data, 1):.2f} %)"
    print(f"  path {names.get(sid, '?'):6} sender_id={sid}: sent {data} data + {fec} FEC,"
          f" server received {recv if recv is not None else '?'} data, lost {lost}")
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
print(f"  input:     {len(a)} bytes, {n_in} TS packets")
print(f"  output:    {len(b)} bytes, {len(seen)} TS packets delivered ({100.0 * len(seen) / max(n_in, 1):.2f} %)")
print(f"  lost:      {lost} TS packets ({100.0 * lost / max(n_in, 1):.3f} %), out of order {disorder}, bytes of cut packets {skipped}")
print(f"  identical: {'yes' if a == b else 'no'}")
EOF
grep -E ' ERROR ' "$work/server.out" "$work/client.out" | tail -n 5 || true
exit "$status"
