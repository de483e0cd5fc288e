#!/usr/bin/env bash
# End-to-end traffic suite: real connections between containers across the daemon's policies, on
# each Docker Engine generation (20.10, 26.1, 28.5, 29.7) and iptables flavour (nft, legacy), through
# what Docker does to its own rules while the daemon runs.
#
#   e2e/traffic.sh BINARY        e.g. e2e/traffic.sh build/src/corvane-firewall (as root)
#
# Per Engine and flavour, one sandbox (scripts/sandbox.sh --engine), networks and containers made
# as docker compose makes them (networks first, containers on them with their fixed addresses),
# then the daemon (WATCH_PERIOD_SECONDS=1) over a file with a policy of every kind:
#   name to name (cli -> srv tcp 8080), an address (10.42.2.10 -> 10.42.1.10 tcp 8082), a .0 block
#   source (10.42.2.0 -> srv tcp 8083, used by cli2), no destination (srv -> any tcp 8084), UDP
#   (cli -> srv udp 5353) and a DNAT in dx (its 10.42.1.20:8086 to its own 10.42.2.20:8086);
#   later the file adds a third network with `third` (third -> srv tcp 8085). After the first pass,
#   a host beyond the bridges (a namespace wired to the sandbox by a veth) and cpub, whose ports are
#   published on 127.0.0.1 only: policies to and from the LAN must carry traffic, and the LAN must
#   not reach cpub's ports from any policy's port as source port, nor srv with a forged source.
# After each change (the first pass; `docker network create` by someone else; the file adding the
# third network; `docker network rm` and create again of a file network with the containers
# disconnected and reconnected; `docker restart` of the serving ends, then of the client ends; an
# Engine restart) every allowed connection must complete (request and reply) within 5 s, polled,
# with nobody touching the file or signalling the daemon; the reverse of each, and a port that no
# policy names, must stay blocked (nc: "timed out", UDP: "no answer"), probed at once and again
# once the allowed ones flow.
#
# Each Engine and flavour runs twice: with the rules in the shared chains (the default) and with
# the daemon's own chains (IPTABLES_OWN_CHAINS=1, lines named "ENGINE/FLAVOUR/own"). The own-chain
# run then also takes the name to name and the DNAT policies out of the file: from the next pass on
# their traffic stops while the rest flows; and after the daemon's stop, --remove-rules with the
# file exits 0 and leaves no CORVANE- rule or chain in any table of the sandbox or the containers.
#
# Engine 29.7 runs on its iptables firewall backend, and once more on its nftables backend (flavour
# nft, lines named "29.7/nft/nftables"; see e2e/traffic_nftables.sh), which the daemon does not serve.
#
# The combinations run side by side, each in its own sandbox, as child processes of this script
# under a time limit; their lines are printed in order: "ok - ENGINE/FLAVOUR[/own]: ..." or
# "not ok - ...", then "e2e: N passed, N failed". Exits 1 when a check failed.
#
# Environment: TRAFFIC_ENGINES (default "20.10 26.1 28.5 29.7"), TRAFFIC_FLAVOURS (default "nft
# legacy"), TRAFFIC_VARIANTS (default "shared own"), TRAFFIC_NFTABLES (default 1; 0 leaves out the
# nftables backend),
# TRAFFIC_JOBS (combinations at once; default half the processors, 1 to 6), E2E_SANDBOX_PREFIX
# (default tf) begins the sandboxes' names, E2E_KEEP_WORK=1 keeps the logs (their folder is
# printed at the end).
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly E2E_DIR
readonly ROOT=${E2E_DIR%/e2e}
readonly SANDBOX=$ROOT/scripts/sandbox.sh
# shellcheck source=e2e/lib.sh
source "$E2E_DIR/lib.sh"
# shellcheck source=e2e/traffic_nftables.sh
source "$E2E_DIR/traffic_nftables.sh"

readonly COMBO_TIMEOUT=900 # seconds for one Engine and flavour, set-up and removal included
readonly FLOW_BOUND=5      # seconds within which allowed traffic must flow again after a change
readonly IMAGE=corvane-busybox:latest
readonly NET_A=app-a NET_B=app-b NET_C=app-c NET_OTHER=other-net
readonly LAN=192.168.77.2 LAN_GW=192.168.77.1 # a host beyond the bridges, wired by a veth
# The LAN's second address, the source of its probes from a chosen port: its servers listen on
# LAN only, so that a probe may take their ports as source ports.
readonly LAN_PROBE=192.168.77.3
PHASES=0 # the changes checked so far; each one's probes write under WORK/probes/N

# --- the file ---------------------------------------------------------------------------------

