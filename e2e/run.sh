#!/usr/bin/env bash
# End-to-end suite: the real corvane-firewall against a real Docker Engine and real iptables, in a
# sandbox network namespace (scripts/sandbox.sh), once with each iptables mode (nft, legacy).
#
#   e2e/run.sh BINARY        e.g. e2e/run.sh build/src/corvane-firewall (as root)
#
# Per mode: one sandbox, four containers started beforehand on the default bridge (srv serves HTTP
# on 8080 and 8081, cli is a client, dx serves on its second address only, idle never runs), then the
# daemon a few times over networks.json files written here:
#   1. the first pass (networks, addresses, every kind of policy, log order), real traffic allowed
#      and refused, a second pass after a whitespace edit that changes no rule, the watcher (an added
#      policy, a touch, a broken edit, its repair) and SIGTERM;
#   2. SIGTERM during the first pass (default action: no stop lines), inside the 10-second wait
#      for a created container; then DEBUG=1 with a container that does not exist (no wait, the
#      attach error), a restart that changes no rule, SIGINT;
#      then a file that names a missing container with the first 12 digits of dx's ID: dx gets
#      neither the file's address nor the DNAT rule, which a connection shows (e2e/id_prefix.sh);
#   3. the Engine stopped under the running daemon and started again;
#   4. the default-route trap: a forward source started on the default bridge and attached to a
#      network whose name sorts after "bridge" (e2e/routes.sh);
#   5. own chains: a forward and a DNAT policy that leave the file stop their traffic at the next
#      pass, and --remove-rules takes every chain of ours out; a daemon restarted with a file
#      that dropped the DNAT policy takes out the chain left in the container, and --remove-rules
#      with that file takes out what a daemon left for the older one (e2e/own_chains.sh);
#   6. a revoked flow ends: with own chains, open TCP streams through a forward and a DNAT
#      policy that leave the file stop within that pass, another policy's stream goes on
#      (e2e/revocation.sh);
#   7. the default mode with an edited policy: its older rule and flow stay beside the new one,
#      and --remove-rules with the edited file takes both out by the policy's comment
#      (e2e/own_chains.sh).
# In mode nft it also runs the Docker client's smoke test (e2e/docker_smoke_test) against the
# sandbox's Engine. Prints "ok - ..." or "not ok - ..." per check and "e2e: N passed, N failed" at
# the end, also when the suite ends early; exits 1 when a check failed. The sandbox is removed on
# every way out. Each scenario runs through run_scenario (e2e/lib.sh): a failing command inside
# it does not end the suite, and the checks after it report what is missing.
#
# Environment: E2E_MODES (default "nft legacy") picks the modes; E2E_SANDBOX_PREFIX (default
# corvane-e2e) begins the sandboxes' names, which go on with the pid; E2E_KEEP_WORK=1 keeps the daemon's
# logs and the files written (their folder is printed at the end).
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly E2E_DIR
readonly ROOT=${E2E_DIR%/e2e}
readonly SANDBOX=$ROOT/scripts/sandbox.sh
# shellcheck source=e2e/lib.sh
source "$E2E_DIR/lib.sh"
# shellcheck source=e2e/lifecycle.sh
source "$E2E_DIR/lifecycle.sh"
# shellcheck source=e2e/routes.sh
source "$E2E_DIR/routes.sh"
# shellcheck source=e2e/own_chains.sh
source "$E2E_DIR/own_chains.sh"
# shellcheck source=e2e/revocation.sh
source "$E2E_DIR/revocation.sh"
# shellcheck source=e2e/id_prefix.sh
source "$E2E_DIR/id_prefix.sh"

