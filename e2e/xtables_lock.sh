#!/usr/bin/env bash
# The xtables lock held by another process, with the real corvane-firewall and real
# iptables-legacy: in a network namespace and a private mount namespace of its own, whose /run
# (and so /run/xtables.lock) is a fresh tmpfs, so the host's lock is never the one held.
#
#   e2e/xtables_lock.sh BINARY        e.g. e2e/xtables_lock.sh build/src/corvane-firewall (as root)
#
# Docker's DOCKER-USER chain and FORWARD's jump to it are made in the namespace's legacy filter
# table, so the daemon picks iptables-legacy, which takes the lock. Checked: with the lock held at
# start the look at both flavours (iptables-legacy-save takes no lock) still picks iptables-legacy
# at once and logs its evidence, and the first pass waits and then places its rule; with the lock
# held while a reload pass runs, the pass's command waits for it (it runs while the lock is held, and
# the rule is not yet placed), and once the lock is free the pass completes without an error and
# every rule is placed once; with the lock held when the daemon stops, the waiting command is
# killed with it. With a pass deadline of 2 s and the lock held at start for longer than two
# passes: each pass ends at its deadline with its ERROR line, nothing goes to nft, and the pass
# that follows the lock's release places the rules. On an nft host with Docker's chains in nft
# and a stale DOCKER-USER in legacy that nothing jumps to: the daemon uses nft, logs why, and
# leaves legacy alone; a real connection through the namespace's FORWARD chain then opens for
# the policy's port only. Prints "ok - ..." / "not ok - ..." lines and
# "e2e: N passed, N failed"; exits 1 when a check failed.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly E2E_DIR

