#!/usr/bin/env bash
# Memory of corvane-client while its metrics feed has clients that never read: the client
# streams a dummy source to the real server over one lab path with the feed on (one message
# every FEED_INTERVAL_MS); after a warm-up, FEED_CLIENTS WebSocket clients complete their
# handshake and then never read for FEED_SECONDS. The client's resident memory (VmRSS) is
# printed every 5 s, with the bytes the server wrote in each interval (the stream's rate).
#   FEED_CLIENTS      (default 100)
#   FEED_SECONDS      (default 60)
#   FEED_INTERVAL_MS  (default 100)
# Needs root and a build with the lab's resolver (scripts/run.sh or scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "metrics_feed_memory.sh: the network lab needs root" >&2; exit 1; }
clients=${FEED_CLIENTS:-100}
seconds=${FEED_SECONDS:-60}
interval=${FEED_INTERVAL_MS:-100}
build=${BUILD_DIR:-build}
for b in "$build/client/corvane-client" "$build/server/corvane-server" "$build/tests/lab/corvane_lab_udp"; do
  [ -x "$b" ] || { echo "metrics_feed_memory.sh: $b is not built (run scripts/run.sh first)" >&2; exit 1; }
done

lab=(env LAB_BIN="$root/$build/tests/lab" LAB_OWNER=$$ bash tests/lab/lab.sh)
name=cvfeed$$
work=$(mktemp -d /tmp/corvane-feedmem.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "${lab[@]}" down "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"${lab[@]}" up "$name" 1 >"$work/lab.env"
while IFS='=' read -r key value; do
  case $key in LAB_*) declare "$key=$value" ;; esac
done <"$work/lab.env"

cat >"$work/server.toml" <<EOF
[server]
listen_address = "$LAB_SERVER_ADDR"
listen_port = 6000
[server.output]
mode = "file"
address = "$work/out.ts"
[server.security]
transport = "udp"
[server.metrics]
enabled = false
EOF
cat >"$work/client.toml" <<EOF
[client]
server_ip = "$LAB_SERVER_ADDR"
server_port = 6000
target_bitrate_bps = 4000000
jitter_buffer_ms = 400
strategy = "hybrid"
[client.input]
mode = "dummy"
[client.interfaces.defaults]
pacing_rate_bps = 8000000
[client.metrics]
enabled = true
websocket_port = 8765
websocket_interval_ms = $interval
EOF

start() {  # NS ARGS...: the pid in $started
  local ns=$1; shift
  (cd "$work" && NO_COLOR=1 exec ip netns exec "$ns" "$@") >"$work/$(basename "$1").out" 2>&1 &
  started=$!
  pids+=("$started")
}
start "$LAB_SERVER_NS" "$root/$build/server/corvane-server" -c server.toml
for _ in $(seq 1 100); do
  ip netns exec "$LAB_SERVER_NS" ss -Hlun "sport = :6000" | grep -q 6000 && break
  sleep 0.1
done
start "$LAB_CLIENT_NS" "$root/$build/client/corvane-client" -c client.toml; cpid=$started

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$cpid/status"; }
# Feed connections the client still holds (it drops a client whose socket took nothing for 20 s).
conns() { ip netns exec "$LAB_CLIENT_NS" ss -Htn state established '( sport = :8765 )' | wc -l; }
out_bytes() { cat "$work"/out-*.ts 2>/dev/null | wc -c; }

sleep 10  # warm-up: paths up, stream flowing
echo "clients=$clients seconds=$seconds feed interval=${interval} ms, stream 4 Mbit/s"
printf '%-8s %-10s %12s %14s %12s\n' "t (s)" phase "RSS (KiB)" "stream Mbit/s" "feed conns"
prev=$(out_bytes)
printf '%-8s %-10s %12s %14s %12s\n' 0 before "$(rss_kb)" - "$(conns)"

# The clients that never read: each completes the WebSocket handshake, then only sleeps.
cat >"$work/stalled.py" <<'EOF'
import base64, os, socket, sys, time
n, secs = int(sys.argv[1]), float(sys.argv[2])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", 8765))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)  # exactly the response head, nothing of the feed
    assert head.startswith(b"HTTP/1.1 101"), head
    socks.append(s)
print("connected", len(socks), flush=True)
time.sleep(secs)
EOF
ip netns exec "$LAB_CLIENT_NS" python3 "$work/stalled.py" "$clients" "$seconds" >"$work/stalled.out" 2>&1 &
spid=$!; pids+=("$spid")
peak=0
for t in $(seq 5 5 "$seconds"); do
  sleep 5
  now=$(out_bytes); r=$(rss_kb); [ "$r" -gt "$peak" ] && peak=$r
  awk -v t="$t" -v r="$r" -v a="$prev" -v b="$now" -v c="$(conns)" \
    'BEGIN { printf "%-8s %-10s %12s %14.2f %12s\n", t, "stalled", r, 8 * (b - a) / 5 / 1e6, c }'
  prev=$now
done
wait "$spid" 2>/dev/null || true
sleep 5
now=$(out_bytes)
awk -v r="$(rss_kb)" -v a="$prev" -v b="$now" -v c="$(conns)" \
  'BEGIN { printf "%-8s %-10s %12s %14.2f %12s\n", "after", "closed", r, 8 * (b - a) / 5 / 1e6, c }'
echo "peak RSS while stalled: $peak KiB; $(cat "$work/stalled.out" | head -1)"
kill -INT "$cpid"; wait "$cpid" 2>/dev/null || true
