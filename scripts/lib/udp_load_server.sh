# Shared by scripts/udp_load_bench.sh and scripts/udp_load_count.sh (sourced, not run): the
# server configuration of a load point and small helpers.

# Sets `server` and `gen` from the build directory (exits when they are not built), makes the
# scratch directory `dir` (mktemp template TEMPLATE) and removes it, and kills the server
# whose pid is in `server_pid`, when the calling script exits.
load_setup() {  # build template
  server="$1/server/corvane-server"
  gen="$1/bench/udp_load_gen"
  [[ -x $server && -x $gen ]] || { echo "build corvane-server and udp_load_gen first (CORVANE_BUILD_BENCH=ON)" >&2; exit 1; }
  dir=$(mktemp -d "$2")
  server_pid=""
  trap load_cleanup EXIT
}
load_cleanup() {
  if [[ -n $server_pid ]]; then kill -9 "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}

# A free UDP port on loopback.
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Writes DIR/server.toml for protection MODE (plain, mac or aead) on loopback PORT: UDP only,
# metrics off, output "null".
write_server_config() {  # dir mode port
  local dir=$1 mode=$2 port=$3 mac=false aead=false
  [[ $mode != plain ]] && mac=true
  [[ $mode == aead ]] && aead=true
  cat >"$dir/server.toml" <<CONF
[server]
listen_address = "127.0.0.1"
listen_port = $port
[server.security]
transport = "udp"
hmac_auth_enabled = $mac
hmac_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
encryption_enabled = $aead
cipher = "aes256gcm"
devices_path = "$dir/devices.toml"
[server.metrics]
enabled = false
[server.output]
mode = "null"
CONF
}

# Waits up to SECONDS for the server PID to log that its shards are up; prints its log on failure.
wait_server_up() {  # pid log seconds
  local pid=$1 log=$2 secs=$3
  for _ in $(seq $((secs * 10))); do
    grep -q "SO_REUSEPORT socket" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "corvane-server did not start:" >&2
  cat "$log" >&2
  return 1
}

# The value of KEY in a line of key=value figures.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
