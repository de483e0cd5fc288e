#!/usr/bin/env bash
# The xtables lock held by another process, with the real corvane-firewall and real
# iptables-legacy: in a network namespace and a private mount namespace of its own, whose /run
# (and so /run/xtables.lock) is a fresh tmpfs, so the host's lock is never the one held.
#
#   e2e/xtables_lock.sh BINARY        e.g. e2e/xtables_lock.sh build/src/corvane-firewall (as root)
#
# Docker's DOCKER-USER chain is made in the namespace's legacy filter table, so the daemon picks
# iptables-legacy, which takes the lock. Checked: with the lock held at start the probe still
# picks iptables-legacy and the first pass waits and then places its rule; with the lock held
# while a reload pass runs, the pass's command waits for it (it runs while the lock is held, and
# the rule is not yet placed), and once the lock is free the pass completes without an error and
# every rule is placed once; with the lock held when the daemon stops, the waiting command is
# killed with it. Prints "ok - ..." / "not ok - ..." lines and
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
  exec timeout -k 5 180 unshare --mount --net --propagation private "$0" --inside "$binary"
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
  if wait_true 20 legacy_child "-n -L*"; then
    pass "lock held at start: the probe (iptables-legacy -n -L) waits for the lock"
  else
    fail "lock held at start: the probe waits" "no iptables-legacy -n -L child" "$log"
  fi
  expect_count "lock held at start: no pass has begun" "$log" 1 0 exact \
    "FIREWALL: starting full reconciliation"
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

run_scenario scenario_lock
summary
((FAILED == 0))
