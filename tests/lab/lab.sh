#!/usr/bin/env bash
# Multi-path network lab: three network namespaces on this host and nothing outside them.
#
#   client  interfaces named like a field unit's (eth0 wlan0 wwan0 eth1 ...), one per link,
#           each with its own address, default route and source-address routing rule
#   router  one veth per link towards the client and one towards the server; applies the
#           impairments of each link and direction (delay, jitter, loss, burst loss, rate)
#   server  the server address and the DNS responder that interface discovery probes
#
# Addresses (private, only inside the namespaces):
#   link i   client 10.77.(10+i).2/24, router 10.77.(10+i).1/24
#   server   10.77.250.2/24 (router side 10.77.250.1), DNS responder 10.77.253.53 port 53
#
# Usage (as root):
#   lab.sh run [--links N] [--ns client|router|server] -- CMD ARGS...
#                                     set up, run CMD in a namespace, tear down (also on
#                                     failure or Ctrl-C); CMD sees the LAB_* variables
#   lab.sh up NAME [LINKS]            set up and print the LAB_* variables
#   lab.sh down NAME                  tear everything of NAME down
#   lab.sh exec NAME client|router|server CMD ARGS...
#   lab.sh impair NAME LINK up|down [delay=MS] [jitter=MS] [loss=PCT] [burst=P,R] [rate=KBIT]
#                [seed=N]             replaces that direction's impairment (no argument: none);
#                                     "up" is client to server; burst=P,R is a two-state loss
#                                     (P: chance per packet to enter the lossy state, R: to
#                                     leave it; percentages); seed=N (> 0) draws loss, burst
#                                     and jitter from a generator seeded with N, so runs with
#                                     the same seed see the same impairments; safe while a
#                                     stream runs
#   lab.sh carrier NAME LINK up|down  the client's interface of the link goes down or up
#   lab.sh blackhole NAME LINK on|off drop everything of the link in the router, silently
#   lab.sh blackhole NAME LINK server  drop only the link's traffic to and from the server,
#                                     so the client's probes of the link still pass
#   lab.sh blackhole NAME LINK server-up  drop only what the link carries to the server
#   lab.sh dellink NAME LINK          delete the link (its client interface disappears)
#   lab.sh responder NAME IP:PORT     start a UDP echo responder in the server namespace
#   lab.sh counters NAME [bytes]      per link and direction, the packets sent into the link
#                                     and those that arrived at its far end (any kind); with
#                                     "bytes", their bytes (IP headers included) instead
#   lab.sh gc                         remove labs whose owner process has ended
#
# LAB_BIN: directory of corvane_lab_udp and corvane_lab_delay (default: build/tests/lab).
# LAB_OWNER: process whose end makes the lab garbage for "gc" (default: the caller's parent).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state_root=/run/corvane-lab
bin=${LAB_BIN:-$here/../../build/tests/lab}
ifnames=(eth0 wlan0 wwan0 eth1 wlan1 wwan1 eth2 wlan2 wwan2)
server_addr=10.77.250.2
resolver=10.77.253.53

die() { echo "lab: $*" >&2; exit 1; }
q() { "$@" >/dev/null 2>&1 || true; }  # best effort, for clean-up

ns_c() { echo "$1-c"; }
ns_r() { echo "$1-r"; }
ns_s() { echo "$1-s"; }
link_net() { echo "10.77.$((10 + $1))"; }

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root"
  command -v ip >/dev/null || die "ip (iproute2) not found"
}

start_bg() {  # NAME NS PIDNAME CMD...: start CMD in NS in the background, remember its pid
  local name=$1 ns=$2 pidname=$3; shift 3
  ip netns exec "$ns" "$@" </dev/null >>"$state_root/$name/log" 2>&1 &
  echo $! >"$state_root/$name/pids/$pidname"
}

