#!/usr/bin/env bash
# End-to-end reachability matrix: every container and a LAN host against every container address,
# on every policy's port and one that no policy names, in TCP and UDP, with real connections, on
# each Docker Engine (20.10, 26.1, 28.5), iptables flavour (nft, legacy) and rule path (per rule,
# IPTABLES_BATCH=1, IPTABLES_OWN_CHAINS=1), through Docker's and the file's changes.
#
#   e2e/matrix.sh BINARY        e.g. e2e/matrix.sh build/src/corvane-firewall (as root)
#
# Per combination, one sandbox (scripts/sandbox.sh --engine --mode), three networks and eight
# containers made as docker compose makes them (two of them on two networks, one with a port
# published on all addresses, one on 127.0.0.1 only), each serving HTTP (busybox httpd, a page
# with its own name) on every probed TCP port and a UDP echo (udp_echo.c), and a LAN namespace
# linked to the sandbox by a veth pair: a host outside the bridges, in a block that policies name,
# with a second address in no block. The daemon runs over a file of fifteen policies of every
# kind (a DNAT inside a container and one on the sandbox's link to the LAN among them).
# matrix_expect.awk works out each cell's verdict from the file's meaning and Docker's own
# openings (a network's containers reach each other; published ports); matrix_probe.c tries the
# cells of one source at once from its network namespace. The LAN sends from each of its
# addresses, from any source port and from each policy's port.
#
# Steps: the first pass; `docker network create` by someone else; `docker restart` of dx and
# srv; an Engine restart; a file edit that removes byaddr and adds late; a daemon restart. After
# each (once the daemon's passes have settled) every cell is probed, and an allowed cell that
# did not answer is tried once more 2 s later. Per step one line "ok - ENGINE/FLAVOUR/PATH: STEP:
# A allowed and open, B allowed but shut, C not allowed but open (of N cells)", "not ok" when B
# or C is not 0, with a "not ok" line for each wrong cell (at most 40 a step; the rest counted).
# Removing a policy closes its cells only on the own-chain path: the other paths never delete the
# rules of a policy that left the file, so there its cells stay open (README: what it never does).
#
# The combinations run side by side, each in its own sandbox (matrix-PID-ENGINE-FLAVOUR-PATH), as
# child processes under a time limit; their lines are printed in order, then a table of the
# counts per combination and step, then "e2e: N passed, N failed". Exits 1 when a check failed.
#
# Environment: MATRIX_ENGINES (default "20.10 26.1 28.5"), MATRIX_FLAVOURS (default
# "nft legacy"), MATRIX_PATHS (default "rule batch own"), MATRIX_JOBS (combinations at once;
# default half the processors, 1 to 6), E2E_KEEP_WORK=1 keeps the logs and cell files.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly E2E_DIR
readonly ROOT=${E2E_DIR%/e2e}
readonly SANDBOX=$ROOT/scripts/sandbox.sh
# shellcheck source=e2e/lib.sh
source "$E2E_DIR/lib.sh"

readonly COMBO_TIMEOUT=600 # seconds for one combination, set-up and removal included
readonly PROBE_MS=1200     # a cell's time limit
readonly RETRY_AFTER=2     # seconds before an allowed cell that did not answer is tried again
readonly WRONG_LINES=40    # wrong cells named per step
readonly IMAGE=corvane-busybox:latest
readonly NET_A=mx-a NET_B=mx-b NET_C=mx-c NET_OTHER=other-net
readonly LAN_IF=mxlan LAN_PEER=lan0
readonly LAN_ADDR=192.168.77.10 LAN_SPOOF=192.168.78.10 LAN_GW=192.168.77.1
readonly TCP_PORTS="8080 8082 8083 8084 8085 8086 8087 8088 8089 8090 8091 8092 8093 5353 8099"
readonly UDP_PORTS="5353"
readonly POLICY_PORTS="8080 8082 8083 8084 8085 8086 8087 8088 8089 8090 8091 8092 8093 5353"

# --- the file and its meaning ------------------------------------------------------------------