if (($# != 1)); then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
if [[ $(id -u) != 0 ]]; then
  echo "e2e: skipped: needs root (network namespaces, a Docker Engine, iptables)"
  exit 0
fi
BINARY=$(realpath -e "$1" 2>/dev/null) || {
  echo "e2e: no such binary: $1" >&2
  exit 2
}
[[ -x $BINARY ]] || {
  echo "e2e: not executable: $BINARY" >&2
  exit 2
}
readonly BINARY
# build/src/corvane-firewall -> build/e2e/docker_smoke_test
SMOKE=$(dirname "$(dirname "$BINARY")")/e2e/docker_smoke_test
readonly SMOKE
read -r -a MODES <<<"${E2E_MODES:-nft legacy}"

readonly IMAGE=corvane-busybox:latest
readonly NET_A=app-front # both names sort before "bridge", so Docker routes the containers'
readonly NET_B=app-back  # default traffic through them and not through the default bridge
readonly IFACE=e2e0      # the host interface of the fallback DNAT rule (need not exist)

WORK=$(mktemp -d /tmp/corvane-e2e.XXXXXX)
readonly WORK
SANDBOX_NAME=
FINAL_SAVE= # the rules at the end of scenario 1, which scenario 2 compares with
FINAL_DX=

LAST_ERROR= # the last command that failed outside a scenario, for the report of an early end
trap 'LAST_ERROR="line $LINENO: $BASH_COMMAND (status $?)"' ERR

cleanup() {
  local rc=$?
  trap - EXIT INT TERM ERR
  if ! early_end_report "$rc" "$LAST_ERROR"; then ((rc != 0)) || rc=1; fi
  if daemon_alive; then
    kill -KILL "$DAEMON_PID" 2>/dev/null || true
    wait "$DAEMON_PID" 2>/dev/null || true
  fi
  if [[ -n $SANDBOX_NAME ]]; then
    "$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 ||
      echo "e2e: warning: stopping sandbox $SANDBOX_NAME failed (see $WORK/sandbox.log)" >&2
  fi
  if [[ ${E2E_KEEP_WORK:-0} == 1 ]]; then
    echo "# logs and files kept in $WORK"
  else
    rm -rf "$WORK"
  fi
  exit "$rc"
}
trap cleanup EXIT
interrupted() {
  echo "e2e: interrupted by SIG$1 after $PASSED passed, $FAILED failed; cleaning up"
  SUMMARY_DONE=1
  exit "$2"
}
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM

# --- networks.json ----------------------------------------------------------------------------

# config_full [EXTRA_IPS [EXTRA_POLICIES]]: two networks (one subnet not in canonical form), four
# addresses, and a policy of every kind. Extras are JSON members/elements with a leading comma.
config_full() {
  cat <<EOF
{
  "networks": {
    "front": {"network_name": "$NET_A", "subnet": "10.41.1.7/24", "gateway": "10.41.1.1"},
    "back": {"network_name": "$NET_B", "subnet": "10.41.2.0/24", "gateway": "10.41.2.1"}
  },
  "ips": {
    "10.41.1.10": {"ip": "10.41.1.10", "container_name": "srv", "selector": "web", "service_name": "http"},
    "10.41.2.10": {"ip": "10.41.2.10", "container_name": "cli", "selector": "client"},
    "10.41.1.20": {"ip": "10.41.1.20", "container_name": "dx", "selector": "dx-front"},
    "10.41.2.20": {"ip": "10.41.2.20", "container_name": "dx", "selector": "dx-back"}${1:-}
  },
  "policies": [
    {"service_name": "http", "name": "web", "from": "cli", "to": "srv", "port": 8080},
    {"service_name": "metrics", "from": "10.41.2.10", "to": "10.41.1.20", "port": 9100, "proto": "tcp"},
    {"service_name": "backnet", "from": "10.41.2.0", "to": "srv", "port": 8443},
    {"service_name": "sync", "from": "cli-9", "to": "srv-9", "port": 5353, "proto": "udp"},
    {"service_name": "egress", "from": "srv", "port": 53, "proto": "udp"},
    {"service_name": "alt", "nat": "dnat", "selector": "dx", "to": "dx-back", "port": 8080},
    {"service_name": "fallback", "name": "edge", "nat": "dnat", "selector": "idle", "to": "10.41.1.10",
     "port": 9090, "iface": "$IFACE"},
    {"service_name": "lonely", "to": "srv"},
    {"service_name": "nowhere", "from": "nobody", "to": "srv", "port": 1}${2:-}
  ]
}
EOF
}

readonly LATE_POLICIES=',
    {"service_name": "late", "from": "cli", "to": "srv", "port": 8081},
    {"service_name": "alt2", "nat": "dnat", "selector": "dx", "to": "dx-back", "port": 8081}'
readonly GHOST_IP=',
    "10.41.2.99": {"ip": "10.41.2.99", "container_name": "ghost"}'
# idle is created and never started: the pass waits the whole 10 s for it.
readonly IDLE_IP=',
    "10.41.2.98": {"ip": "10.41.2.98", "container_name": "idle"}'

# One network, one address, the same forward and container DNAT rules as config_full.
config_small() {
  cat <<EOF
{
  "networks": {"front": {"network_name": "$NET_A", "subnet": "10.41.1.0/24", "gateway": "10.41.1.1"}},
  "ips": {"10.41.1.10": {"ip": "10.41.1.10", "container_name": "srv"}},
  "policies": [
    {"service_name": "http", "name": "web", "from": "10.41.2.10", "to": "10.41.1.10", "port": 8080},
    {"service_name": "alt", "nat": "dnat", "selector": "dx", "to": "10.41.2.20", "port": 8080}
  ]
}
EOF
}

# The rules that config_full makes, as iptables-save prints them.
set_expected_rules() {
  local c=$FWD_CHAIN
  R_STATE="-A $c -m state --state RELATED,ESTABLISHED -j ACCEPT"
  R_WEB="-A $c -s 10.41.2.10/32 -d 10.41.1.10/32 -p tcp -m tcp --dport 8080 -m comment --comment web-http -j ACCEPT"
  R_METRICS="-A $c -s 10.41.2.10/32 -d 10.41.1.20/32 -p tcp -m tcp --dport 9100 -m comment --comment metrics -j ACCEPT"
  R_BACKNET="-A $c -s 10.41.2.0/24 -d 10.41.1.10/32 -p tcp -m tcp --dport 8443 -m comment --comment backnet -j ACCEPT"
  R_SYNC="-A $c -s 10.41.2.10/32 -d 10.41.1.10/32 -p udp -m udp --dport 5353 -m comment --comment sync -j ACCEPT"
  R_EGRESS="-A $c -s 10.41.1.10/32 -p udp -m udp --dport 53 -m comment --comment egress -j ACCEPT"
  R_LATE="-A $c -s 10.41.2.10/32 -d 10.41.1.10/32 -p tcp -m tcp --dport 8081 -m comment --comment late -j ACCEPT"
  R_ALT="-A PREROUTING -p tcp -m tcp --dport 8080 -m comment --comment alt -j DNAT --to-destination 10.41.2.20:8080"
  R_ALT2="-A PREROUTING -p tcp -m tcp --dport 8081 -m comment --comment alt2 -j DNAT --to-destination 10.41.2.20:8081"
  R_EDGE="-A PREROUTING -i $IFACE -p tcp -m tcp --dport 9090 -m comment --comment edge-fallback -j DNAT --to-destination 10.41.1.10:9090"
}

# --- checks shared by the scenarios -----------------------------------------------------------

# expect_single_rules DESCRIPTION SAVE-TEXT TABLE CHAIN RULE...: each rule once in TABLE/CHAIN.
expect_single_rules() {
  local what=$1 save=$2 table=$3 chain=$4 r n bad=
  shift 4
  for r in "$@"; do
    n=$(rules "$table" "$chain" <<<"$save" | count_rule "$r")
    [[ $n == 1 ]] || bad+="${bad:+; }$n x '$r'"
  done
  if [[ -z $bad ]]; then
    pass "$what"
  else
    printf '%s\n' "$save" >"$WORK/save.txt"
    fail "$what" "$bad" "$WORK/save.txt"
  fi
}

# expect_same_rules DESCRIPTION BEFORE AFTER: the same rules (as a multiset) and chain sizes.
# Every listing compared here holds rules: an empty one means the listing failed.
expect_same_rules() {
  local sizes diff_out
  if ! grep -q '^-A ' <<<"$2" || ! grep -q '^-A ' <<<"$3"; then
    fail "$1" "a listing holds no rule (before: $(grep -c '^-A ' <<<"$2") rules, after: $(grep -c '^-A ' <<<"$3") rules)"
    return
  fi
  sizes=$(chain_sizes <<<"$3" | awk '{n += $2; c++} END {printf "%d rules in %d chains", n, c}')
  if diff_out=$(diff <(sort <<<"$2") <(sort <<<"$3")); then
    pass "$1 ($sizes)"
  else
    printf '%s\n' "$diff_out" >"$WORK/rules.diff"
    fail "$1" "rules differ (< before, > after)" "$WORK/rules.diff"
  fi
}

# expect_stop_lines DESCRIPTION FILE FROM SIGNAL-NAME: exit status 0 and the two stop lines.
expect_stop_lines() {
  local order
  expect_eq "$1: exit status" 0 "$DAEMON_RC" "$2"
  if order=$(in_order "$2" "$3" "MAIN: received signal $4, shutting down" "MAIN: shutdown complete"); then
    pass "$1: \"MAIN: received signal $4, shutting down\" then \"MAIN: shutdown complete\""
  else
    fail "$1: stop lines" "$order" "$2"
  fi
}

# expect_msgs DESCRIPTION FILE FROM GROUP...: in_order as a check.
expect_msgs() {
  local what=$1 file=$2 out
  shift 2
  if out=$(in_order "$file" "$@"); then pass "$what"; else fail "$what" "$out" "$file"; fi
}

# --- the Docker client smoke test -------------------------------------------------------------

run_smoke_test() {
  if [[ ! -x $SMOKE ]]; then
    fail "docker client smoke test" "$SMOKE is not built"
    return
  fi
  local out=$WORK/smoke.out rc=0 line name seen=0 lines
  CORVANE_SANDBOX_DOCKER_HOST=$DOCKER_HOST timeout 180 "$SMOKE" --gtest_color=no >"$out" 2>&1 || rc=$?
  mapfile -t lines <"$out"
  for line in "${lines[@]}"; do
    if [[ $line =~ ^\[\ +(OK|FAILED|SKIPPED)\ +\]\ ([A-Za-z0-9_./]+)\ \([0-9]+\ ms\)$ ]]; then
      seen=$((seen + 1))
      name=${BASH_REMATCH[2]}
      case ${BASH_REMATCH[1]} in
        OK) pass "docker client against the real Engine: $name" ;;
        SKIPPED) fail "docker client against the real Engine: $name" "skipped although the sandbox is set" "$out" ;;
        *) fail "docker client against the real Engine: $name" "failed" "$out" ;;
      esac
    fi
  done
  if ((seen == 0 || (rc != 0 && FAILED == 0))); then
    fail "docker client smoke test" "exit status $rc" "$out"
  fi
}