stop_pids() {  # PIDFILE...: SIGTERM to all at once, SIGKILL to those left after half a second
  local f pids=()
  for f in "$@"; do
    [ -e "$f" ] || continue
    pids+=($(cat "$f" 2>/dev/null || true))
    rm -f "$f"
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  q kill "${pids[@]}"
  local pid alive
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 1 ] || break
    sleep 0.05
  done
  q kill -9 "${pids[@]}"
}

# The client's routes of link i, as `ip -batch` lines: its default route, its own table and
# the rule that picks the table by source address.
link_route_cmds() {
  local i=$1 ifn=${ifnames[$1]} net; net=$(link_net "$1")
  echo "route replace default via $net.1 dev $ifn metric $((100 + i))
route replace default via $net.1 dev $ifn table $((100 + i))
rule add from $net.2 table $((100 + i))"
}

# (Re)installs the client's routes of link i; an interface set down loses them.
link_routes() {
  local name=$1 i=$2 c; c=$(ns_c "$name")
  ip -n "$c" rule del from "$(link_net "$i").2" table $((100 + i)) 2>/dev/null || true
  ip -n "$c" -batch - <<<"$(link_route_cmds "$i")"
}

cmd_down() {
  local name=$1 dir=$state_root/$1
  if [ -d "$dir/pids" ]; then
    stop_pids "$dir"/pids/*
  fi
  for ns in "$(ns_c "$name")" "$(ns_r "$name")" "$(ns_s "$name")"; do
    if [ -e "/var/run/netns/$ns" ]; then
      # Whatever still runs inside (commands started through exec) ends with the lab.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do q kill -9 "$pid"; done
      q ip netns del "$ns"
    fi
  done
  rm -rf "$dir"
}

cmd_up() {
  local name=$1 links=${2:-3}
  need_root
  [[ "$name" =~ ^[A-Za-z0-9_]{1,20}$ ]] || die "lab name must be 1-20 letters, digits or _: '$name'"
  [[ "$links" =~ ^[0-9]+$ ]] && [ "$links" -ge 1 ] && [ "$links" -le ${#ifnames[@]} ] ||
    die "links must be 1..${#ifnames[@]}: '$links'"
  [ -x "$bin/corvane_lab_udp" ] || die "corvane_lab_udp not found in $bin (build the project or set LAB_BIN)"
  [ ! -e "$state_root/$name" ] || die "lab $name exists"
  mkdir -p "$state_root/$name/pids"
  echo "${LAB_OWNER:-$PPID}" >"$state_root/$name/owner"
  echo "$links" >"$state_root/$name/links"
  local c r s; c=$(ns_c "$name"); r=$(ns_r "$name"); s=$(ns_s "$name")
  # The set-up is batched: one `ip` and one `nft` per namespace instead of one process per
  # step, so a lab comes up in a fraction of the time on a loaded machine.
  ip -batch - <<<"netns add $c
netns add $r
netns add $s"
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  for ns in "$s" "$c"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done

  # Router: the server link, then one veth per client link. The peers are created in their
  # namespaces and addressed there below.
  local rcmds="link set lo up
link add srv type veth peer name eth0 netns $s
addr add 10.77.250.1/24 dev srv
link set srv up"
  for ((i = 0; i < links; i++)); do
    rcmds+="
link add l$i type veth peer name ${ifnames[$i]} netns $c
addr add $(link_net "$i").1/24 dev l$i
link set l$i up"
  done
  ip -n "$r" -batch - <<<"$rcmds"

  # Server side.
  ip -n "$s" -batch - <<<"link set lo up
addr add $server_addr/24 dev eth0
addr add $resolver/32 dev eth0
link set eth0 up
route add default via 10.77.250.1"
  ip -n "$r" route add "$resolver/32" via "$server_addr"

  # Client links, each with its routes.
  local ccmds="link set lo up"
  for ((i = 0; i < links; i++)); do
    ccmds+="
addr add $(link_net "$i").2/24 dev ${ifnames[$i]}
link set ${ifnames[$i]} up
$(link_route_cmds "$i")"
  done
  ip -n "$c" -batch - <<<"$ccmds"

  # Router's filter: per link a blackhole chain and a loss chain per direction, which the
  # forward chain jumps to for traffic in and out of the link.
  local rules="table inet lab {" fwd=""
  for ((i = 0; i < links; i++)); do
    rules+="
  chain bh_l$i { }
  chain loss_l${i}_up { }
  chain loss_l${i}_down { }"
    fwd+="
    iifname \"l$i\" jump bh_l$i
    oifname \"l$i\" jump bh_l$i
    iifname \"l$i\" jump loss_l${i}_up
    oifname \"l$i\" jump loss_l${i}_down"
  done
  rules+="
  chain forward {
    type filter hook forward priority 0; policy accept;$fwd
  }
}"
  ip netns exec "$r" nft -f - <<<"$rules"

  # Accounting: what each link delivers to the server and to the client, by address and
  # interface (lab.sh counters).
  local srv_acct="table inet labacct {" cli_acct="table inet labacct {" srv_in="" srv_out="" cli_in="" cli_out=""
  for ((i = 0; i < links; i++)); do
    local net; net=$(link_net "$i")
    srv_acct+="
  counter up_arr_l$i { }
  counter down_sent_l$i { }"
    cli_acct+="
  counter up_sent_l$i { }
  counter down_arr_l$i { }"
    srv_in+="
    ip saddr $net.2 counter name \"up_arr_l$i\""
    srv_out+="
    ip daddr $net.2 counter name \"down_sent_l$i\""
    cli_in+="
    iifname \"${ifnames[$i]}\" counter name \"down_arr_l$i\""
    # What the client sends into the link, before the router's shaping, loss or blackhole.
    cli_out+="
    oifname \"${ifnames[$i]}\" counter name \"up_sent_l$i\""
  done
  srv_acct+="
  chain input { type filter hook input priority 0; policy accept;$srv_in
  }
  chain output { type filter hook output priority 0; policy accept;$srv_out
  }
}"
  cli_acct+="
  chain input { type filter hook input priority 0; policy accept;$cli_in
  }
  chain output { type filter hook output priority 0; policy accept;$cli_out
  }
}"
  ip netns exec "$s" nft -f - <<<"$srv_acct"
  ip netns exec "$c" nft -f - <<<"$cli_acct"

  start_bg "$name" "$s" dns "$bin/corvane_lab_udp" echo "$resolver:53"
  # A veth reads "up" only after the kernel's link watch has run (up to a second).
  for _ in $(seq 1 40); do
    local states all_up=1; states=$(ip -n "$c" -o link show)
    for ((i = 0; i < links; i++)); do
      grep -q "^[0-9]*: ${ifnames[$i]}@[^:]*:.* state UP " <<<"$states" || all_up=0
    done
    [ $all_up -eq 1 ] && break
    sleep 0.1
  done
  cmd_env "$name"
}

cmd_env() {
  local name=$1 links; links=$(cat "$state_root/$name/links")
  local ifs=() addrs=()
  for ((i = 0; i < links; i++)); do ifs+=("${ifnames[$i]}"); addrs+=("$(link_net "$i").2"); done
  echo "LAB_NAME=$name"
  echo "LAB_CLIENT_NS=$(ns_c "$name")"
  echo "LAB_ROUTER_NS=$(ns_r "$name")"
  echo "LAB_SERVER_NS=$(ns_s "$name")"
  echo "LAB_SERVER_ADDR=$server_addr"
  echo "LAB_RESOLVER=$resolver"
  echo "LAB_IFACES=${ifs[*]}"
  echo "LAB_CLIENT_ADDRS=${addrs[*]}"
}

ns_of() {
  case $2 in
    client) ns_c "$1" ;; router) ns_r "$1" ;; server) ns_s "$1" ;;
    *) die "namespace must be client, router or server: '$2'" ;;
  esac
}

check_link() {
  local name=$1 i=$2
  [ -d "$state_root/$name" ] || die "no lab $name"
  [[ "$i" =~ ^[0-9]+$ ]] && [ "$i" -lt "$(cat "$state_root/$name/links")" ] || die "no link '$i' in lab $name"
}

# Rate of one direction: the router's egress towards the client for "down"; for "up" the
# traffic arriving from the client is redirected through an IFB device, shaped on its egress.
set_rate() {
  local name=$1 i=$2 dir=$3 kbit=$4 r dev; r=$(ns_r "$name")
  if [ "$dir" = down ]; then
    dev=l$i
  else
    dev=ifb$i
    if ! ip -n "$r" link show "$dev" >/dev/null 2>&1; then
      ip -n "$r" link add "$dev" type ifb
      ip -n "$r" link set "$dev" up
      ip netns exec "$r" tc qdisc add dev "l$i" handle ffff: ingress
      ip netns exec "$r" tc filter add dev "l$i" parent ffff: protocol all u32 match u32 0 0 \
        action mirred egress redirect dev "$dev"
    fi
  fi
  if [ -z "$kbit" ]; then
    q ip netns exec "$r" tc qdisc del dev "$dev" root
  else
    # Burst: at least one full datagram and about 10 ms at the rate; queue: about 200 ms.
    local burst=$((kbit * 10 / 8)); [ "$burst" -lt 3000 ] && burst=3000
    local limit=$((kbit * 200 / 8)); [ "$limit" -lt 6000 ] && limit=6000
    ip netns exec "$r" tc qdisc replace dev "$dev" root tbf rate "${kbit}kbit" burst "$burst" limit "$limit"
  fi
}

set_loss() {
  local name=$1 i=$2 dir=$3 pct=$4 r; r=$(ns_r "$name")
  ip netns exec "$r" nft flush chain inet lab "loss_l${i}_$dir"
  if [ -n "$pct" ]; then
    local ppm; ppm=$(awk -v p="$pct" 'BEGIN { printf "%d", p * 10000 }')
    if [ "$ppm" -ge 1000000 ]; then
      # 100 % (or more): everything; numgen's values stop at 999999.
      ip netns exec "$r" nft add rule inet lab "loss_l${i}_$dir" drop
    else
      ip netns exec "$r" nft add rule inet lab "loss_l${i}_$dir" numgen random mod 1000000 lt "$ppm" drop
    fi
  fi
}

# Delay, jitter and burst loss: an NFQUEUE delay line in the router, one queue per link and
# direction, started at the first request and told of later changes with SIGHUP.
set_delay() {
  local name=$1 i=$2 dir=$3 delay=$4 jitter=$5 burst=$6 loss=${7:-} seed=${8:-} r; r=$(ns_r "$name")
  local qn=$((2 * i)); [ "$dir" = down ] && qn=$((qn + 1))
  local conf=$state_root/$name/delay-$qn.conf pidf=$state_root/$name/pids/delay-$qn
  local p=0 rr=100
  if [ -n "$burst" ]; then p=${burst%,*}; rr=${burst#*,}; fi
  echo "${delay:-0} ${jitter:-0} $p $rr ${loss:-0} ${seed:-0}" >"$conf.tmp"
  mv "$conf.tmp" "$conf"
  if [ -e "$pidf" ]; then
    kill -HUP "$(cat "$pidf")"
    return
  fi
  [ -z "$delay$jitter$burst$loss$seed" ] && return
  [ -x "$bin/corvane_lab_delay" ] || die "corvane_lab_delay not built (needs libnetfilter-queue)"
  start_bg "$name" "$r" "delay-$qn" "$bin/corvane_lab_delay" "$qn" "$conf"
  # Wait until the delay line has bound its queue, or its packets would bypass it.
  for _ in $(seq 1 50); do
    grep -q "queue $qn ready" "$state_root/$name/log" 2>/dev/null && break
    sleep 0.02
  done
  if [ "$dir" = up ]; then
    ip netns exec "$r" iptables -t raw -A PREROUTING -i "l$i" -j NFQUEUE --queue-num "$qn" --queue-bypass
  else
    ip netns exec "$r" iptables -t raw -A PREROUTING -i srv -d "$(link_net "$i").0/24" \
      -j NFQUEUE --queue-num "$qn" --queue-bypass
  fi
}

cmd_impair() {
  local name=$1 i=$2 dir=$3; shift 3
  check_link "$name" "$i"
  [ "$dir" = up ] || [ "$dir" = down ] || die "direction must be up or down: '$dir'"
  local delay="" jitter="" loss="" burst="" rate="" seed=""
  for kv in "$@"; do
    case $kv in
      delay=*) delay=${kv#*=} ;; jitter=*) jitter=${kv#*=} ;; loss=*) loss=${kv#*=} ;;
      burst=*) burst=${kv#*=} ;; rate=*) rate=${kv#*=} ;; seed=*) seed=${kv#*=} ;;
      *) die "unknown impairment '$kv' (delay= jitter= loss= burst= rate= seed=)" ;;
    esac
  done
  for v in "$delay" "$jitter" "$rate" "$seed"; do [[ -z "$v" || "$v" =~ ^[0-9]+$ ]] || die "not a whole number: '$v'"; done
  [[ -z "$loss" || "$loss" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "loss is a percentage: '$loss'"
  [[ -z "$burst" || "$burst" =~ ^[0-9.]+,[0-9.]+$ ]] || die "burst is P,R in percent: '$burst'"
  set_rate "$name" "$i" "$dir" "$rate"
  if [ -n "$seed" ] && [ "$seed" != 0 ]; then
    # Seeded: the delay line draws the random loss too.
    set_loss "$name" "$i" "$dir" ""
    set_delay "$name" "$i" "$dir" "$delay" "$jitter" "$burst" "$loss" "$seed"
  else
    set_loss "$name" "$i" "$dir" "$loss"
    set_delay "$name" "$i" "$dir" "$delay" "$jitter" "$burst"
  fi
}

cmd_carrier() {
  local name=$1 i=$2 state=$3
  check_link "$name" "$i"
  [ "$state" = up ] || [ "$state" = down ] || die "carrier is up or down: '$state'"
  ip -n "$(ns_c "$name")" link set "${ifnames[$i]}" "$state"
  [ "$state" = up ] && link_routes "$name" "$i"
  true
}

cmd_blackhole() {
  local name=$1 i=$2 on=$3 r; r=$(ns_r "$1")
  check_link "$name" "$i"
  ip netns exec "$r" nft flush chain inet lab "bh_l$i"
  case $on in
    on) ip netns exec "$r" nft add rule inet lab "bh_l$i" drop ;;
    server)
      ip netns exec "$r" nft add rule inet lab "bh_l$i" ip daddr "$server_addr" drop
      ip netns exec "$r" nft add rule inet lab "bh_l$i" ip saddr "$server_addr" drop ;;
    server-up) ip netns exec "$r" nft add rule inet lab "bh_l$i" ip daddr "$server_addr" drop ;;
    off) ;;
    *) die "blackhole is on, server, server-up or off: '$on'" ;;
  esac
}

counters_of() {  # NS FIELD: "NAME COUNT" for every counter of the labacct table (FIELD 2:
  # packets, 4: bytes), one nft call per namespace
  ip netns exec "$1" nft list counters table inet labacct 2>/dev/null |
    awk -v f="$2" '/counter / { name = $2 } /packets/ { print name, $f }'
}

cmd_counters() {
  local name=$1 unit=${2:-} links c s field=2
  [ -d "$state_root/$name" ] || die "no lab $name"
  [ -z "$unit" ] || [ "$unit" = bytes ] || die "counters: unit is nothing or bytes: '$unit'"
  [ "$unit" = bytes ] && field=4
  links=$(cat "$state_root/$name/links")
  c=$(ns_c "$name"); s=$(ns_s "$name")
  declare -A n=()
  local k v
  while read -r k v; do n[$k]=$v; done < <(counters_of "$c" "$field"; counters_of "$s" "$field")
  for ((i = 0; i < links; i++)); do
    echo "link $i ${ifnames[$i]}: up sent ${n[up_sent_l$i]:--} arrived ${n[up_arr_l$i]:--}," \
      "down sent ${n[down_sent_l$i]:--} arrived ${n[down_arr_l$i]:--}"
  done
}

cmd_gc() {
  [ -d "$state_root" ] || return 0
  for dir in "$state_root"/*/; do
    [ -d "$dir" ] || continue
    local name owner; name=$(basename "$dir")
    # No owner yet: another process is setting this lab up right now.
    owner=$(cat "$dir/owner" 2>/dev/null || true)
    [ -n "$owner" ] || continue
    if ! kill -0 "$owner" 2>/dev/null; then
      echo "lab: removing abandoned lab $name" >&2
      cmd_down "$name"
    fi
  done
}