# config [edited]: three networks, eight containers' addresses and fifteen policies; "edited"
# drops byaddr and adds late. The DNAT fallback names a container that does not exist, so its
# rule goes on the sandbox's link to the LAN.
config() {
  local byaddr late=''
  byaddr='
    {"service_name": "byaddr", "from": "10.44.2.10", "to": "10.44.1.10", "port": 8082},'
  if [[ ${1:-} == edited ]]; then
    byaddr=''
    late=',
    {"service_name": "late", "from": "cli2", "to": "db", "port": 8093}'
  fi
  cat <<EOF
{
  "networks": {
    "a": {"network_name": "$NET_A", "subnet": "10.44.1.0/24", "gateway": "10.44.1.1"},
    "b": {"network_name": "$NET_B", "subnet": "10.44.2.0/24", "gateway": "10.44.2.1"},
    "c": {"network_name": "$NET_C", "subnet": "10.44.3.0/24", "gateway": "10.44.3.1"}
  },
  "ips": {
    "10.44.1.10": {"ip": "10.44.1.10", "container_name": "srv"},
    "10.44.1.11": {"ip": "10.44.1.11", "container_name": "web"},
    "10.44.3.11": {"ip": "10.44.3.11", "container_name": "web"},
    "10.44.1.20": {"ip": "10.44.1.20", "container_name": "dx"},
    "10.44.2.20": {"ip": "10.44.2.20", "container_name": "dx"},
    "10.44.2.10": {"ip": "10.44.2.10", "container_name": "cli"},
    "10.44.2.11": {"ip": "10.44.2.11", "container_name": "cli2"},
    "10.44.2.30": {"ip": "10.44.2.30", "container_name": "pub"},
    "10.44.3.10": {"ip": "10.44.3.10", "container_name": "db"},
    "10.44.3.20": {"ip": "10.44.3.20", "container_name": "ops", "selector": "tools"}
  },
  "policies": [
    {"service_name": "web", "from": "cli", "to": "srv", "port": 8080},$byaddr
    {"service_name": "block", "from": "10.44.2.0", "to": "srv", "port": 8083},
    {"service_name": "egress", "from": "srv", "port": 8084, "proto": "tcp"},
    {"service_name": "sync", "from": "cli", "to": "srv", "port": 5353, "proto": "udp"},
    {"service_name": "alt", "nat": "dnat", "selector": "dx", "to": "10.44.2.20", "port": 8086},
    {"service_name": "lan", "from": "192.168.77.0", "to": "srv", "port": 8090},
    {"service_name": "lanany", "from": "192.168.77.0", "port": 8092},
    {"service_name": "multi", "from": "db", "to": "10.44.1.11", "port": 8085},
    {"service_name": "cblock", "from": "10.44.3.0", "to": "10.44.2.30", "port": 8088},
    {"service_name": "dns", "from": "10.44.1.0", "to": "db", "port": 5353, "proto": "udp"},
    {"service_name": "tools", "from": "tools", "to": "cli2", "port": 8087},
    {"service_name": "pubout", "from": "pub", "port": 8089},
    {"service_name": "fallback", "nat": "dnat", "selector": "ghost", "to": "10.44.3.10", "port": 8091, "iface": "$LAN_IF"},
    {"service_name": "lanfb", "from": "192.168.77.0", "to": "db", "port": 8091}$late
  ]
}
EOF
}