# --- set-up -----------------------------------------------------------------------------------

start_sandbox() {
  SANDBOX_NAME=${E2E_SANDBOX_PREFIX:-corvane-e2e}-$$-$MODE
  sandbox_up "$SANDBOX_NAME" "$MODE" || return 1
  FLAVOUR=$MODE
  FWD_CHAIN=FORWARD
  [[ $MODE == legacy ]] && FWD_CHAIN="DOCKER-USER"
  set_expected_rules
  pass "sandbox $SANDBOX_NAME started ($(tail -n 1 "$WORK/sandbox.log" | sed 's/^sandbox.sh: //'))"
}

stop_sandbox() {
  local dir=$SANDBOX_DIR name=$SANDBOX_NAME
  if "$SANDBOX" stop --name "$name" >>"$WORK/sandbox.log" 2>&1; then
    SANDBOX_NAME=
    if ip netns list | awk '{print $1}' | grep -qx -- "$name" || [[ -e $dir ]]; then
      fail "sandbox removed" "namespace $name or $dir is still there"
    else
      pass "sandbox removed (namespace $name and $dir gone)"
    fi
  else
    fail "sandbox removed" "scripts/sandbox.sh stop failed" "$WORK/sandbox.log"
  fi
}

# The containers exist before the daemon runs, on the default bridge; the daemon attaches them.
start_containers() {
  local out=$WORK/containers.log
  if "$DOCKER" run -d --name srv --restart always --stop-timeout 1 "$IMAGE" \
    sh -c 'httpd -p 8081 -h /www && exec httpd -f -p 8080 -h /www' >"$out" 2>&1 &&
    "$DOCKER" run -d --name cli --restart always --stop-timeout 1 "$IMAGE" sleep 3600 >>"$out" 2>&1 &&
    "$DOCKER" run -d --name dx --restart always --stop-timeout 1 "$IMAGE" sleep 3600 >>"$out" 2>&1 &&
    "$DOCKER" create --name idle "$IMAGE" sleep 3600 >>"$out" 2>&1; then
    pass "containers srv, cli, dx run and idle is created (on the default bridge)"
  else
    fail "containers start" "docker run failed" "$out"
    return 1
  fi
}

