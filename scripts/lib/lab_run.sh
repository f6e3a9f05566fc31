# Shared by scripts/lab_scenarios.sh and scripts/server_restart.sh (sourced, not run): the
# network lab command, programs started in its namespaces, and on exit every program stopped
# and the lab removed. Needs `root`, the checkout.

lab=(env LAB_BIN="$root/build/tests/lab" LAB_OWNER=$$ bash tests/lab/lab.sh)
name=""  # the lab that is up
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  [ -z "$name" ] || "${lab[@]}" down "$name" >/dev/null 2>&1 || true
  name=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

lab_up() {  # NAME LINKS ENV_FILE: sets the lab up, keeps its variables in ENV_FILE and sets LAB_*
  name=$1
  "${lab[@]}" up "$1" "$2" >"$3"
  local key value
  while IFS='=' read -r key value; do
    case $key in LAB_*) declare -g "$key=$value" ;; esac
  done <"$3"
}

started=""
start() {  # NS DIR LOGNAME ARGS...: start ARGS in NS from DIR, appending to LOGNAME; the pid in $started
  local ns=$1 dir=$2 logname=$3; shift 3
  (cd "$dir" && NO_COLOR=1 exec ip netns exec "$ns" "$@") >>"$dir/$logname" 2>&1 &
  started=$!
  pids+=("$started")
}

write_server_toml() {  # FILE [SECURITY_LINES]: a lab server on port 6000 handing the stream to a sink on 127.0.0.1:7000
  cat >"$1" <<TOML
[server]
listen_address = "$LAB_SERVER_ADDR"
listen_port = 6000
[server.output]
mode = "udp"
address = "127.0.0.1"
port = 7000
[server.security]
transport = "udp"
${2:-}
[server.metrics]
enabled = false
TOML
}