# The world as matrix_expect.awk reads it: the file's policies in their meaning (a name stands
# for its entry's address, an address ending in .0 for its /24, no `to` for any destination) and
# what Docker itself opens.
world() {
  cat <<EOF
container srv 10.44.1.10
container web 10.44.1.11,10.44.3.11
container dx 10.44.1.20,10.44.2.20
container cli 10.44.2.10
container cli2 10.44.2.11
container pub 10.44.2.30
container db 10.44.3.10
container ops 10.44.3.20
listens dx 10.44.2.20
policy web tcp 10.44.2.10/32 10.44.1.10/32 8080
policy byaddr tcp 10.44.2.10/32 10.44.1.10/32 8082
policy block tcp 10.44.2.0/24 10.44.1.10/32 8083
policy egress tcp 10.44.1.10/32 any 8084
policy sync udp 10.44.2.10/32 10.44.1.10/32 5353
dnat dx 10.44.1.20 tcp 8086
policy lan tcp 192.168.77.0/24 10.44.1.10/32 8090
policy lanany tcp 192.168.77.0/24 any 8092
policy multi tcp 10.44.3.10/32 10.44.1.11/32 8085
policy cblock tcp 10.44.3.0/24 10.44.2.30/32 8088
policy dns udp 10.44.1.0/24 10.44.3.10/32 5353
policy tools tcp 10.44.3.20/32 10.44.2.11/32 8087
policy pubout tcp 10.44.2.30/32 any 8089
noreply pubout
policy late tcp 10.44.2.11/32 10.44.3.10/32 8093
hostdnat tcp 8091 10.44.3.10
policy lanfb tcp 192.168.77.0/24 10.44.3.10/32 8091
publish srv 10.44.1.10 8080 8880 all
publish pub 10.44.2.30 8080 8881 loopback
lan lan $LAN_ADDR,$LAN_SPOOF
gateway $LAN_GW
tcp $TCP_PORTS
udp $UDP_PORTS
sport 0 $POLICY_PORTS
EOF
}

readonly FIRST_POLICIES="web byaddr block egress sync lan lanany multi cblock dns tools pubout lanfb"

# active_after_edit PATH: the policies whose cells are open once byaddr has left the file and
# late has come. The shared chains keep a removed policy's rules; own chains are rewritten whole.
active_after_edit() {
  local keep=byaddr
  [[ $1 == own ]] && keep=
  echo "${FIRST_POLICIES/byaddr/$keep} late"
}

# expect ENGINE ACTIVE DIR: the cells and their verdicts into DIR.
expect() {
  mkdir -p "$3"
  rm -f "$3"/cells.* "$3/expect"
  world | awk -v engine="$1" -v active="$2" -v out="$3" -f "$E2E_DIR/matrix_expect.awk"
}

# --- the probes ---------------------------------------------------------------------------------

# probe_source SOURCE CELLS OUT: the cells of one source from its network namespace.
probe_source() {
  local src=$1 cells=$2 out=$3 pid
  if [[ $src == lan ]]; then
    nsenter --net="/run/netns/$LAN_NS" "$PROBE" "$PROBE_MS" <"$cells" >"$out" 2>&1 || true
    return
  fi
  pid=$(container_pid "$src")
  if [[ -z $pid || $pid == 0 ]]; then
    awk '{print $1, "error no process for the source"}' "$cells" >"$out"
    return
  fi
  nsenter -t "$pid" -n -- "$PROBE" "$PROBE_MS" <"$cells" >"$out" 2>&1 || true
}