# config [third [revoked]]: two networks and a policy of every kind; with "third", the third
# network too; with "revoked", without the name to name policy web and the DNAT policy alt.
config() {
  local net_c='' ip_c='' pol_c='' web alt
  web='
    {"service_name": "web", "from": "cli", "to": "srv", "port": 8080},'
  alt=',
    {"service_name": "alt", "nat": "dnat", "selector": "dx", "to": "10.42.2.20", "port": 8086}'
  if [[ ${2:-} == revoked ]]; then
    web='' alt=''
  fi
  if [[ ${1:-} == third ]]; then
    net_c=',
    "c": {"network_name": "'$NET_C'", "subnet": "10.42.3.0/24", "gateway": "10.42.3.1"}'
    ip_c=',
    "10.42.3.10": {"ip": "10.42.3.10", "container_name": "third"}'
    pol_c=',
    {"service_name": "late", "from": "third", "to": "srv", "port": 8085}'
  fi
  cat <<EOF
{
  "networks": {
    "a": {"network_name": "$NET_A", "subnet": "10.42.1.0/24", "gateway": "10.42.1.1"},
    "b": {"network_name": "$NET_B", "subnet": "10.42.2.0/24", "gateway": "10.42.2.1"}$net_c
  },
  "ips": {
    "10.42.1.10": {"ip": "10.42.1.10", "container_name": "srv"},
    "10.42.2.10": {"ip": "10.42.2.10", "container_name": "cli"},
    "10.42.1.20": {"ip": "10.42.1.20", "container_name": "dx"},
    "10.42.2.20": {"ip": "10.42.2.20", "container_name": "dx"},
    "10.42.1.30": {"ip": "10.42.1.30", "container_name": "cpub"}$ip_c
  },
  "policies": [$web
    {"service_name": "byaddr", "from": "10.42.2.10", "to": "10.42.1.10", "port": 8082},
    {"service_name": "block", "from": "10.42.2.0", "to": "srv", "port": 8083},
    {"service_name": "egress", "from": "srv", "port": 8084, "proto": "tcp"},
    {"service_name": "sync", "from": "cli", "to": "srv", "port": 5353, "proto": "udp"},
    {"service_name": "pub", "from": "cpub", "port": 8089},
    {"service_name": "publan", "from": "cpub", "to": "192.168.77.0", "port": 443},
    {"service_name": "pubdns", "from": "cpub", "port": 53, "proto": "udp"},
    {"service_name": "lan", "from": "192.168.77.0", "to": "srv", "port": 8088}$alt$pol_c
  ]
}
EOF
}

# --- the probes -------------------------------------------------------------------------------

# end_of CONTAINER: sets END to the command that runs a program in the container, or with "lan"
# in the LAN namespace (the host's busybox and udp_echo there).
end_of() {
  if [[ $1 == lan ]]; then END=(ip netns exec "$LAN_NS"); else END=("$DOCKER" exec "$1"); fi
}

# tcp_try CONTAINER ADDRESS PORT [SOURCE-PORT]: one HTTP GET with a one-second connect limit;
# prints what came. From a chosen source port, udp_echo's get (busybox nc cannot choose it).
tcp_try() {
  local nc=nc END
  [[ $1 == lan ]] && nc="busybox nc"
  end_of "$1"
  if [[ -n ${4:-} ]]; then
    local echo=udp_echo
    [[ $1 == lan ]] && echo=$UDP_ECHO
    [[ $1 == lan ]] && set -- "$@" "$LAN_PROBE"
    timeout 5 "${END[@]}" "$echo" get "$2" "$3" "$4" ${5:+"$5"} 2>&1 | tail -n 1 || true
    return
  fi
  timeout 5 "${END[@]}" sh -c "printf 'GET / HTTP/1.0\r\n\r\n' | $nc -w 1 $2 $3" 2>&1 |
    tr -d '\r' | tail -n 1 || true
}

# udp_try CONTAINER ADDRESS PORT [SOURCE-PORT]: one datagram; prints the echo, "no answer" or
# "refused".
udp_try() {
  local echo=udp_echo END
  [[ $1 == lan ]] && echo=$UDP_ECHO
  end_of "$1"
  [[ $1 == lan && -n ${4:-} ]] && set -- "$@" "$LAN_PROBE"
  timeout 5 "${END[@]}" "$echo" ask "$2" "$3" probe ${4:+"$4"} ${5:+"$5"} 2>&1 | tail -n 1 || true
}

# The allowed connections: "WHAT|PROTO CONTAINER ADDRESS PORT", answered by the page or the echo.
ALLOWED=(
  "name to name: cli reaches srv:8080|tcp cli 10.42.1.10 8080"
  "an address: cli reaches srv:8082|tcp cli 10.42.1.10 8082"
  "a .0 block: cli2 (10.42.2.11) reaches srv:8083|tcp cli2 10.42.1.10 8083"
  "no destination: srv reaches cli:8084|tcp srv 10.42.2.10 8084"
  "UDP: cli's datagram to srv:5353 is answered|udp cli 10.42.1.10 5353"
  "container DNAT: srv reaches dx's 10.42.1.20:8086, served on its 10.42.2.20|tcp srv 10.42.1.20 8086"
)
# The refused ones: "WHAT|PROTO CONTAINER ADDRESS PORT|what the client must say".
BLOCKED=(
  "reverse of name to name: srv does not reach cli:8080|tcp srv 10.42.2.10 8080|timed out"
  "a port no policy names: cli does not reach srv:8081|tcp cli 10.42.1.10 8081|timed out"
  "reverse of an address: srv does not reach cli:8082|tcp srv 10.42.2.10 8082|timed out"
  "reverse of a .0 block: srv does not reach cli2:8083|tcp srv 10.42.2.11 8083|timed out"
  "reverse of no destination: cli does not reach srv:8084|tcp cli 10.42.1.10 8084|timed out"
  "reverse of UDP: srv's datagram to cli:5353 gets no answer|udp srv 10.42.2.10 5353|no answer"
  "container DNAT: dx's 10.42.1.20:8087 has no DNAT and refuses|tcp srv 10.42.1.20 8087|refused"
)
readonly THIRD_ALLOWED="a network the file adds: third (10.42.3.10) reaches srv:8085|tcp third 10.42.1.10 8085"
readonly THIRD_BLOCKED="reverse of third: srv does not reach third:8085|tcp srv 10.42.3.10 8085|timed out"
readonly THIRD_BEFORE="before the file names it: third does not reach srv:8085|tcp third 10.42.1.10 8085|timed out"

# answered PROTO OUTPUT: the output is the page or the echo.
answered() {
  case $1 in
    tcp) [[ $2 == *"$PAGE"* ]] ;;
    udp) [[ $2 == echo:* ]] ;;
  esac
}

