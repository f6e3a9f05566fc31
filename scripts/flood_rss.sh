#!/usr/bin/env bash
# Memory of corvane-server under hostile floods on loopback: starts the real server, sends
# each flood in turn from many loopback source addresses (127.x.y.z, all local) and prints the
# server's resident memory (VmRSS) and its peak (VmHWM) before and after each one.
#   1. handshake flood, authentication off: spoofed Handshakes with the largest session
#      time-out from 4,096 addresses (sessions without data end after the server's own
#      time-out; the table of sessions is bounded)
#   2. handshake flood, authentication on: the pending-challenge table (16,384 at most)
#   3. junk: datagrams of random bytes and lengths
#   4. replay: one genuine session's data packets sent again and again
#   5. oversize: datagrams longer than the receive buffer
# and the floods again, to show where memory settles, and how long the server's log grew.
# Usage: scripts/flood_rss.sh [build dir]   (default: build; needs corvane-server built)
#   FLOOD_COUNT   datagrams per flood (default 200000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
server_bin="$build/server/corvane-server"
[ -x "$server_bin" ] || { echo "flood_rss.sh: $server_bin not built" >&2; exit 1; }
count=${FLOOD_COUNT:-200000}

work=$(mktemp -d /tmp/corvane-flood.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# $1 auth (true/false); starts the server, sets server_pid and port, waits until it listens.
port=
start_server() {
  local auth=$1
  port=$(free_port)
  cat >"$work/server.toml" <<EOF
[server]
listen_address = "127.0.0.1"
listen_port = $port
session_timeout_s = 30
[server.output]
mode = "null"
[server.security]
transport = "udp"
hmac_auth_enabled = $auth
hmac_key = "000102030405060708090a0b0c0d0e0f"
devices_path = "$work/devices.toml"
[server.metrics]
enabled = false
[server.logging]
level = "warn"
EOF
  "$server_bin" -c "$work/server.toml" >"$work/server-$auth.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    if ss -Hlun "sport = :$port" | grep -q .; then return; fi
    sleep 0.1
  done
  echo "flood_rss.sh: the server did not start; its log:" >&2
  cat "$work/server-$auth.log" >&2
  exit 1
}

# Stops the server; $1 names its log, whose length shows that log lines stay bounded.
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
  echo "server log: $(wc -l <"$work/$1") lines"
}

mem() { awk '/^VmRSS|^VmHWM/ {printf "%s %6d kB  ", $1, $2}' "/proc/$server_pid/status"; }

# $1 label, $2 port, $3 flood kind: the flood between two memory readings.
flood() {
  local label=$1 port=$2 kind=$3 before after
  before=$(mem)
  python3 - "$port" "$kind" "$count" <<'EOF'
import os, random, socket, struct, sys, time

port, kind, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
server = ("127.0.0.1", port)
VERSION, DATA, CONTROL, HANDSHAKE = 2, 0x01, 0x05, 1

def header(ptype, sender_id, seq, flags=0):
    return struct.pack("<BBHBBIQ", VERSION, ptype, flags, sender_id, 0, seq, time.monotonic_ns() // 1000)

def handshake(sender_id, session_id, timeout_s):
    # kind, jitter_buffer_ms, session_id, session_timeout_s, MAC, min_jitter_buffer_ms
    return header(CONTROL, sender_id, 0) + struct.pack("<BIQH6sI", HANDSHAKE, 2000, session_id, timeout_s, b"\0" * 6, 50)

# 4,096 source addresses, 127.1.0.1 upwards.
sockets = []
for i in range(4096):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.1.%d.%d" % (i // 250, i % 250 + 1), 0))
    s.setblocking(False)
    sockets.append(s)

def send(sock, data):
    try:
        sock.sendto(data, server)
    except BlockingIOError:
        time.sleep(0.0005)

rng = random.Random(7)
start = time.monotonic()
if kind == "handshake":
    for n in range(count):
        send(sockets[n % 4096], handshake(1 + (n // 4096) % 250, rng.getrandbits(64), 65535))
elif kind == "junk":
    blobs = [bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 1500))) for _ in range(256)]
    for n in range(count):
        send(sockets[n % 4096], blobs[n % 256])
elif kind == "oversize":
    blobs = [bytes(rng.getrandbits(8) for _ in range(rng.randrange(2049, 9000))) for _ in range(64)]
    for n in range(count):
        send(sockets[n % 4096], blobs[n % 64])
elif kind == "replay":
    dev = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dev.bind(("127.0.0.1", 0))
    dev.settimeout(2.0)
    dev.sendto(handshake(7, 0x5E55, 15), server)
    dev.recvfrom(2048)  # the acknowledgement
    chunk = b"\x47" + bytes(187)
    sent = []
    for seq in range(2000):  # a genuine stream of 2,000 chunks
        pkt = header(DATA, 7, seq) + chunk * 7
        dev.sendto(pkt, server)
        sent.append(pkt)
        if seq % 50 == 0:
            time.sleep(0.001)
    for n in range(count):  # then each again, over and over, from its own address
        try:
            dev.sendto(sent[n % len(sent)], server)
        except BlockingIOError:
            time.sleep(0.0005)
elapsed = time.monotonic() - start
print("  %d datagrams in %.1f s (%.0f/s)" % (count, elapsed, count / elapsed), file=sys.stderr)
EOF
  sleep 1
  after=$(mem)
  printf '%-34s before: %s\n%-34s after:  %s\n' "$label" "$before" "" "$after"
}

echo "=== authentication off"
start_server false
sleep 0.5
echo "idle: $(mem)"
flood "handshake flood (timeout 65535 s)" "$port" handshake
flood "junk" "$port" junk
flood "replay" "$port" replay
flood "oversize (2049-9000 bytes)" "$port" oversize
# The same floods again: memory that is bounded stays where the first round left it.
flood "handshake flood, again" "$port" handshake
flood "junk, again" "$port" junk
flood "replay, again" "$port" replay
stop_server server-false.log
echo "=== authentication on"
start_server true
sleep 0.5
echo "idle: $(mem)"
flood "handshake flood (challenges)" "$port" handshake
flood "handshake flood, again" "$port" handshake
flood "junk" "$port" junk
stop_server server-true.log