# probe_all DIR SUFFIX: every source's cells of DIR at once; results in DIR/got.SOURCE.SUFFIX.
probe_all() {
  local dir=$1 suffix=$2 f src
  local -a jobs=()
  for f in "$dir"/cells.*; do
    [[ -s $f ]] || continue
    src=${f##*/cells.}
    probe_source "$src" "$f" "$dir/got.$src.$suffix" &
    jobs+=($!)
  done
  wait "${jobs[@]}" 2>/dev/null || true
}

# judge EXPECT GOT...: per cell "ID VERDICT RESULT CLASS", CLASS one of open (allowed and open),
# shut (not allowed and shut), allowed-shut, denied-open, error. A later GOT file overrides.
judge() {
  local expect=$1
  shift
  awk '
    FILENAME == ARGV[1] { want[$1] = $2; next }
    { id = $1; $1 = ""; got[id] = substr($0, 2) }
    END {
      for (id in want) {
        w = want[id]
        g = (id in got) ? got[id] : "error no result"
        if (g ~ /^error/) c = "error"
        else if (w == "shut") c = g == "timeout" ? "shut" : "denied-open"
        else if (w == "host") c = g ~ /^answered/ ? "denied-open" : "shut"
        else if (w == "refused") c = g == "refused" ? "open" : "allowed-shut"
        else if (w == "echo") c = g ~ /^answered echo:/ ? "open" : "allowed-shut"
        else c = g == "answered " w ? "open" : "allowed-shut"
        gsub(/ /, "_", g)
        print id, w, g, c
      }
    }' "$expect" "$@"
}

# check_step STEP: probes every cell of the step and reports the counts and each wrong cell.
check_step() {
  local step=$1 active=$2 dir counts wrong open ashut dopen errors shut n
  STEPS=$((STEPS + 1))
  dir=$WORK/cells/$STEPS
  expect "$ENGINE" "$active" "$dir"
  probe_all "$dir" 1
  judge "$dir/expect" "$dir"/got.*.1 >"$dir/judged.1"
  # An allowed cell that did not answer gets one more try, the others keep their first result.
  if grep -q ' allowed-shut$' "$dir/judged.1"; then
    sleep "$RETRY_AFTER"
    mkdir -p "$dir/retry"
    awk '$4 == "allowed-shut" {print $1}' "$dir/judged.1" | sort >"$dir/retry.ids"
    local f
    for f in "$dir"/cells.*; do
      awk 'NR == FNR {want[$1] = 1; next} $1 in want' "$dir/retry.ids" "$f" >"$dir/retry/${f##*/}"
    done
    awk '{print $1, $2}' "$dir/expect" >"$dir/retry/expect"
    probe_all "$dir/retry" 2
    judge "$dir/expect" "$dir"/got.*.1 "$dir"/retry/got.*.2 >"$dir/judged"
  else
    cp "$dir/judged.1" "$dir/judged"
  fi
  counts=$(awk '{n[$4]++} END {printf "%d %d %d %d %d %d", n["open"], n["allowed-shut"], n["denied-open"], n["error"], n["shut"], NR}' "$dir/judged")
  read -r open ashut dopen errors shut n <<<"$counts"
  local line="$step: $open allowed and open, $ashut allowed but shut, $dopen not allowed but open (of $n cells; $shut shut as they must be${errors:+, $errors not tried})"
  [[ $errors != 0 ]] || line=${line/, 0 not tried/}
  if ((ashut == 0 && dopen == 0 && errors == 0 && n > 0)); then
    pass "$line"
    return
  fi
  fail "$line" "wrong cells follow"
  wrong=$(awk '$4 != "open" && $4 != "shut"' "$dir/judged" | sort)
  local id w g c src from sport proto dst port k=0
  while read -r id w g c; do
    k=$((k + 1))
    ((k <= WRONG_LINES)) || continue
    IFS=/ read -r src from sport proto dst port <<<"$id"
    [[ $from == - ]] && from=
    FAILED=$((FAILED + 1))
    printf 'not ok - %s: %s: cell %s%s%s -> %s:%s %s: expected %s, got %s (%s)\n' "$MODE" "$step" \
      "$src" "${from:+ from $from}" "$( ((sport == 0)) || echo ":$sport")" "$dst" "$port" "$proto" \
      "$w" "${g//_/ }" "$c"
  done <<<"$wrong"
  ((k <= WRONG_LINES)) || echo "# $((k - WRONG_LINES)) more wrong cells in this step (E2E_KEEP_WORK=1 keeps $dir/judged)"
}

# --- set-up -------------------------------------------------------------------------------------

# The server command: a page with the container's name on every probed TCP port, the UDP echo.
# dx serves on its second address only (it comes with its second network), so that its first
# answers on 8086 only through the DNAT.
serve_cmd() {
  local name=$1 listen=${2:-}
  # shellcheck disable=SC2016 # expanded by the shell inside the container
  local head='mkdir -p /tmp/w; echo '$name' >/tmp/w/index.html; udp_echo serve 5353 & '
  if [[ -n $listen ]]; then
    # shellcheck disable=SC2016
    echo "$head"'for p in '"$TCP_PORTS"'; do (until httpd -f -p '"$listen"':$p -h /tmp/w; do sleep 0.2; done) & done; exec sleep 2147483647'
  else
    # shellcheck disable=SC2016
    echo "$head"'for p in '"$TCP_PORTS"'; do httpd -p $p -h /tmp/w; done; exec sleep 2147483647'
  fi
}

# make_container NAME NETWORK IP [OPTION...]: created on its network with its address.
make_container() {
  local name=$1 net=$2 ip=$3 listen=
  shift 3
  [[ $name == dx ]] && listen=10.44.2.20
  "$DOCKER" create --name "$name" --restart always --stop-timeout 1 --network "$net" --ip "$ip" \
    "$@" "$IMAGE" sh -c "$(serve_cmd "$name" "$listen")" >>"$WORK/containers.log" 2>&1 &&
    "$DOCKER" cp "$UDP_ECHO" "$name:/bin/udp_echo" >>"$WORK/containers.log" 2>&1
}

readonly CONTAINERS="srv web dx cli cli2 pub db ops"

# mx-b does not masquerade, so that replies to its containers carry their own addresses (on
# Engine 28 they meet the raw table's drops).
start_world() {
  local out=$WORK/containers.log
  "$DOCKER" network create --subnet 10.44.1.0/24 --gateway 10.44.1.1 "$NET_A" >>"$out" 2>&1 &&
    "$DOCKER" network create --subnet 10.44.2.0/24 --gateway 10.44.2.1 \
      -o com.docker.network.bridge.enable_ip_masquerade=false "$NET_B" >>"$out" 2>&1 &&
    "$DOCKER" network create --subnet 10.44.3.0/24 --gateway 10.44.3.1 "$NET_C" >>"$out" 2>&1 &&
    make_container srv "$NET_A" 10.44.1.10 -p 8880:8080 &&
    make_container web "$NET_A" 10.44.1.11 &&
    make_container dx "$NET_A" 10.44.1.20 &&
    make_container cli "$NET_B" 10.44.2.10 &&
    make_container cli2 "$NET_B" 10.44.2.11 &&
    make_container pub "$NET_B" 10.44.2.30 -p 127.0.0.1:8881:8080 &&
    make_container db "$NET_C" 10.44.3.10 &&
    make_container ops "$NET_C" 10.44.3.20 &&
    "$DOCKER" network connect --ip 10.44.3.11 "$NET_C" web >>"$out" 2>&1 &&
    "$DOCKER" network connect --ip 10.44.2.20 "$NET_B" dx >>"$out" 2>&1 &&
    start_containers >>"$out" 2>&1 &&
    wait_true 20 serving
}

# shellcheck disable=SC2086 # one name a word
start_containers() { "$DOCKER" start $CONTAINERS; }

# Every container runs and listens on all its ports.
serving() {
  local c pid n want
  want=$(($(wc -w <<<"$TCP_PORTS") + 1))
  for c in $CONTAINERS; do
    pid=$(container_pid "$c")
    [[ -n $pid && $pid != 0 ]] || return 1
    n=$(nsenter -t "$pid" -n -- ss -Hln 2>/dev/null | wc -l)
    ((n >= want)) || return 1
  done
}

# The LAN: a namespace of its own whose veth peer sits in the sandbox. The sandbox routes its
# block and the second address to it; it routes the bridges' subnets through the sandbox.
start_lan() {
  ip netns add "$LAN_NS" &&
    ip -n "$LAN_NS" link set lo up &&
    ip -n "$SANDBOX_NETNS" link add "$LAN_IF" type veth peer name "$LAN_PEER" netns "$LAN_NS" &&
    ip -n "$SANDBOX_NETNS" addr add "$LAN_GW/24" dev "$LAN_IF" &&
    ip -n "$SANDBOX_NETNS" link set "$LAN_IF" up &&
    ip -n "$LAN_NS" addr add "$LAN_ADDR/24" dev "$LAN_PEER" &&
    ip -n "$LAN_NS" addr add "$LAN_SPOOF/32" dev "$LAN_PEER" &&
    ip -n "$LAN_NS" link set "$LAN_PEER" up &&
    ip -n "$LAN_NS" route add 10.44.0.0/16 via "$LAN_GW" &&
    ip -n "$SANDBOX_NETNS" route add "$LAN_SPOOF/32" via "$LAN_ADDR"
}

stop_lan() {
  [[ -n ${LAN_NS:-} && -e /run/netns/$LAN_NS ]] || return 0
  ip netns del "$LAN_NS" || true
}

# --- the steps ----------------------------------------------------------------------------------

# settled SECONDS: the daemon's passes have settled; a failure is reported.
settled() {
  if settle 3 "$1"; then return 0; fi
  fail "the daemon's passes settle" "still busy or no pass completed after $1 s" "$DAEMON_ERR"
  return 1
}

# after_mark MARK MESSAGE: the log holds MESSAGE from line MARK on.
after_mark() { [[ $(msgs_from "$DAEMON_ERR" "$1" | grep -cxF -- "$2") != 0 ]]; }

# reloaded_and_passed MARK: from line MARK on, the reload of the file and then a pass's end.
reloaded_and_passed() {
  msgs_from "$DAEMON_ERR" "$1" | awk '
    $0 == "MAIN: config file change detected, reloading and reconciling" {seen = 1}
    seen && $0 == "FIREWALL: full reconciliation completed" {done = 1}
    END {exit !done}'
}

run_combo() {
  local engine=$1 flavour=$2 path=$3 cfg t0 mark active
  local -a env=()
  case $path in
    batch) env=(IPTABLES_BATCH=1) ;;
    own) env=(IPTABLES_OWN_CHAINS=1) ;;
  esac
  MODE=$engine/$flavour/$path
  ENGINE=$engine
  FLAVOUR=$flavour
  mkdir -p "$(dirname "$WORK/$MODE")"
  SANDBOX_NAME=matrix-$PARENT-${engine/./}-$flavour-$path
  LAN_NS=$SANDBOX_NAME-lan
  sandbox_up "$SANDBOX_NAME" "$flavour" "$engine" || return
  pass "sandbox $SANDBOX_NAME: $(grep 'ready in' "$WORK/sandbox.log" | tail -n 1 | sed 's/^sandbox.sh: //')"
  if ! start_world; then
    fail "networks and containers are made and serve" "see the log" "$WORK/containers.log"
    return
  fi
  if ! start_lan; then
    fail "the LAN namespace $LAN_NS is linked to the sandbox" "ip failed"
    return
  fi
  pass "networks $NET_A, $NET_B, $NET_C, containers $CONTAINERS serving, LAN $LAN_NS linked"

  cfg=$WORK/networks.json
  config >"$cfg"
  t0=$(now)
  daemon_start matrix "$cfg" "${env[@]}"
  if ! wait_completed 1 40; then
    fail "first pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$DAEMON_ERR"
    return
  fi
  pass "first pass completes ($(elapsed "$t0") s)"
  # pub's network does not masquerade and pubout names no `to`: on an Engine that drops in raw,
  # no accept could let its replies back without letting anyone who sends from port 8089 in, so
  # the daemon places none and says so.
  if [[ ${ENGINE%%.*} -ge 28 ]]; then
    local warning="FIREWALL: WARNING policy[12] the replies to 10.44.2.30 keep its address (its network does not masquerade) and may come from anywhere: they get no raw accept"
    if after_mark 1 "$warning"; then
      pass "the first pass says that pubout's replies get no raw accept"
    else
      fail "the first pass says that pubout's replies get no raw accept" "no such line" "$DAEMON_ERR"
    fi
  fi
  active=$FIRST_POLICIES
  settled 40 && check_step "after the first pass" "$active"

  "$DOCKER" network create "$NET_OTHER" >>"$WORK/containers.log" 2>&1 || true
  settled 40 && check_step "after docker network create by someone else" "$active"

  "$DOCKER" restart -t 0 dx srv >>"$WORK/containers.log" 2>&1 || true
  wait_true 20 serving || fail "dx and srv serve again after docker restart" "not within 20 s"
  settled 40 && check_step "after docker restart of dx and srv" "$active"

  mark=$(log_mark "$DAEMON_ERR")
  if "$SANDBOX" daemon-stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 &&
    "$SANDBOX" daemon-start --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 &&
    wait_true 30 serving; then
    if wait_true 40 after_mark "$mark" "EVENTS: subscribed to container start events, running a full pass"; then
      settled 40 && check_step "after an Engine restart" "$active"
    else
      fail "the daemon subscribes again after an Engine restart" "no line within 40 s" "$DAEMON_ERR"
    fi
  else
    fail "Engine restart" "daemon-stop, daemon-start or the containers' return failed" "$WORK/sandbox.log"
  fi

  mark=$(log_mark "$DAEMON_ERR")
  config edited | write_atomically "$cfg"
  active=$(active_after_edit "$path")
  if wait_true 20 reloaded_and_passed "$mark"; then
    settled 40 && check_step "after the file drops byaddr and adds late" "$active"
  else
    fail "a pass after the file's edit" "no reload and completed pass within 20 s" "$DAEMON_ERR"
  fi

  daemon_stop TERM
  expect_eq "the daemon stops on SIGTERM with status 0" 0 "$DAEMON_RC" "$DAEMON_ERR"
  t0=$(now)
  daemon_start matrix-again "$cfg" "${env[@]}"
  if wait_completed 1 40; then
    settled 40 && check_step "after a daemon restart" "$active"
  else
    fail "the restarted daemon's first pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$DAEMON_ERR"
  fi
  if daemon_alive; then pass "the daemon ran to the end"; else fail "the daemon ran to the end" "it ended" "$DAEMON_ERR"; fi
  daemon_stop TERM
}