# probe_allowed OUTFILE SINCE PROTO CONTAINER ADDRESS PORT: polls until an answer or FLOW_BOUND
# seconds after SINCE; writes "ok SECONDS" or "no LAST-OUTPUT".
probe_allowed() {
  local out=$1 since=$2 proto=$3 got
  shift 3
  while :; do
    got=$("${proto}_try" "$@")
    if answered "$proto" "$got"; then
      echo "ok $(elapsed "$since")" >"$out"
      return
    fi
    if awk -v a="$since" -v b="$(now)" -v t="$FLOW_BOUND" 'BEGIN {exit !(b - a > t)}'; then
      echo "no ${got:-nothing}" >"$out"
      return
    fi
    sleep 0.2
  done
}

# probe_blocked OUTFILE PROTO CONTAINER ADDRESS PORT: one try; writes what the client said.
probe_blocked() {
  local out=$1 proto=$2
  shift 2
  "${proto}_try" "$@" >"$out"
}

# check_traffic PHASE SINCE [third|before-third]: every probe of the phase at once. The refused
# ones are tried right away and again once the allowed ones have had their time.
check_traffic() {
  local phase=$1 since=$2 extra=${3:-} dir i what rest want got
  PHASES=$((PHASES + 1))
  dir=$WORK/probes/$PHASES
  local -a allowed=("${ALLOWED[@]}") blocked=("${BLOCKED[@]}")
  [[ $extra == third ]] && allowed+=("$THIRD_ALLOWED") && blocked+=("$THIRD_BLOCKED")
  [[ $extra == before-third ]] && blocked+=("$THIRD_BEFORE")
  mkdir -p "$dir"
  local -a jobs=()
  for i in "${!blocked[@]}"; do
    IFS='|' read -r what rest want <<<"${blocked[$i]}"
    # shellcheck disable=SC2086 # PROTO CONTAINER ADDRESS PORT
    probe_blocked "$dir/b$i.early" $rest &
    jobs+=($!)
  done
  for i in "${!allowed[@]}"; do
    IFS='|' read -r what rest <<<"${allowed[$i]}"
    # shellcheck disable=SC2086
    probe_allowed "$dir/a$i" "$since" $rest &
    jobs+=($!)
  done
  wait "${jobs[@]}" 2>/dev/null || true
  jobs=()
  for i in "${!blocked[@]}"; do
    IFS='|' read -r what rest want <<<"${blocked[$i]}"
    # shellcheck disable=SC2086
    probe_blocked "$dir/b$i.late" $rest &
    jobs+=($!)
  done
  wait "${jobs[@]}" 2>/dev/null || true
  for i in "${!allowed[@]}"; do
    IFS='|' read -r what rest <<<"${allowed[$i]}"
    got=$(cat "$dir/a$i" 2>/dev/null || echo "no result")
    if [[ $got == ok* ]]; then
      pass "$phase: $what, ${got#ok } s after the change"
    else
      fail "$phase: $what" "nothing within $FLOW_BOUND s; the last try said: ${got#no }"
    fi
  done
  local early late
  for i in "${!blocked[@]}"; do
    IFS='|' read -r what rest want <<<"${blocked[$i]}"
    early=$(cat "$dir/b$i.early" 2>/dev/null)
    late=$(cat "$dir/b$i.late" 2>/dev/null)
    if [[ $early == *"$want"* && $late == *"$want"* ]]; then
      pass "$phase: $what ($want, at once and once the allowed ones had their time)"
    else
      fail "$phase: $what" "expected '$want' at once and later, got '${early:-nothing}' and '${late:-nothing}'"
    fi
  done
}

# --- set-up -----------------------------------------------------------------------------------

# make_container NAME NETWORK IP COMMAND [CREATE-ARG...]: created on its network with its address
# and the UDP echo copied in (start_world starts them); --restart always brings it back after an
# Engine restart.
make_container() {
  local name=$1 net=$2 ip=$3 cmd=$4
  shift 4
  "$DOCKER" create --name "$name" --restart always --stop-timeout 1 --network "$net" --ip "$ip" \
    "$@" "$IMAGE" sh -c "$cmd" >>"$WORK/containers.log" 2>&1 &&
    "$DOCKER" cp "$UDP_ECHO" "$name:/bin/udp_echo" >>"$WORK/containers.log" 2>&1
}

# Each server command runs its listeners in the background and waits; httpd retries until its
# address exists (dx's second address comes with its second network).
# shellcheck disable=SC2016 # expanded by the shell inside the container
readonly SERVE_SRV='udp_echo serve 5353 & for p in 8081 8082 8083 8084 8085 8088; do httpd -p $p -h /www; done; exec httpd -f -p 8080 -h /www'
# shellcheck disable=SC2016 # expanded by the shell inside the container
readonly SERVE_CLI='udp_echo serve 5353 & for p in 8082 8083 8084; do httpd -p $p -h /www; done; exec httpd -f -p 8080 -h /www'
readonly SERVE_CLI2='httpd -p 8084 -h /www; exec httpd -f -p 8083 -h /www'
readonly SERVE_THIRD='exec httpd -f -p 8085 -h /www'
readonly SERVE_CPUB='udp_echo serve 5390 & exec httpd -f -p 8090 -h /www'
# shellcheck disable=SC2016 # expanded by the shell inside the container
readonly SERVE_DX='for p in 8086 8087; do (until httpd -f -p 10.42.2.20:$p -h /www; do sleep 0.2; done) & done; exec sleep 2147483647'