cmd_run() {
  local links=3 where=client
  while [ $# -gt 0 ]; do
    case $1 in
      --links) links=$2; shift 2 ;;
      --ns) where=$2; shift 2 ;;
      --) shift; break ;;
      *) die "run: unexpected '$1' (usage: run [--links N] [--ns client|router|server] -- CMD...)" ;;
    esac
  done
  [ $# -gt 0 ] || die "run: no command given"
  need_root
  run_name="cvl$$_$RANDOM"
  local name=$run_name
  trap 'cmd_down "$run_name"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  local envs
  envs=$(LAB_OWNER=$$ cmd_up "$name" "$links")
  local ns; ns=$(ns_of "$name" "$where")
  local vars=()
  while IFS= read -r line; do vars+=("$line"); done <<<"$envs"
  set +e
  env "${vars[@]}" LAB_SH="$here/lab.sh" LAB_BIN="$bin" ip netns exec "$ns" "$@"
  local rc=$?
  set -e
  return $rc
}

sub=${1:-}
[ -n "$sub" ] || { sed -n '2,35p' "$0"; exit 2; }
shift
case $sub in
  run) cmd_run "$@" ;;
  up) [ $# -ge 1 ] || die "up NAME [LINKS]"; cmd_up "$@" ;;
  down) [ $# -eq 1 ] || die "down NAME"; cmd_down "$1" ;;
  env) cmd_env "$1" ;;
  exec)
    [ $# -ge 3 ] || die "exec NAME NS CMD..."
    name=$1; ns=$(ns_of "$1" "$2"); shift 2
    exec ip netns exec "$ns" "$@" ;;
  impair) [ $# -ge 3 ] || die "impair NAME LINK up|down [k=v...]"; cmd_impair "$@" ;;
  carrier) [ $# -eq 3 ] || die "carrier NAME LINK up|down"; cmd_carrier "$@" ;;
  blackhole) [ $# -eq 3 ] || die "blackhole NAME LINK on|server|server-up|off"; cmd_blackhole "$@" ;;
  dellink) [ $# -eq 2 ] || die "dellink NAME LINK"; check_link "$1" "$2"; ip -n "$(ns_r "$1")" link del "l$2" ;;
  responder)
    [ $# -eq 2 ] || die "responder NAME IP:PORT"
    start_bg "$1" "$(ns_s "$1")" "echo-${2//[:.]/_}" "$bin/corvane_lab_udp" echo "$2" ;;
  counters) [ $# -ge 1 ] && [ $# -le 2 ] || die "counters NAME [bytes]"; cmd_counters "$@" ;;
  gc) cmd_gc ;;
  *) die "unknown command '$sub'" ;;
esac