stop_combo() {
  stop_lan
  [[ -n ${SANDBOX_NAME:-} ]] || return 0
  if ! "$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1; then
    fail "sandbox removed" "scripts/sandbox.sh stop failed" "$WORK/sandbox.log"
  elif [[ -e /run/netns/$SANDBOX_NAME || -e /run/netns/$LAN_NS || -e /tmp/$SANDBOX_NAME ]]; then
    fail "sandbox and LAN removed" "a namespace or /tmp/$SANDBOX_NAME is left"
  else
    pass "sandbox and LAN namespace removed"
  fi
  SANDBOX_NAME=
}

# The child: one combination, its lines on standard output.
combo_main() {
  local engine=$1 flavour=$2 path=$3
  WORK=$4
  BINARY=$5
  UDP_ECHO=$6
  PROBE=$7
  PARENT=$8
  STEPS=0
  mkdir -p "$WORK"
  trap 'daemon_alive && kill -KILL "$DAEMON_PID"; stop_combo; summary' EXIT
  trap 'exit 143' TERM
  run_scenario run_combo "$engine" "$flavour" "$path"
}

# --- the parent -----------------------------------------------------------------------------------

COMBOS=() # ENGINE-FLAVOUR-PATH, in the order they started
PIDS=()

combo_sandbox() {
  local e f p
  IFS=- read -r e f p <<<"$1"
  echo "matrix-$$-${e/./}-$f-$p"
}