# app-b does not masquerade, so that srv's replies to cli and cli2 carry their own addresses as
# destination (from a masquerading network they would go to app-a's gateway): on Engine 28 they
# meet the raw table's drops for those addresses, which a policy's reply accept must pass.
start_world() {
  local out=$WORK/containers.log
  "$DOCKER" network create --subnet 10.42.1.0/24 --gateway 10.42.1.1 "$NET_A" >>"$out" 2>&1 &&
    "$DOCKER" network create --subnet 10.42.2.0/24 --gateway 10.42.2.1 \
      -o com.docker.network.bridge.enable_ip_masquerade=false "$NET_B" >>"$out" 2>&1 &&
    "$DOCKER" network create --subnet 10.42.3.0/24 --gateway 10.42.3.1 "$NET_C" >>"$out" 2>&1 &&
    make_container srv "$NET_A" 10.42.1.10 "$SERVE_SRV" &&
    make_container cli "$NET_B" 10.42.2.10 "$SERVE_CLI" &&
    make_container cli2 "$NET_B" 10.42.2.11 "$SERVE_CLI2" &&
    make_container third "$NET_C" 10.42.3.10 "$SERVE_THIRD" &&
    make_container dx "$NET_A" 10.42.1.20 "$SERVE_DX" &&
    make_container cpub "$NET_A" 10.42.1.30 "$SERVE_CPUB" \
      -p 127.0.0.1:8090:8090 -p 127.0.0.1:5390:5390/udp &&
    "$DOCKER" network connect --ip 10.42.2.20 "$NET_B" dx >>"$out" 2>&1 &&
    "$DOCKER" start srv cli cli2 third dx cpub >>"$out" 2>&1 &&
    wait_true 10 running srv cli cli2 third dx cpub
}

# A host beyond the bridges: a namespace of its own wired to the sandbox by a veth, with a route
# to the bridges' subnets through the sandbox, serving tcp 443 and 8089 and udp 53.
LAN_NS=
lan_up() {
  LAN_NS=$SANDBOX_NAME-lan
  local www=$WORK/lan-www out=$WORK/containers.log
  mkdir -p "$www" && echo "$PAGE" >"$www/index.html" &&
    ip netns add "$LAN_NS" &&
    nsenter --net="$NETNS" ip link add lan0 type veth peer name eth0 netns "$LAN_NS" &&
    nsenter --net="$NETNS" ip addr add "$LAN_GW/24" dev lan0 &&
    nsenter --net="$NETNS" ip link set lan0 up &&
    ip -n "$LAN_NS" link set lo up &&
    ip -n "$LAN_NS" addr add "$LAN/24" dev eth0 &&
    ip -n "$LAN_NS" addr add "$LAN_PROBE/24" dev eth0 &&
    ip -n "$LAN_NS" link set eth0 up &&
    ip -n "$LAN_NS" route add 10.42.0.0/16 via "$LAN_GW" || return 1
  local port
  for port in 443 8089; do
    ip netns exec "$LAN_NS" busybox httpd -f -p "$LAN:$port" -h "$www" >>"$out" 2>&1 &
  done
  ip netns exec "$LAN_NS" "$UDP_ECHO" serve 53 >>"$out" 2>&1 &
}

# lan_down [NAME]: the LAN namespace of the sandbox NAME (this combination's by default) goes,
# with the servers that run in it.
lan_down() {
  local ns=${1:-${SANDBOX_NAME:-}}-lan pid
  [[ -e /run/netns/$ns ]] || return 0
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}

running() { [[ $("$DOCKER" inspect -f '{{.State.Running}}' "$@" 2>/dev/null | sort -u) == true ]]; }

# --- the changes --------------------------------------------------------------------------------