if [[ ${1:-} != --inside ]]; then
  if (($# != 1)); then
    echo "usage: $0 BINARY" >&2
    exit 2
  fi
  if [[ $(id -u) != 0 ]]; then
    echo "e2e: skipped: needs root (namespaces, iptables)"
    exit 0
  fi
  binary=$(realpath -e "$1") || exit 2
  exec timeout -k 5 300 unshare --mount --net --propagation private "$0" --inside "$binary"
fi

# --- inside the namespaces ----------------------------------------------------------------------

# shellcheck source=e2e/lib.sh
source "$E2E_DIR/lib.sh"
readonly BINARY=$2
mount -t tmpfs -o mode=0755 xtables-lock-test /run
ip link set lo up
WORK=$(mktemp -d /tmp/corvane-xtables.XXXXXX)
readonly WORK
NETNS=/proc/self/ns/net # daemon_start enters it: the namespace we are in
DOCKER_HOST=unix:///run/no-engine.sock # the files name addresses only: no Engine request
# but the read of Docker's firewall backend, which finds no Engine and says so in each pass.
readonly NO_ENGINE="^FIREWALL: WARNING failed to read the Docker Engine's firewall backend: Cannot connect to the Docker daemon at unix:///run/no-engine.sock\\. Is the docker daemon running\\?\$"
MODE=xtables-lock
HOLDER=

cleanup() {
  local rc=$?
  trap - EXIT
  [[ -z $HOLDER ]] || kill "$HOLDER" 2>/dev/null || true
  ((${#PEERS[@]} == 0)) || kill "${PEERS[@]}" 2>/dev/null || true
  daemon_stop KILL
  early_end_report "$rc" || rc=1
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT

readonly LOCK=/run/xtables.lock
readonly CHAIN=DOCKER-USER
R_A="-A $CHAIN -s 10.1.0.2/32 -d 10.1.0.9/32 -p tcp -m tcp --dport 80 -m comment --comment a -j ACCEPT"
R_B="-A $CHAIN -s 10.1.0.2/32 -d 10.1.0.9/32 -p tcp -m tcp --dport 81 -m comment --comment b -j ACCEPT"
R_STATE="-A $CHAIN -m state --state RELATED,ESTABLISHED -j ACCEPT"
policy() { printf '{"service_name": "%s", "from": "10.1.0.2", "to": "10.1.0.9", "port": %s}' "$1" "$2"; }

# The chain's rules, sorted (the order among the daemon's own rules is not checked here).
legacy_rules() { iptables-legacy-save -t filter 2>/dev/null | normalise_save | rules filter "$CHAIN" | sort; }
sorted() { printf '%s\n' "$@" | sort; }

# hold_lock: another process takes the lock as iptables does (flock on the file) and keeps it
# until release_lock.
hold_lock() {
  flock --exclusive --no-fork "$LOCK" sleep 600 & # the sleep itself holds the lock
  HOLDER=$!
  wait_true 5 bash -c "! flock --nonblock '$LOCK' true"
}
release_lock() {
  kill "$HOLDER" 2>/dev/null || true
  wait "$HOLDER" 2>/dev/null || true
  HOLDER=
}

# legacy_child ARGS-PATTERN: a child of the daemon is an iptables-legacy command whose arguments
# match the glob: it runs, and so waits for the lock.
legacy_child() {
  local p
  for p in $(pgrep -P "$DAEMON_PID" 2>/dev/null); do
    # shellcheck disable=SC2053 # a glob on purpose
    [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == */iptables-legacy\ $1 ]] && return 0
  done
  return 1
}

# legacy_child_pid ARGS-PATTERN: the pid of the first such child.
legacy_child_pid() {
  local p
  for p in $(pgrep -P "$DAEMON_PID" 2>/dev/null); do
    # shellcheck disable=SC2053 # a glob on purpose
    [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == */iptables-legacy\ $1 ]] && echo "$p" && return 0
  done
  return 1
}

# gone PID: the process has ended (a zombie waiting for its reaper counts as ended).
gone() { [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

scenario_lock() {
  local cfg=$WORK/networks.json log from
  iptables-legacy -N "$CHAIN"
  iptables-legacy -A FORWARD -j "$CHAIN"

  # Held at start: the probe and the first pass.
  echo "{\"policies\": [$(policy a 80)]}" >"$cfg"
  hold_lock
  # No Engine here: the event stream stays off.
  daemon_start start "$cfg" WATCH_PERIOD_SECONDS=0.2 WATCH_DOCKER_EVENTS=false
  log=$DAEMON_ERR
  if wait_true 20 legacy_child "-w *"; then
    pass "lock held at start: the first pass's iptables-legacy command waits for the lock"
  else
    fail "lock held at start: the first pass's command waits" "no iptables-legacy -w child" "$log"
  fi
  expect_count "lock held at start: the flavour is chosen from the tables without the lock" \
    "$log" 1 1 exact "$LEGACY_EVIDENCE"
  expect_count "lock held at start: the first pass has not completed" "$log" 1 0 exact \
    "FIREWALL: full reconciliation completed"
  release_lock
  if wait_completed 1 20; then pass "lock released: the first pass completes"; else fail "first pass" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$log"; fi
  expect_eq "lock released: the rule and the stateful rule are in $CHAIN (iptables-legacy), once" \
    "$(sorted "$R_A" "$R_STATE")" "$(legacy_rules)" "$log"
  expect_no_other_failures "lock held at start: no ERROR or WARNING but the absent Engine's" "$log" 1 "$NO_ENGINE"
  if ! wait_msg "$log" "WATCHER: started watching $cfg every 200ms" 1 10; then
    fail "the watcher starts" "$(not_logged "WATCHER: started watching $cfg every 200ms" 10)" "$log"
    return
  fi

  # Held while a reload pass runs.
  from=$(log_mark "$log")
  hold_lock
  echo "{\"policies\": [$(policy a 80), $(policy b 81)]}" | write_atomically "$cfg"
  if wait_true 20 legacy_child "-w *"; then
    pass "lock held during a reload: the pass's iptables-legacy command waits for the lock"
  else
    fail "lock held during a reload: the pass's command waits" "no iptables-legacy -w child" "$log"
  fi
  expect_count "lock held during a reload: the pass has not completed" "$log" "$from" 0 exact \
    "FIREWALL: full reconciliation completed"
  expect_eq "lock held during a reload: the rules are as before" "$(sorted "$R_A" "$R_STATE")" \
    "$(legacy_rules)"
  release_lock
  if wait_completed 2 20; then pass "lock released: the reload pass completes"; else fail "reload pass" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$log"; fi
  expect_no_other_failures "lock held during a reload: no ERROR or WARNING but the absent Engine's" "$log" "$from" "$NO_ENGINE"
  expect_eq "lock released: both rules and the stateful rule in $CHAIN, each once" \
    "$(sorted "$R_A" "$R_B" "$R_STATE")" "$(legacy_rules)" "$log"

  # Held when the daemon stops: the waiting command ends with it.
  from=$(log_mark "$log")
  hold_lock
  echo "{\"policies\": [$(policy a 80), $(policy b 81), $(policy c 82)]}" | write_atomically "$cfg"
  local waiting=
  if wait_true 20 legacy_child "-w *"; then
    waiting=$(legacy_child_pid "-w *")
    pass "lock held at the stop: the pass's iptables-legacy command waits (pid $waiting)"
  else
    fail "lock held at the stop: the pass's command waits" "no iptables-legacy -w child" "$log"
  fi
  daemon_stop TERM
  expect_eq "SIGTERM: exit status 0" 0 "$DAEMON_RC" "$log"
  expect_count "SIGTERM: shutdown complete" "$log" "$from" 1 exact "MAIN: shutdown complete"
  if [[ -n $waiting ]] && wait_true 5 gone "$waiting"; then
    pass "SIGTERM: the waiting iptables-legacy command was killed with the daemon"
  else
    fail "SIGTERM: the waiting command was killed" "pid ${waiting:-?} still runs" "$log"
  fi
  release_lock
}

# nft_rules_of_ours: the rules with a comment in the nft tables (none but the daemon's carry one).
nft_rules_of_ours() { iptables-nft-save 2>/dev/null | normalise_save | grep -c -- '--comment' || true; }

# The lock held at start for longer than two passes' deadlines: each pass is cut at its deadline,
# says so, and the next pass follows; nothing goes to the other flavour meanwhile.
scenario_deadline() {
  local cfg=$WORK/deadline.json log t0 took
  iptables-legacy -F "$CHAIN"
  echo "{\"policies\": [$(policy a 80), $(policy b 81)]}" >"$cfg"
  hold_lock
  t0=$SECONDS
  daemon_start deadline "$cfg" WATCH_DOCKER_EVENTS=false PASS_DEADLINE_SECONDS=2
  log=$DAEMON_ERR
  if wait_completed 1 20; then
    took=$((SECONDS - t0))
    if ((took <= 10)); then
      pass "deadline 2s, lock held: the first pass ends within ${took}s, not at the 60 s limit"
    else
      fail "deadline 2s: the first pass ends soon" "it took ${took}s" "$log"
    fi
  else
    fail "deadline 2s: the first pass ends" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$log"
  fi
  expect_count "deadline 2s: the pass logs the evidence for legacy" "$log" 1 1 exact "$LEGACY_EVIDENCE"
  expect_count "deadline 2s: the pass logs one ERROR for its deadline" "$log" 1 1 prefix \
    "FIREWALL: ERROR the pass reached its deadline of 2s: steps not done: "
  # The listing that waited for the lock was killed at the deadline; the insertion after it did
  # not start.
  expect_count "deadline 2s: after the deadline no command starts" "$log" 1 1 exact \
    "FIREWALL: ERROR ensuring established/related rule in $CHAIN: iptables -w -I $CHAIN -m state --state established,related -j ACCEPT failed: not started: the pass's deadline has passed"
  if wait_msg "$log" "MAIN: the last pass left steps undone, reconciling again" 2 20 &&
    wait_completed 2 10; then
    pass "deadline 2s: the cut pass is followed by another, and that one too (the lock is still held)"
  else
    fail "deadline 2s: passes follow a cut one" "$(not_logged "MAIN: the last pass left steps undone, reconciling again" 20)" "$log"
  fi
  expect_eq "deadline 2s: nothing of ours in the nft tables" 0 "$(nft_rules_of_ours)" "$log"
  expect_eq "deadline 2s: nothing of ours in $CHAIN yet" "" "$(legacy_rules)" "$log"
  release_lock
  local want
  want=$(sorted "$R_A" "$R_B" "$R_STATE")
  if wait_true 30 bash -c "[[ \$(iptables-legacy-save -t filter | grep -c -- '-A $CHAIN') == 3 ]]"; then
    pass "lock released: the next pass places the rules"
  else
    fail "lock released: the next pass places the rules" "not within 30 s" "$log"
  fi
  expect_eq "lock released: both rules and the stateful rule in $CHAIN, each once" "$want" "$(legacy_rules)" "$log"
  expect_eq "lock released: still nothing of ours in the nft tables" 0 "$(nft_rules_of_ours)" "$log"
  daemon_stop TERM
  expect_eq "deadline 2s: SIGTERM, exit status 0" 0 "$DAEMON_RC" "$log"
}

# peer NAME ADDRESS GATEWAY: a network namespace on a veth pair to this one, with ADDRESS/24 and
# a default route through GATEWAY (this namespace's end); the pid of its holder in PEER_PID.
PEERS=()
peer() {
  local name=$1 addr=$2 gw=$3
  unshare --net sleep 600 &
  PEERS+=("$!")
  local pid=$!
  # In a namespace of its own once unshare has run (it then becomes the sleep).
  wait_true 5 bash -c "[[ \$(readlink /proc/$pid/ns/net) != \$(readlink /proc/self/ns/net) ]]" || return 1
  ip link add "x-$name" type veth peer name eth0 netns "$pid"
  ip addr add "$gw/24" dev "x-$name"
  ip link set "x-$name" up
  nsenter --net="/proc/$pid/ns/net" sh -c "ip link set lo up; ip addr add $addr/24 dev eth0; ip link set eth0 up; ip route add default via $gw"
  PEER_PID=$pid
}

# A TCP listener on each port given, accepting and closing every connection.
readonly LISTENER='
import select, socket, sys
socks = []
for port in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen(16)
    socks.append(s)
while True:
    for s in select.select(socks, [], [])[0]:
        s.accept()[0].close()
'

# connects FROM-PID ADDRESS PORT: a TCP connection from the peer completes within 2 s.
connects() { nsenter --net="/proc/$1/ns/net" timeout 3 bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null; }

# A stale legacy DOCKER-USER on an nft host: Docker's chains are in nft, so the rules go there,
# legacy keeps only what it had, and a real connection through FORWARD opens for the policy only.
scenario_stale() {
  local cfg=$WORK/stale.json log client server listener
  # Legacy: only Docker's old DOCKER-USER, which nothing jumps to.
  iptables-legacy -F
  iptables-legacy -X
  iptables-legacy -N DOCKER-USER
  iptables-legacy -A DOCKER-USER -j RETURN
  # nft: Docker's live set-up, with FORWARD shut to everything else.
  iptables-nft -P FORWARD DROP
  iptables-nft -N DOCKER-USER
  iptables-nft -N DOCKER-ISOLATION-STAGE-1
  iptables-nft -A FORWARD -j DOCKER-USER
  iptables-nft -A FORWARD -j DOCKER-ISOLATION-STAGE-1
  iptables-nft -A DOCKER-ISOLATION-STAGE-1 -j RETURN
  iptables-nft -t nat -A POSTROUTING -s 172.17.0.0/16 ! -o docker0 -j MASQUERADE
  echo 1 >/proc/sys/net/ipv4/ip_forward # this namespace's own switch

  peer client 10.1.0.2 10.1.0.1 || { fail "stale: the client namespace" "not made"; return; }
  client=$PEER_PID
  peer server 10.2.0.9 10.2.0.1 || { fail "stale: the server namespace" "not made"; return; }
  server=$PEER_PID
  nsenter --net="/proc/$server/ns/net" /usr/bin/python3 -c "$LISTENER" 80 81 &
  listener=$!
  nsenter --net="/proc/$client/ns/net" /usr/bin/python3 -c "$LISTENER" 80 &
  local back=$!
  wait_true 5 bash -c "nsenter --net=/proc/$server/ns/net ss -Htln | grep -q ':81 '"
  wait_true 5 bash -c "nsenter --net=/proc/$client/ns/net ss -Htln | grep -q ':80 '"
  if connects "$client" 10.2.0.9 80; then
    fail "stale: before the daemon, FORWARD shuts the connection" "it connected"
  else
    pass "stale: before the daemon, FORWARD (nft, policy DROP) shuts 10.1.0.2 -> 10.2.0.9:80"
  fi
  # With FORWARD open the same connections complete: the shut ones below are shut by the rules.
  iptables-nft -P FORWARD ACCEPT
  if connects "$client" 10.2.0.9 81 && connects "$server" 10.1.0.2 80; then
    pass "stale: with FORWARD open, 10.1.0.2 -> 10.2.0.9:81 and 10.2.0.9 -> 10.1.0.2:80 connect"
  else
    fail "stale: the peers reach each other with FORWARD open" "they do not"
  fi
  iptables-nft -P FORWARD DROP

  printf '{"policies": [{"service_name": "web", "from": "10.1.0.2", "to": "10.2.0.9", "port": 80}]}' >"$cfg"
  daemon_start stale "$cfg" WATCH_DOCKER_EVENTS=false
  log=$DAEMON_ERR
  if wait_completed 1 20; then pass "stale: the first pass completes"; else fail "stale: the first pass" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$log"; fi
  expect_count "stale: the evidence says where Docker's rules are, and nft is used" "$log" 1 1 exact \
    "FIREWALL: iptables flavour nft (/usr/sbin/iptables): in legacy: a DOCKER-USER chain that nothing jumps to; in nft: 2 jumps to Docker's chains, 1 MASQUERADE rule, a DOCKER-USER chain"
  expect_no_other_failures "stale: no ERROR or WARNING but the absent Engine's" "$log" 1 "$NO_ENGINE"
  expect_eq "stale: the rule and the stateful rule are in nft's FORWARD" \
    "$(sorted "-A FORWARD -s 10.1.0.2/32 -d 10.2.0.9/32 -p tcp -m tcp --dport 80 -m comment --comment web -j ACCEPT" "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT")" \
    "$(iptables-nft-save -t filter 2>/dev/null | normalise_save | rules filter FORWARD | grep -v -- '-j DOCKER' | sort)" "$log"
  expect_eq "stale: legacy's DOCKER-USER is left as it was" "-A DOCKER-USER -j RETURN" \
    "$(iptables-legacy-save -t filter | normalise_save | rules filter DOCKER-USER)" "$log"
  if connects "$client" 10.2.0.9 80; then
    pass "stale: a real connection 10.1.0.2 -> 10.2.0.9:80 completes through nft's FORWARD"
  else
    fail "stale: the policy's connection completes" "10.1.0.2 -> 10.2.0.9:80 did not connect" "$log"
  fi
  if connects "$client" 10.2.0.9 81; then
    fail "stale: another port stays shut" "10.1.0.2 -> 10.2.0.9:81 connected" "$log"
  else
    pass "stale: another port (81) stays shut"
  fi
  if connects "$server" 10.1.0.2 80; then
    fail "stale: the reverse direction stays shut" "10.2.0.9 -> 10.1.0.2:80 connected" "$log"
  else
    pass "stale: the reverse direction (10.2.0.9 -> 10.1.0.2:80) stays shut"
  fi
  daemon_stop TERM
  kill "$listener" "$back" "${PEERS[@]}" 2>/dev/null || true
  PEERS=()
}

LEGACY_EVIDENCE="FIREWALL: iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: 1 jump to Docker's chains, a DOCKER-USER chain; in nft: nothing of Docker's"
readonly LEGACY_EVIDENCE

run_scenario scenario_lock
run_scenario scenario_deadline
run_scenario scenario_stale
summary
((FAILED == 0))