stop_children() {
  trap - INT TERM
  local c
  kill -TERM "${PIDS[@]}" 2>/dev/null || true
  wait "${PIDS[@]}" 2>/dev/null || true
  for c in "${COMBOS[@]}"; do
    "$SANDBOX" stop --name "$(combo_sandbox "$c")" >/dev/null 2>&1 || true
    [[ ! -e /run/netns/$(combo_sandbox "$c")-lan ]] || ip netns del "$(combo_sandbox "$c")-lan" || true
  done
  echo "# matrix suite interrupted; sandboxes removed"
  exit "$1"
}

# figures FOLDER: per combination and step, "open/allowed-but-shut/not-allowed-but-open".
figures() {
  cat "$1"/*.out 2>/dev/null | awk '
    /^(ok|not ok) - [^ ]+: after [^:]*: [0-9]+ allowed and open/ {
      line = $0
      sub(/^(ok|not ok) - /, "", line)
      combo = substr(line, 1, index(line, ":") - 1)
      rest = substr(line, length(combo) + 3)
      step = substr(rest, 1, index(rest, ":") - 1)
      split(substr(rest, length(step) + 3), w, " ")
      if (!(step in seen)) { seen[step] = 1; order[++ns] = step }
      if (!(combo in cseen)) { cseen[combo] = 1; corder[++nc] = combo }
      cell[combo, step] = w[1] "/" w[5] "/" w[9]
    }
    END {
      if (!nc) exit
      print "# cells per step: allowed and open / allowed but shut / not allowed but open"
      for (s = 1; s <= ns; s++) printf "#   %d. %s\n", s, order[s]
      printf "#   %-18s", "combination"
      for (s = 1; s <= ns; s++) printf " %12d", s
      print ""
      for (c = 1; c <= nc; c++) {
        printf "#   %-18s", corder[c]
        for (s = 1; s <= ns; s++) printf " %12s", ((corder[c], order[s]) in cell) ? cell[corder[c], order[s]] : "-"
        print ""
      }
    }'
}

host_state() {
  cat /proc/sys/net/ipv4/ip_forward
  ip -o link | awk -F': ' '{print $2}' | sort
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
  local binary engine flavour path jobs top t0=$SECONDS
  binary=$(realpath -e "$1" 2>/dev/null) || {
    echo "e2e: no such binary: $1" >&2
    exit 2
  }
  local -a engines flavours paths
  read -r -a engines <<<"${MATRIX_ENGINES:-20.10 26.1 28.5}"
  read -r -a flavours <<<"${MATRIX_FLAVOURS:-nft legacy}"
  read -r -a paths <<<"${MATRIX_PATHS:-rule batch own}"
  jobs=${MATRIX_JOBS:-$(($(nproc) / 2))}
  ((jobs >= 1)) || jobs=1
  ((jobs <= 6)) || jobs=6
  top=$(mktemp -d /tmp/matrix-suite.XXXXXX)
  WORK=$top
  MODE=setup
  if ! cc -static -O2 -o "$top/udp_echo" "$E2E_DIR/udp_echo.c" 2>"$top/cc.log" ||
    ! cc -static -O2 -Wall -Wextra -Werror -o "$top/matrix_probe" "$E2E_DIR/matrix_probe.c" 2>>"$top/cc.log"; then
    fail "the UDP echo and the probe build (cc -static)" "cc failed" "$top/cc.log"
    summary
    exit 1
  fi
  local -A root_pids=()
  for engine in "${engines[@]}"; do
    [[ $engine == 20.10 ]] && continue
    "$ROOT/scripts/engine-root.sh" "$engine" >/dev/null 2>"$top/root-$engine.log" &
    root_pids[$engine]=$!
  done
  for engine in "${!root_pids[@]}"; do
    wait "${root_pids[$engine]}" ||
      fail "the root of Engine $engine is made" "engine-root.sh failed" "$top/root-$engine.log"
  done
  for path in "${paths[@]}"; do
    for engine in "${engines[@]}"; do
      for flavour in "${flavours[@]}"; do
        COMBOS+=("$engine-$flavour-$path")
      done
    done
  done
  local c before
  before=$(host_state)
  trap 'stop_children 130' INT
  trap 'stop_children 143' TERM
  for c in "${COMBOS[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    IFS=- read -r engine flavour path <<<"$c"
    timeout -k 20 "$COMBO_TIMEOUT" "$0" --combo "$engine" "$flavour" "$path" "$top/$c" "$binary" \
      "$top/udp_echo" "$top/matrix_probe" "$$" >"$top/$c.out" 2>"$top/$c.err" &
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
    IFS=- read -r engine flavour path <<<"$c"
    MODE=$engine/$flavour/$path
    if ((rc == 124 || rc == 137)); then
      fail "the combination ends within $COMBO_TIMEOUT s" "it was stopped" "$top/$c.err"
      "$SANDBOX" stop --name "$(combo_sandbox "$c")" >/dev/null 2>&1 || true
      [[ ! -e /run/netns/$(combo_sandbox "$c")-lan ]] || ip netns del "$(combo_sandbox "$c")-lan" || true
    elif ! grep -q '^e2e: ' "$top/$c.out"; then
      fail "the combination runs to its end" "exit status $rc, no summary" "$top/$c.err"
    fi
  done
  MODE=host
  expect_eq "the host's ip_forward and interfaces are as before" "$before" "$(host_state)"
  figures "$top"
  echo "# matrix suite took $((SECONDS - t0)) s with $jobs combination(s) at a time"
  if [[ ${E2E_KEEP_WORK:-0} == 1 ]]; then echo "# logs kept in $top"; else rm -rf "$top"; fi
  summary
  ((FAILED == 0))
}

if [[ ${1:-} == --combo ]]; then
  shift
  combo_main "$@"
elif [[ ${1:-} == --expect ]]; then
  # --expect ENGINE ACTIVE DIR: only the cells and their verdicts (for matrix_expect_test.sh).
  shift
  expect "$@"
else
  main "$@"
fi