# What docker compose down and up do to a network: its containers leave, it goes, it comes back
# and they join again with their addresses. A pass may put a container back in between, so each
# step is retried a few times.
recreate_network() {
  local net=$1 subnet=$2 gw=$3 out=$WORK/containers.log c ip
  shift 3
  for _ in 1 2 3 4 5; do
    for c in "$@"; do
      "$DOCKER" network disconnect -f "$net" "${c%%=*}" >>"$out" 2>&1 || true
    done
    "$DOCKER" network rm "$net" >>"$out" 2>&1 && break
    sleep 0.2
  done
  "$DOCKER" network create --subnet "$subnet" --gateway "$gw" "$net" >>"$out" 2>&1 || true
  for c in "$@"; do
    ip=${c#*=}
    c=${c%%=*}
    "$DOCKER" network connect --ip "$ip" "$net" "$c" >>"$out" 2>&1 || true
  done
  [[ $("$DOCKER" inspect -f "{{with index .NetworkSettings.Networks \"$net\"}}{{.IPAddress}}{{end}}" "${1%%=*}" 2>/dev/null) == "${1#*=}" ]]
}

# Docker 28 drops, in raw PREROUTING, packets for a container that come from outside its bridge
# ("-d ADDR/32 ! -i br-X -j DROP"). Where the Engine made no such drop, the daemon places nothing
# in that chain either.
check_raw_table() {
  local raw drops ours
  raw=$(ns_save "$FLAVOUR" | rules raw PREROUTING)
  drops=$(grep -cE -- '^-A PREROUTING -d [0-9.]+/32 ! -i [^ ]+ -j DROP$' <<<"$raw" || true)
  ours=$(grep -cE -- '--comment|CORVANE-' <<<"$raw" || true)
  if ((drops > 0)); then
    echo "# raw PREROUTING holds Docker's $drops drops for container addresses and $ours rules of the daemon"
  else
    expect_eq "raw PREROUTING: no drop from the Engine, no rule of the daemon" 0 "$ours"
  fi
}

# expect_shut WHAT WANT GOT: the client said WANT ("timed out", "no answer").
expect_shut() {
  if [[ $3 == *"$2"* ]]; then pass "$1 ($2)"; else fail "$1" "expected '$2', got '${3:-nothing}'"; fi
}

# check_lan: the LAN host and cpub, whose ports are published on 127.0.0.1 only. Allowed: the LAN
# reaches srv:8088 (its policy); cpub reaches the LAN on tcp 443 (a policy to the LAN's block),
# tcp 8089 and udp 53 (policies without a destination). Shut: from the LAN, srv on a port its
# policy does not name; cpub's published ports from each policy's port as source port, as from a
# port that no policy names; and, where Docker drops in raw PREROUTING (Engine 28), a datagram
# from the LAN that forges cli's address to srv:5353 (a policy of cli's). There cpub's ports are
# shut to the LAN whatever the source port; before 28, Docker itself routes them to the LAN, and
# the daemon must make no difference: each source port answers as the one no policy names.
check_lan() {
  local since i what rest want got base
  local -a allowed=(
    "the LAN reaches srv:8088 (a policy from the LAN's block)|tcp lan 10.42.1.10 8088"
    "cpub reaches the LAN's :443 (a policy to the LAN's block)|tcp cpub $LAN 443"
    "cpub reaches the LAN's :8089 (no destination)|tcp cpub $LAN 8089"
    "cpub's datagram to the LAN's :53 is answered (UDP, no destination)|udp cpub $LAN 53"
  )
  since=$(now)
  for i in "${!allowed[@]}"; do
    IFS='|' read -r what rest <<<"${allowed[$i]}"
    # shellcheck disable=SC2086 # PROTO CONTAINER ADDRESS PORT
    probe_allowed "$WORK/lan-a$i" "$since" $rest
    got=$(cat "$WORK/lan-a$i")
    if [[ $got == ok* ]]; then
      pass "LAN: $what"
    else
      fail "LAN: $what" "nothing within $FLOW_BOUND s; the last try said: ${got#no }"
    fi
  done
  got=$(tcp_try lan 10.42.1.10 8081)
  expect_shut "LAN: the LAN does not reach srv:8081, a port its policy does not name" \
    "timed out" "$got"
  local drops proto port shut sport
  local -a sports
  drops=$(ns_save | rules raw PREROUTING | grep -cE -- '^-A PREROUTING -d [0-9.]+/32 ! -i [^ ]+ -j DROP$' || true)
  for proto in tcp udp; do
    port=8090 shut="timed out" sports=(8089 443 40000)
    [[ $proto == udp ]] && port=5390 shut="no answer" sports=(53 40000)
    base=$("${proto}_try" lan 10.42.1.30 $port 40001)
    if ((drops > 0)); then
      expect_shut "LAN: cpub's published $proto:$port is shut to the LAN from port 40001" "$shut" "$base"
    else
      echo "# LAN: without raw drops, cpub's published $proto:$port from the LAN's port 40001 says: $base"
    fi
    for sport in "${sports[@]}"; do
      got=$("${proto}_try" lan 10.42.1.30 $port "$sport")
      expect_eq "LAN: cpub's published $proto:$port from the LAN's port $sport answers as from port 40001" \
        "$base" "$got"
    done
  done
  local token=forged-$$-$RANDOM
  ip -n "$LAN_NS" addr add 10.42.2.10/32 dev eth0
  ip netns exec "$LAN_NS" "$UDP_ECHO" ask 10.42.1.10 5353 "$token" 0 10.42.2.10 >/dev/null 2>&1 || true
  ip -n "$LAN_NS" addr del 10.42.2.10/32 dev eth0
  "$DOCKER" exec cli udp_echo ask 10.42.1.10 5353 "control-$token" >/dev/null 2>&1 || true
  got=$("$DOCKER" logs srv 2>&1 | grep -c -- "$token" || true)
  # Where Docker keeps no raw drops, only the forwarding chain's accept stands between them, and
  # it names no interface: the forged datagram gets through (said, not checked).
  if ((drops > 0)); then
    expect_eq "LAN: a datagram forging cli's address does not reach srv:5353 (only cli's own does)" \
      1 "$got"
  else
    echo "# LAN: without raw drops, datagrams forging cli's address that reached srv:5353: $((got - 1))"
  fi
}

# --- one Engine and flavour ---------------------------------------------------------------------

run_combo() {
  local engine=$1 flavour=$2 variant=$3 cfg log t0 ok
  local -a own=()
  [[ $variant == own ]] && own=(IPTABLES_OWN_CHAINS=1)
  MODE=$engine/$flavour${own:+/own}
  FLAVOUR=$flavour # the tables that the listings of the sandbox read
  mkdir -p "$(dirname "$WORK/$MODE")" # the daemon's logs are WORK/MODE-TAG.err
  SANDBOX_NAME=${E2E_SANDBOX_PREFIX:-tf}-$PARENT-${engine/./}${own:+-own}-$flavour
  # An Engine with a choice of firewall backends is asked for iptables, and start checks it.
  local backend=
  [[ $engine == 29.7 ]] && backend=iptables
  if ! sandbox_up "$SANDBOX_NAME" "$flavour" "$engine" "$backend"; then
    return
  fi
  pass "sandbox $SANDBOX_NAME: $(grep 'ready in' "$WORK/sandbox.log" | tail -n 1 | sed 's/^sandbox.sh: //')"
  if ! start_world; then
    "$DOCKER" ps -a --format '{{.Names}}: {{.Status}}' >>"$WORK/containers.log" 2>&1
    fail "networks and containers are made" "see the log" "$WORK/containers.log"
    return
  fi
  pass "networks $NET_A, $NET_B, $NET_C and containers srv, cli, cli2, dx, third, cpub run"
  if ! lan_up; then
    fail "the LAN namespace is wired to the sandbox" "see the log" "$WORK/containers.log"
    return
  fi

  cfg=$WORK/$engine-$flavour.json
  config >"$cfg"
  ((${#own[@]} == 0)) || host_tables_but_dockers >"$WORK/$MODE-tables-before"
  t0=$(now)
  daemon_start traffic "$cfg" "${own[@]}"
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "first pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  pass "first pass completes ($(elapsed "$t0") s)"
  check_raw_table
  check_traffic "after the first pass" "$(now)" before-third
  check_lan
  expect_eq "$NET_B does not masquerade: srv sees cli's datagram come from 10.42.2.10" \
    "echo:probe from 10.42.2.10" "$(udp_try cli 10.42.1.10 5353)"

  t0=$(now)
  "$DOCKER" network create "$NET_OTHER" >>"$WORK/containers.log" 2>&1 || true
  check_traffic "after docker network create by someone else" "$t0" before-third

  t0=$(now)
  config third | write_atomically "$cfg"
  check_traffic "after the file adds network $NET_C" "$t0" third

  t0=$(now)
  ok=ok
  recreate_network "$NET_A" 10.42.1.0/24 10.42.1.1 srv=10.42.1.10 dx=10.42.1.20 || ok=
  if [[ -n $ok ]]; then
    pass "docker network rm and create of $NET_A, srv and dx joined again ($(elapsed "$t0") s)"
  else
    fail "docker network rm and create of $NET_A" "srv is not back on it" "$WORK/containers.log"
  fi
  t0=$(now)
  check_traffic "after docker network rm and create of $NET_A" "$t0" third

  restart_and_check srv dx
  restart_and_check cli cli2 third

  if "$SANDBOX" daemon-stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 &&
    "$SANDBOX" daemon-start --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 &&
    wait_true 30 running srv cli cli2 third dx; then
    t0=$(now)
    pass "Engine restarted, its containers run again"
    check_traffic "after an Engine restart" "$t0" third
  else
    fail "Engine restart" "daemon-stop, daemon-start or the containers' return failed" "$WORK/sandbox.log"
  fi
  ((${#own[@]} == 0)) || check_revocation "$cfg"

  if daemon_alive; then pass "the daemon ran throughout"; else fail "the daemon ran throughout" "it ended" "$log"; fi
  ((FAILED == 0)) || show_rules
  daemon_stop TERM
  expect_eq "the daemon stops on SIGTERM with status 0" 0 "$DAEMON_RC" "$log"
  ((${#own[@]} == 0)) || check_remove_rules "$cfg"
}

# check_revocation CONFIG: web (cli -> srv tcp 8080) and alt (dx's DNAT of 8086) leave the file;
# from the next pass on their traffic stops, and the other policies' traffic still flows.
check_revocation() {
  local cfg=$1 from t0 i what rest want got
  from=$(log_mark "$DAEMON_ERR")
  t0=$(now)
  config third revoked | write_atomically "$cfg"
  if ! wait_true 20 reloaded_and_passed "$from"; then
    fail "a pass after web and alt left the file" \
      "no reload line followed by \"FIREWALL: full reconciliation completed\" within 20 s" "$DAEMON_ERR"
    return
  fi
  echo "# the pass after the edit completed $(elapsed "$t0") s after it"
  local -a checks=(
    "web left the file: cli no longer reaches srv:8080|tcp cli 10.42.1.10 8080|timed out"
    "alt left the file: dx's 10.42.1.20:8086 has no DNAT and refuses|tcp srv 10.42.1.20 8086|refused"
  )
  for i in "${!checks[@]}"; do
    IFS='|' read -r what rest want <<<"${checks[$i]}"
    # shellcheck disable=SC2086 # PROTO CONTAINER ADDRESS PORT
    got=$(tcp_try ${rest#tcp })
    if [[ $got == *"$want"* ]]; then
      pass "after a policy leaves the file: $what ($want)"
    else
      fail "after a policy leaves the file: $what" "expected '$want', got '${got:-nothing}'"
    fi
  done
  for rest in "an address|tcp cli 10.42.1.10 8082" "UDP|udp cli 10.42.1.10 5353" \
    "a network the file adds|tcp third 10.42.1.10 8085"; do
    what=${rest%%|*}
    rest=${rest#*|}
    # shellcheck disable=SC2086
    got=$("${rest%% *}_try" ${rest#* })
    if answered "${rest%% *}" "$got"; then
      pass "after a policy leaves the file: $what still flows ($rest)"
    else
      fail "after a policy leaves the file: $what still flows ($rest)" "got '${got:-nothing}'"
    fi
  done
}

# reloaded_and_passed FROM: from log line FROM on, the reload of the file and then a pass's end.
reloaded_and_passed() {
  msgs_from "$DAEMON_ERR" "$1" | awk '
    $0 == "MAIN: config file change detected, reloading and reconciling" {seen = 1}
    seen && $0 == "FIREWALL: full reconciliation completed" {done = 1}
    END {exit !done}'
}

# ours_left: every line that names a CORVANE- chain, in either flavour's tables of the sandbox
# and of each container, prefixed with where it is.
ours_left() {
  local f c pid
  for f in nft legacy; do
    ns_save "$f" | grep -- 'CORVANE-' | sed "s/^/sandbox $f: /" || true
    for c in srv cli cli2 third dx; do
      pid=$(container_pid "$c")
      [[ -n $pid && $pid != 0 ]] || continue
      pid_save "$pid" "$f" | grep -- 'CORVANE-' | sed "s/^/$c $f: /" || true
    done
  done
}

# check_remove_rules CONFIG: with the daemon stopped, --remove-rules with the file it last ran
# with takes every chain and rule of ours out of the sandbox and the containers.
check_remove_rules() {
  local cfg=$1 out rc=0 left
  if [[ -z $(ours_left) ]]; then
    fail "--remove-rules: the daemon's chains are there before it" "no CORVANE- line in any table"
  fi
  out=$(nsenter --net="$NETNS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST="$DOCKER_HOST" \
    "$BINARY" --remove-rules "$cfg" 2>"$WORK/remove.err") || rc=$?
  printf '%s\n' "$out" >"$WORK/remove.out"
  expect_eq "--remove-rules exits 0" 0 "$rc" "$WORK/remove.out" "$WORK/remove.err"
  left=$(ours_left)
  if [[ -z $left ]]; then
    pass "--remove-rules: no CORVANE- rule or chain in any table of the sandbox or the containers"
  else
    fail "--remove-rules: no CORVANE- rule or chain is left" "${left//$'\n'/ | }" "$WORK/remove.out"
  fi
  host_tables_but_dockers >"$WORK/$MODE-tables-after"
  if ! grep -qx '\*filter' "$WORK/$MODE-tables-before"; then
    fail "--remove-rules: the sandbox's tables before the daemon's first run" "no filter table listed"
  elif diff -u "$WORK/$MODE-tables-before" "$WORK/$MODE-tables-after" >"$WORK/$MODE-tables.diff"; then
    pass "--remove-rules: the sandbox's tables are as before the daemon's first run, Docker's rules aside"
  else
    fail "--remove-rules: the sandbox's tables are as before the daemon's first run" \
      "they differ, Docker's rules aside" "$WORK/$MODE-tables.diff"
  fi
}

# host_tables_but_dockers: the sandbox's tables in Docker's flavour without Docker's own chains
# and rules (every line naming a DOCKER chain or a Docker bridge: docker0, br-ID), which come and
# go as networks are made, removed and made again.
host_tables_but_dockers() {
  ns_save | grep -vE 'DOCKER|docker0|br-[0-9a-f]{12}' || true
}

# After a failure: the chains that decide, as they stand at the end.
show_rules() {
  local save
  save=$(ns_save "$FLAVOUR")
  echo "# rules at the end ($FLAVOUR): raw PREROUTING, filter FORWARD and DOCKER-USER"
  { rules raw PREROUTING <<<"$save" && rules filter FORWARD <<<"$save" && rules filter DOCKER-USER <<<"$save"; } |
    sed 's/^/#   /'
}

# What a sandbox may leave behind: its folder, namespace, cgroups, mounts, processes.
leftovers() {
  local name=$1 dir=/tmp/$1 pid
  [[ ! -e $dir ]] || echo "folder $dir"
  [[ ! -e /run/netns/$name ]] || echo "namespace $name"
  [[ ! -e /run/netns/$name-lan ]] || echo "namespace $name-lan"
  compgen -G "/sys/fs/cgroup/*/$name" >/dev/null && echo "cgroups $(compgen -G "/sys/fs/cgroup/*/$name" | head -n 1)"
  grep -qE -- " ${dir}[ /]" /proc/mounts && echo "mounts under $dir"
  for pid in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$pid/cmdline" | grep -q -- "$dir/" && echo "process ${pid#/proc/}"
  done
  return 0
}

# restart_and_check CONTAINER...: the time counts from the moment docker restart has returned.
restart_and_check() {
  local t0 names=$1 i
  for ((i = 2; i <= $#; i++)); do
    if ((i == $#)); then names+=" and ${!i}"; else names+=", ${!i}"; fi
  done
  t0=$(now)
  "$DOCKER" restart -t 0 "$@" >>"$WORK/containers.log" 2>&1 || true
  echo "# docker restart of $names took $(elapsed "$t0") s"
  check_traffic "after docker restart of $names" "$(now)" third
}

stop_combo_sandbox() {
  [[ -n ${SANDBOX_NAME:-} ]] || return 0
  lan_down
  local left
  if "$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1; then
    left=$(leftovers "$SANDBOX_NAME")
    if [[ -z $left ]]; then
      pass "sandbox removed: no folder, namespace, cgroup, mount or process left"
    else
      fail "sandbox removed" "left behind: ${left//$'\n'/, }"
    fi
  else
    fail "sandbox removed" "scripts/sandbox.sh stop failed" "$WORK/sandbox.log"
  fi
  SANDBOX_NAME=
}

# The child: one combination, its lines on standard output.
combo_main() {
  local engine=$1 flavour=$2 variant=$3
  WORK=$4
  BINARY=$5
  UDP_ECHO=$6
  PARENT=$7
  mkdir -p "$WORK"
  trap 'daemon_alive && kill -KILL "$DAEMON_PID"; stop_combo_sandbox; summary' EXIT
  trap 'exit 143' TERM
  if [[ $variant == nftables ]]; then
    run_scenario run_nftables_combo "$engine" "$flavour"
  else
    run_scenario run_combo "$engine" "$flavour" "$variant"
  fi
}

# --- the parent -----------------------------------------------------------------------------------

host_state() {
  cat /proc/sys/net/ipv4/ip_forward
  ip -o link | awk -F': ' '{print $2}' | sort
}

COMBOS=() # ENGINE-FLAVOUR-VARIANT, in the order they started
PIDS=()   # the time limit around each

# The sandbox name of a combination, as its child makes it.
combo_sandbox() {
  local e f v
  IFS=- read -r e f v <<<"$1"
  if [[ $v == shared ]]; then echo "tf-$$-${e/./}-$f"; else echo "tf-$$-${e/./}-$v-$f"; fi
}

# The check lines' name of a combination.
combo_mode() {
  local e f v
  IFS=- read -r e f v <<<"$1"
  if [[ $v == shared ]]; then echo "$e/$f"; else echo "$e/$f/$v"; fi
}

# On a signal: each child is told to stop (it removes its sandbox), then whatever is left goes.
stop_children() {
  trap - INT TERM
  local c
  kill -TERM "${PIDS[@]}" 2>/dev/null || true
  wait "${PIDS[@]}" 2>/dev/null || true
  for c in "${COMBOS[@]}"; do
    "$SANDBOX" stop --name "$(combo_sandbox "$c")" >/dev/null 2>&1 || true
    lan_down "$(combo_sandbox "$c")"
  done
  echo "# traffic suite interrupted; sandboxes removed"
  exit "$1"
}

# phase_table FOLDER: per Engine/flavour and change, how many traffic checks passed, as "#" lines.
phase_table() {
  { cat "$1"/*.out 2>/dev/null || true; } | awk '
    /^(ok|not ok) - [^ ]+: after / {
      ok = ($1 == "ok")
      line = $0
      sub(/^(ok|not ok) - /, "", line)
      combo = substr(line, 1, index(line, ":") - 1)
      rest = substr(line, length(combo) + 3)
      phase = substr(rest, 1, index(rest, ":") - 1)
      if (!(phase in seen)) { seen[phase] = 1; order[++np] = phase }
      if (!(combo in cseen)) { cseen[combo] = 1; corder[++nc] = combo }
      total[combo, phase]++
      passed[combo, phase] += ok
    }
    END {
      if (!nc) exit
      print "# traffic checks passed per change (passed/all):"
      for (p = 1; p <= np; p++) printf "#   %d. %s\n", p, order[p]
      printf "#   %-17s", "Engine"
      for (p = 1; p <= np; p++) printf " %7d", p
      print ""
      for (c = 1; c <= nc; c++) {
        printf "#   %-17s", corder[c]
        for (p = 1; p <= np; p++) {
          if ((corder[c], order[p]) in total) printf " %7s", passed[corder[c], order[p]] + 0 "/" total[corder[c], order[p]]
          else printf " %7s", "-"
        }
        print ""
      }
    }'
}

main() {
  (($# == 1)) || {
    echo "usage: $0 BINARY" >&2
    exit 2
  }
  if [[ $(id -u) != 0 ]]; then
    echo "e2e: skipped: needs root (network namespaces, Docker Engines, iptables)"
    exit 0
  fi
  local binary engine flavour variant jobs top t0=$SECONDS
  binary=$(realpath -e "$1" 2>/dev/null) || {
    echo "e2e: no such binary: $1" >&2
    exit 2
  }
  local -a engines flavours variants
  read -r -a engines <<<"${TRAFFIC_ENGINES:-20.10 26.1 28.5 29.7}"
  read -r -a flavours <<<"${TRAFFIC_FLAVOURS:-nft legacy}"
  read -r -a variants <<<"${TRAFFIC_VARIANTS:-shared own}"
  jobs=${TRAFFIC_JOBS:-$(($(nproc) / 2))}
  ((jobs >= 1)) || jobs=1
  ((jobs <= 6)) || jobs=6
  top=$(mktemp -d /tmp/corvane-traffic.XXXXXX)
  WORK=$top
  MODE=setup
  if ! cc -static -O2 -o "$top/udp_echo" "$E2E_DIR/udp_echo.c" 2>"$top/cc.log"; then
    fail "the UDP echo builds (cc -static)" "cc failed" "$top/cc.log"
    summary
    exit 1
  fi
  # The roots of the other Engines, made (at once) before the combinations run side by side.
  local -A root_pids=()
  for engine in "${engines[@]}"; do
    [[ $engine == 20.10 ]] && continue
    "$ROOT/scripts/engine-root.sh" "$engine" >/dev/null 2>"$top/root-$engine.log" &
    root_pids[$engine]=$!
  done
  # An Engine without its root is left out, with its one failed check as the reason.
  local -A no_root=()
  for engine in "${!root_pids[@]}"; do
    wait "${root_pids[$engine]}" || {
      fail "the root of Engine $engine is made" "engine-root.sh failed; Engine $engine is left out" \
        "$top/root-$engine.log"
      no_root[$engine]=1
    }
  done
  local -a kept=()
  for engine in "${engines[@]}"; do
    [[ -n ${no_root[$engine]:-} ]] || kept+=("$engine")
  done
  engines=("${kept[@]}")
  for variant in "${variants[@]}"; do
    for engine in "${engines[@]}"; do
      for flavour in "${flavours[@]}"; do
        COMBOS+=("$engine-$flavour-$variant")
      done
    done
  done
  if [[ ${TRAFFIC_NFTABLES:-1} == 1 ]]; then
    for engine in "${engines[@]}"; do
      [[ $engine == 29.7 ]] && COMBOS+=("$engine-nft-nftables")
    done
  fi
  local c before
  before=$(host_state)
  trap 'stop_children 130' INT
  trap 'stop_children 143' TERM
  for c in "${COMBOS[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    IFS=- read -r engine flavour variant <<<"$c"
    timeout -k 20 "$COMBO_TIMEOUT" "$0" --combo "$engine" "$flavour" "$variant" "$top/$c" "$binary" \
      "$top/udp_echo" "$$" >"$top/$c.out" 2>"$top/$c.err" &
    PIDS+=($!)
  done
  local i rc
  for i in "${!COMBOS[@]}"; do
    rc=0
    wait "${PIDS[$i]}" || rc=$?
    c=${COMBOS[$i]}
    grep -E '^(ok|not ok) - |^#' "$top/$c.out" || true
    PASSED=$((PASSED + $(grep -c '^ok - ' "$top/$c.out" || true)))
    FAILED=$((FAILED + $(grep -c '^not ok - ' "$top/$c.out" || true)))
    MODE=$(combo_mode "$c")
    if ((rc == 124 || rc == 137)); then
      fail "the combination ends within $COMBO_TIMEOUT s" "it was stopped" "$top/$c.err"
      "$SANDBOX" stop --name "$(combo_sandbox "$c")" >/dev/null 2>&1 || true
    elif ! grep -q '^e2e: ' "$top/$c.out"; then
      fail "the combination runs to its end" "exit status $rc, no summary" "$top/$c.err"
    fi
  done
  MODE=host
  expect_eq "the host's ip_forward and interfaces are as before" "$before" "$(host_state)"
  phase_table "$top"
  echo "# traffic suite took $((SECONDS - t0)) s with $jobs combination(s) at a time"
  if [[ ${E2E_KEEP_WORK:-0} == 1 ]]; then echo "# logs kept in $top"; else rm -rf "$top"; fi
  summary
  ((FAILED == 0))
}

if [[ ${1:-} == --combo ]]; then
  shift
  combo_main "$@"
else
  main "$@"
fi