dx_serves() { fetch cli 10.41.2.20 8081 | grep -q "$PAGE"; }

# running CONTAINER...: all of them run.
running() { [[ $("$DOCKER" inspect -f '{{.State.Running}}' "$@" 2>/dev/null | sort -u) == true ]]; }

# dx serves on its second address only, which exists once the daemon has attached it.
start_dx_servers() {
  "$DOCKER" exec -d dx httpd -f -p 10.41.2.20:8080 -h /www &&
    "$DOCKER" exec -d dx httpd -f -p 10.41.2.20:8081 -h /www &&
    wait_true 5 dx_serves
}

# --- scenario 1: first pass, traffic, second pass, watcher, SIGTERM ---------------------------

scenario_main() {
  local cfg=$WORK/$MODE-main.json log from save1 dx1 save2 dx2 t0 dxpid
  config_full >"$cfg"
  daemon_start main "$cfg"
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "first pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  pass "first pass completes"
  # The networks that the first pass made bring a pass of their own (Docker moved its rules).
  settle || true
  local base
  base=$(passes_done)
  check "log lines carry date, time and file:line" log_lines_well_formed "$log"

  expect_msgs "first pass: the log holds its lines in order" "$log" 1 \
    "MAIN: starting corvane firewall container manager" \
    "MAIN: config path = $cfg" "MAIN: watch period = 1s" "MAIN: debug = false" \
    "MAIN: iptables batch = false" "MAIN: iptables own chains = false" \
    "FIREWALL: starting full reconciliation" "FIREWALL: enabling IP forwarding" \
    "FIREWALL: ensuring network front ($NET_A, subnet=10.41.1.7/24, gateway=10.41.1.1)|FIREWALL: ensuring network back ($NET_B, subnet=10.41.2.0/24, gateway=10.41.2.1)" \
    "FIREWALL: connecting container srv to network $NET_A with IP 10.41.1.10|FIREWALL: connecting container cli to network $NET_B with IP 10.41.2.10|FIREWALL: connecting container dx to network $NET_A with IP 10.41.1.20|FIREWALL: connecting container dx to network $NET_B with IP 10.41.2.20" \
    "FIREWALL: processing policy[0]" "FIREWALL: processing policy[1]" "FIREWALL: processing policy[2]" \
    "FIREWALL: processing policy[3]" "FIREWALL: processing policy[4]" "FIREWALL: processing policy[5]" \
    "FIREWALL: processing policy[6]" \
    "FIREWALL: WARNING cannot get PID for container idle: container idle is not running, trying host rules" \
    "FIREWALL: processing policy[7]" \
    "FIREWALL: policy[7] unhandled pattern — service=lonely container= selector= from= to=srv port=0 proto= nat=" \
    "FIREWALL: processing policy[8]" "RESOLVER: no IP found for nobody in networks.json config" \
    "FIREWALL: full reconciliation completed" "WATCHER: started watching $cfg every 1s"
  expect_count "first pass: the flavour that holds Docker's rules ($FLAVOUR) is chosen, and why said once" \
    "$log" 1 1 prefix "FIREWALL: iptables flavour $FLAVOUR ("
  expect_msgs "first pass: names found only by their prefix are warned about" "$log" 1 \
    "RESOLVER: WARNING no entry is named cli-9; it resolves by its prefix cli to 10.41.2.10, the ip of entry 10.41.2.10 (container_name cli)" \
    "RESOLVER: WARNING no entry is named srv-9; it resolves by its prefix srv to 10.41.1.10, the ip of entry 10.41.1.10 (container_name srv)"
  expect_no_other_failures "first pass: no ERROR or WARNING but the idle container's and the prefix ones" "$log" 1 \
    '^(FIREWALL: WARNING cannot get PID for container idle: |RESOLVER: WARNING no entry is named (cli|srv)-9; )'

  # Docker's view of networks and addresses.
  local labelled
  labelled=$("$DOCKER" network ls --filter label=managed-by=firewall-corvane --format '{{.Name}}' | sort | paste -sd ' ')
  expect_eq "networks labelled managed-by=firewall-corvane" "$NET_B $NET_A" "$labelled"
  expect_eq "$NET_A: bridge, canonical subnet 10.41.1.0/24 (file: 10.41.1.7/24), gateway" \
    "bridge 10.41.1.0/24 10.41.1.1 firewall-corvane" \
    "$("$DOCKER" network inspect -f '{{.Driver}} {{range .IPAM.Config}}{{.Subnet}} {{.Gateway}}{{end}} {{index .Labels "managed-by"}}' "$NET_A" 2>&1)"
  expect_eq "$NET_B: bridge, subnet 10.41.2.0/24, gateway" "bridge 10.41.2.0/24 10.41.2.1 firewall-corvane" \
    "$("$DOCKER" network inspect -f '{{.Driver}} {{range .IPAM.Config}}{{.Subnet}} {{.Gateway}}{{end}} {{index .Labels "managed-by"}}' "$NET_B" 2>&1)"
  local c net ip
  for c in srv:$NET_A:10.41.1.10 cli:$NET_B:10.41.2.10 dx:$NET_A:10.41.1.20 dx:$NET_B:10.41.2.20; do
    IFS=: read -r c net ip <<<"$c"
    expect_eq "container $c has $ip on $net" "$ip" \
      "$("$DOCKER" inspect -f "{{with index .NetworkSettings.Networks \"$net\"}}{{.IPAddress}}{{end}}" "$c" 2>&1)"
  done

  # The rules, in the flavour that the sandbox's Docker uses.
  save1=$(ns_save)
  dxpid=$(container_pid dx)
  dx1=$(pid_save "$dxpid")
  expect_single_rules "forward rules in $FWD_CHAIN ($FLAVOUR) with their comments, each once" \
    "$save1" filter "$FWD_CHAIN" "$R_STATE" "$R_WEB" "$R_METRICS" "$R_BACKNET" "$R_SYNC" "$R_EGRESS"
  expect_single_rules "DNAT rule in dx's own nat PREROUTING ($FLAVOUR)" "$dx1" nat PREROUTING "$R_ALT"
  expect_single_rules "fallback DNAT rule on the sandbox's nat PREROUTING for -i $IFACE ($FLAVOUR)" \
    "$save1" nat PREROUTING "$R_EDGE"
  local other=legacy stray
  [[ $FLAVOUR == legacy ]] && other=nft
  stray=$( (ns_save "$other" && pid_save "$dxpid" "$other") | grep -E -- '--comment (web-http|metrics|backnet|sync|egress|alt|edge-fallback)' || true)
  if [[ -z $stray ]]; then pass "no rule of the daemon in the $other tables"; else fail "no rule in the $other tables" "$stray"; fi
  expect_eq "ip_forward is on inside the sandbox" 1 "$(nsenter --net="$NETNS" cat /proc/sys/net/ipv4/ip_forward)"
  expect_eq "standard output is empty without DEBUG" "" "$(cat "$DAEMON_OUT")"

  # Real traffic.
  if start_dx_servers; then pass "dx serves on 10.41.2.20:8080 and :8081 only"; else fail "dx servers" "httpd in dx does not answer"; fi
  expect_page "cli ($NET_B) reaches srv 10.41.1.10:8080 ($NET_A): policy web-http" cli 10.41.1.10 8080
  expect_no_page "cli does not reach srv 10.41.1.10:8081: no policy" cli 10.41.1.10 8081 "timed out"
  expect_page "control: dx reaches srv 10.41.1.10:8081 within $NET_A" dx 10.41.1.10 8081
  expect_page "srv reaches dx's 10.41.1.20:8080 through the DNAT in dx to 10.41.2.20:8080" srv 10.41.1.20 8080
  expect_no_page "srv is refused at dx's 10.41.1.20:8081: no DNAT" srv 10.41.1.20 8081 "Connection refused"

  # A second pass over the same policies: whitespace changes the digest and nothing else.
  from=$(log_mark "$log")
  printf '\n  \n' >>"$cfg"
  if wait_completed $((base + 1)) 40; then pass "an edit of whitespace only triggers a second pass"; else fail "second pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
  expect_msgs "second pass: watcher, reload and pass lines in order" "$log" "$from" \
    "WATCHER: detected change in $cfg" "MAIN: config file change detected, reloading and reconciling" \
    "FIREWALL: starting full reconciliation" "FIREWALL: full reconciliation completed"
  expect_msgs "second pass: the attached containers are found in place" "$log" "$from" \
    "FIREWALL: container srv already connected to network $NET_A with IP 10.41.1.10|FIREWALL: container cli already connected to network $NET_B with IP 10.41.2.10|FIREWALL: container dx already connected to network $NET_A with IP 10.41.1.20|FIREWALL: container dx already connected to network $NET_B with IP 10.41.2.20"
  expect_no_other_failures "second pass: no ERROR, no WARNING but the idle container's and the prefix ones" "$log" "$from" \
    '^(FIREWALL: WARNING cannot get PID for container idle: |RESOLVER: WARNING no entry is named (cli|srv)-9; )'
  save2=$(ns_save)
  dx2=$(pid_save "$dxpid")
  expect_same_rules "second pass: the sandbox's tables are the same" "$save1" "$save2"
  expect_same_rules "second pass: dx's tables are the same" "$dx1" "$dx2"
  expect_single_rules "second pass: every rule still single" "$save2" filter "$FWD_CHAIN" \
    "$R_STATE" "$R_WEB" "$R_METRICS" "$R_BACKNET" "$R_SYNC" "$R_EGRESS"
  expect_single_rules "second pass: the interface rule still single" "$save2" nat PREROUTING "$R_EDGE"
  expect_single_rules "second pass: dx's DNAT rule still single" "$dx2" nat PREROUTING "$R_ALT"

  # The watcher: an added policy is applied within one period.
  local changes
  changes=$(count_msg "$log" "WATCHER: detected change in $cfg")
  t0=$(now)
  config_full "" "$LATE_POLICIES" | write_atomically "$cfg"
  if wait_msg "$log" "WATCHER: detected change in $cfg" $((changes + 1)) 2.5; then
    pass "an added policy is noticed within one period ($(elapsed "$t0") s, period 1 s)"
  else
    fail "an added policy is noticed within one period" "$(not_logged "WATCHER: detected change in $cfg" 2.5)" "$log"
  fi
  if wait_completed $((base + 2)) 40; then pass "the pass of the added policies completes ($(elapsed "$t0") s after the edit)"; else fail "third pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
  expect_single_rules "the added forward rule is in $FWD_CHAIN" "$(ns_save)" filter "$FWD_CHAIN" "$R_LATE" "$R_WEB"
  expect_single_rules "the added DNAT rule is in dx" "$(pid_save "$dxpid")" nat PREROUTING "$R_ALT2" "$R_ALT"
  expect_page "cli now reaches srv 10.41.1.10:8081: policy late" cli 10.41.1.10 8081
  expect_page "srv now reaches dx's 10.41.1.20:8081: DNAT alt2" srv 10.41.1.20 8081

  # Touching the file, or replacing it by a copy of the same bytes, is no change.
  from=$(log_mark "$log")
  touch "$cfg"
  cp -p "$cfg" "$cfg.copy"
  mv -f "$cfg.copy" "$cfg"
  sleep 3.5
  expect_count "touch and a same-bytes copy: no \"WATCHER: detected change\" in 3 periods" \
    "$log" "$from" 0 prefix "WATCHER: detected change"

  # A broken edit: logged once, no pass, the rules stay.
  save1=$(ns_save)
  dx1=$(pid_save "$dxpid")
  from=$(log_mark "$log")
  printf '{"networks": {"front": ' | write_atomically "$cfg"
  wait_msg "$log" "MAIN: failed to reload config: " 1 3 prefix || true
  sleep 3
  expect_count "broken edit: \"MAIN: failed to reload config: failed to parse config file $cfg: ...\" once in 3 periods" \
    "$log" "$from" 1 prefix "MAIN: failed to reload config: failed to parse config file $cfg: "
  expect_count "broken edit: no pass" "$log" "$from" 0 exact "FIREWALL: starting full reconciliation"
  expect_same_rules "broken edit: the sandbox's rules stay" "$save1" "$(ns_save)"
  expect_same_rules "broken edit: dx's rules stay" "$dx1" "$(pid_save "$dxpid")"
  if daemon_alive; then pass "broken edit: the daemon runs on"; else fail "broken edit: the daemon runs on" "it ended" "$log"; fi

  # Mending the file triggers a pass again.
  from=$(log_mark "$log")
  config_full "" "$LATE_POLICIES" | write_atomically "$cfg"
  if wait_completed $((base + 3)) 40; then pass "mending the file triggers a pass"; else fail "mending the file triggers a pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
  expect_count "mended file: one pass" "$log" "$from" 1 exact "FIREWALL: starting full reconciliation"
  FINAL_SAVE=$(ns_save)
  FINAL_DX=$(pid_save "$dxpid")
  # Raw accepts only where the Engine drops in raw PREROUTING (Engine 28 and later).
  local raw fwd reply
  raw=$(rules raw PREROUTING <<<"$FINAL_SAVE")
  printf '%s\n' "$FINAL_SAVE" >"$WORK/final.save"
  if grep -qE -- '^-A PREROUTING -d [0-9./]+ ! -i [^ ]+ -j DROP$' <<<"$raw"; then
    fwd="-A PREROUTING -s 10.41.2.10/32 -d 10.41.1.10/32 -p tcp -m tcp --dport 8080 -m comment --comment web-http -j ACCEPT"
    reply="-A PREROUTING -s 10.41.1.10/32 -d 10.41.2.10/32 -p tcp -m tcp --sport 8080 -m comment --comment web-http -j ACCEPT"
    expect_eq "raw accepts for web-http's packets and their replies, once each" "1 1" \
      "$(count_rule "$fwd" <<<"$raw") $(count_rule "$reply" <<<"$raw")" "$WORK/final.save"
  else
    expect_eq "no raw PREROUTING rule without the Engine's raw drops" "" "$raw" "$WORK/final.save"
  fi

  from=$(log_mark "$log")
  daemon_stop TERM
  expect_stop_lines "SIGTERM" "$log" "$from" terminated
}

# --- a signal during the first pass ends the daemon at once ----------------------------------

scenario_signal_during_first_pass() {
  local cfg=$WORK/$MODE-early.json log
  config_full "$IDLE_IP" >"$cfg"
  daemon_start early "$cfg"
  log=$DAEMON_ERR
  if ! wait_msg "$log" "FIREWALL: connecting container idle to network $NET_B with IP 10.41.2.98" 1 30; then
    fail "SIGTERM during the first pass" "$(not_logged "FIREWALL: connecting container idle ..." 30)" "$log"
    daemon_stop KILL
    return
  fi
  daemon_stop TERM # inside the 10-second wait for idle, which is created and may yet start
  expect_eq "SIGTERM during the first pass ends the daemon by the signal" 143 "$DAEMON_RC" "$log"
  expect_count "SIGTERM during the first pass: no stop lines" "$log" 1 0 prefix "MAIN: received signal"
}

# --- scenario 2: DEBUG trace, a container that does not exist, a restart, SIGINT --------------

# seed_older_copies WHAT: older copies for the next pass to delete, over the rules scenario 1
# ended with: web-http's rule under an older comment, and dx's alt rule twice.
seed_older_copies() {
  local ipt=iptables-$FLAVOUR dxpid
  local web=(-s 10.41.2.10 -d 10.41.1.10 -p tcp --dport 8080 -m comment --comment)
  local alt=(-d 0.0.0.0/0 -p tcp --dport 8080 -m comment --comment alt -j DNAT --to 10.41.2.20:8080)
  dxpid=$(container_pid dx)
  nsenter --net="$NETNS" "$ipt" -w -D "$FWD_CHAIN" "${web[@]}" web-http -j ACCEPT &&
    nsenter --net="$NETNS" "$ipt" -w -A "$FWD_CHAIN" "${web[@]}" "web-http before" -j ACCEPT &&
    nsenter -t "$dxpid" -n -- "$ipt" -w -t nat -A PREROUTING "${alt[@]}" ||
    fail "$1: seeding older copies" "an iptables command failed"
}

scenario_debug_ghost() {
  local cfg=$WORK/$MODE-ghost.json log out t1 gap dxpid trace
  seed_older_copies "DEBUG=1"
  dxpid=$(container_pid dx)
  config_full "$GHOST_IP" "$LATE_POLICIES" >"$cfg"
  daemon_start ghost "$cfg" DEBUG=1
  log=$DAEMON_ERR
  out=$DAEMON_OUT
  if wait_msg "$log" "FIREWALL: connecting container ghost to network $NET_B with IP 10.41.2.99" 1 30; then
    t1=$(now)
    if wait_msg "$log" "FIREWALL: WARNING container ghost not running yet: timeout waiting for container ghost to be running, connecting anyway" 1 20; then
      # The Engine says there is no such container: nothing to wait for.
      gap=$(elapsed "$t1")
      if awk -v g="$gap" 'BEGIN {exit !(g < 3)}'; then
        pass "ghost: the wait warning comes ${gap} s after its connecting line (no wait for a container that does not exist)"
      else
        fail "ghost: no wait" "the warning came after ${gap} s" "$log"
      fi
    else
      fail "ghost: wait warning" "$(not_logged "FIREWALL: WARNING container ghost not running yet: ..." 20)" "$log"
    fi
  else
    fail "ghost: connecting line" "$(not_logged "FIREWALL: connecting container ghost ..." 30)" "$log"
  fi
  if wait_completed 1 40; then pass "ghost: the pass goes on and completes"; else fail "ghost: pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
  expect_msgs "ghost: connecting, the wait warning, then the connect error" "$log" 1 \
    "FIREWALL: connecting container ghost to network $NET_B with IP 10.41.2.99" \
    "FIREWALL: WARNING container ghost not running yet: timeout waiting for container ghost to be running, connecting anyway" \
    "FIREWALL: ERROR connecting container ghost to $NET_B: failed to connect container ghost to network $NET_B: Error response from daemon: No such container: ghost" \
    "FIREWALL: full reconciliation completed"
  expect_msgs "DEBUG=1 is logged as true" "$log" 1 "MAIN: debug = true"

  # The trace: on standard output only, one line per command, unquoted. Older copies are
  # deleted by their words, never by a number.
  local host=/usr/sbin/iptables ns=/sbin/iptables
  [[ $FLAVOUR == legacy ]] && host=/usr/sbin/iptables-legacy ns=/sbin/iptables-legacy
  trace=$(grep -v '^\[IPTABLES DEBUG\] ' "$out" | head -n 3 || true)
  [[ -s $out ]] || trace="standard output is empty"
  expect_eq "DEBUG=1: every line on standard output is an [IPTABLES DEBUG] line" "" "$trace" "$out"
  local want
  for want in \
    "[IPTABLES DEBUG] $host -w -I $FWD_CHAIN -p tcp -s 10.41.2.10 -d 10.41.1.10 --dport 8080 -m comment --comment web-http -j ACCEPT" \
    "[IPTABLES DEBUG] $host -w -D $FWD_CHAIN -p tcp -s 10.41.2.10 -d 10.41.1.10 --dport 8080 -m comment --comment web-http before -j ACCEPT" \
    "[IPTABLES DEBUG] nsenter -t $dxpid -n -- $ns -t nat -D PREROUTING -d 0.0.0.0/0 -p tcp --dport 8080 -m comment --comment alt -j DNAT --to 10.41.2.20:8080"; do
    if grep -qxF -- "$want" "$out"; then pass "DEBUG=1 traces: ${want#\[IPTABLES DEBUG\] }"; else fail "DEBUG=1 trace" "missing: $want" "$out"; fi
  done
  trace=$(grep -E -- " -D [A-Z-]+ [0-9]+\$" "$out" || true)
  expect_eq "DEBUG=1: no deletion names a rule by its number" "" "$trace" "$out"
  check "DEBUG=1: nothing traced for ip_forward, no trace in the log" \
    bash -c "! grep -q ip_forward '$out' && ! grep -q 'IPTABLES DEBUG' '$log'"

  if [[ -n $FINAL_SAVE ]]; then
    expect_same_rules "a restarted daemon leaves the sandbox's rules as they were" "$FINAL_SAVE" "$(ns_save)"
    expect_same_rules "a restarted daemon leaves dx's rules as they were" "$FINAL_DX" "$(pid_save "$dxpid")"
  else
    fail "a restarted daemon leaves the rules as they were" "scenario 1 did not get that far"
  fi

  local from
  from=$(log_mark "$log")
  daemon_stop INT
  expect_stop_lines "SIGINT" "$log" "$from" interrupt
}

# --- scenario 3: the Engine goes away under the running daemon and comes back ----------------

scenario_engine() {
  local cfg=$WORK/$MODE-engine.json log from down oldpid newpid t0
  local cause="Cannot connect to the Docker daemon at $DOCKER_HOST. Is the docker daemon running?"
  config_small >"$cfg"
  daemon_start engine "$cfg"
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "engine scenario: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  oldpid=$(container_pid dx)
  t0=$(now)
  if "$SANDBOX" daemon-stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 && ! timeout 5 "$DOCKER" version >/dev/null 2>&1; then
    pass "the Engine is stopped under the running daemon ($(elapsed "$t0") s)"
  else
    fail "the Engine stops" "sandbox.sh daemon-stop failed" "$WORK/sandbox.log"
  fi
  # The containers' detachments as the Engine stops bring a pass of their own.
  settle || true
  local base
  base=$(passes_done)
  from=$(log_mark "$log")
  printf ' \n' >>"$cfg"
  if wait_completed $((base + 1)) 40; then pass "Engine down: the pass goes on and completes"; else fail "Engine down: the pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
  expect_msgs "Engine down: each request logs the \"Cannot connect ...\" cause" "$log" "$from" \
    "FIREWALL: starting full reconciliation" \
    "FIREWALL: ERROR ensuring network front: failed to list networks: $cause" \
    "FIREWALL: connecting container srv to network $NET_A with IP 10.41.1.10" \
    "FIREWALL: WARNING container srv not running yet: timeout waiting for container srv to be running, connecting anyway" \
    "FIREWALL: ERROR connecting container srv to $NET_A: failed to connect container srv to network $NET_A: $cause" \
    "FIREWALL: processing policy[0]" "FIREWALL: processing policy[1]" \
    "FIREWALL: WARNING cannot get PID for container dx: failed to inspect container dx: $cause, trying host rules" \
    "FIREWALL: full reconciliation completed"
  down=$(ns_save)
  expect_single_rules "Engine down: the forward rule is still placed, once" "$down" filter "$FWD_CHAIN" "$R_WEB" "$R_STATE"
  if daemon_alive; then pass "Engine down: the daemon runs on"; else fail "Engine down: the daemon runs on" "it ended" "$log"; fi

  t0=$(now)
  if "$SANDBOX" daemon-start --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 &&
    wait_true 30 running dx srv; then
    pass "the Engine is back with srv and dx running again ($(elapsed "$t0") s)"
  else
    fail "the Engine comes back" "daemon-start failed or containers not running" "$WORK/sandbox.log"
  fi
  newpid=$(container_pid dx)
  start_dx_servers || true
  # Nobody touches the file: the new subscription brings the pass that puts the rules back.
  if wait_msg "$log" "EVENTS: subscribed to container start events, running a full pass" 1 40 &&
    wait_completed $((base + 2)) 40; then
    pass "Engine back: the event stream is back and its full pass completes ($(elapsed "$t0") s after the restart)"
  else
    fail "Engine back: pass" "$(not_logged "EVENTS: subscribed to container start events, running a full pass" 40)" "$log"
  fi
  from=$(grep -n "EVENTS: subscribed to container start events, running a full pass" "$log" | tail -n 1 | cut -d: -f1)
  from=${from:-1}
  expect_count "Engine back: no \"Cannot connect\" in that pass" "$log" "$from" 0 exact \
    "FIREWALL: ERROR ensuring network front: failed to list networks: $cause"
  if [[ -n $newpid && $newpid != "$oldpid" ]]; then
    # The containers may start just after the subscription: their start events bring one more pass.
    wait_true 20 dx_has_dnat || true
    expect_single_rules "Engine back: the DNAT rule is in dx's new namespace without an edit (pid $oldpid -> $newpid)" \
      "$(pid_save "$newpid")" nat PREROUTING "$R_ALT"
  else
    fail "Engine back: dx has a new namespace" "pid $oldpid -> ${newpid:-none}"
  fi
  expect_page "Engine back: srv reaches dx's 10.41.1.20:8080 through the DNAT again" srv 10.41.1.20 8080

  from=$(log_mark "$log")
  daemon_stop TERM
  expect_stop_lines "Engine scenario: SIGTERM" "$log" "$from" terminated
}

# --- main -------------------------------------------------------------------------------------

host_state() {
  cat /proc/sys/net/ipv4/ip_forward
  ip -o link | awk -F': ' '{print $2}' | sort
}

run_mode() {
  MODE=$1
  local t0=$SECONDS
  start_sandbox || return 0
  if start_containers; then
    [[ $MODE == nft ]] && run_scenario run_smoke_test
    run_scenario scenario_main
    run_scenario scenario_batch
    run_scenario scenario_signal_during_first_pass
    run_scenario scenario_id_prefix
    run_scenario scenario_debug_ghost
    run_scenario scenario_engine
    run_scenario scenario_lifecycle
    run_scenario scenario_route_trap
    run_scenario scenario_own_chains
    run_scenario scenario_own_chains_restart
    run_scenario scenario_revocation
    run_scenario scenario_remove_edited_policy
  fi
  stop_sandbox
  echo "# mode $MODE took $((SECONDS - t0)) s"
}

main() {
  local before mode t0=$SECONDS
  before=$(host_state)
  for mode in "${MODES[@]}"; do
    run_mode "$mode"
  done
  MODE=host
  expect_eq "the host's ip_forward and interfaces are as before" "$before" "$(host_state)"
  echo "# e2e took $((SECONDS - t0)) s"
  summary
  ((FAILED == 0))
}

main
