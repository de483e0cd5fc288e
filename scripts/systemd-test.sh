#!/usr/bin/env bash
# Runs the systemd unit under a real systemd: boots this host's own /usr in a container
# (systemd-nspawn --volatile=yes: an empty root in memory, /usr read-only, the host's
# /etc/alternatives so that /usr/sbin/iptables resolves) with a network namespace of its own,
# with the unit enabled and a sandboxed Docker Engine's socket (scripts/sandbox.sh), and checks that
# the hardened service makes its first pass with the shipped settings file (own chains): the
# network created in the Engine, the forward rule in CORVANE-FORWARD behind one jump in the
# container's FORWARD chain, ip_forward switched on there, no ERROR or WARNING line. Then an
# edit that brings one ERROR and one WARNING into each pass: the journal holds every line with its
# priority and without a time stamp of its own, so `journalctl -p err` shows exactly the ERROR
# lines of the passes; `systemctl reload` runs one more pass; each pass ends with its summary.
# Then an edit that does not load: refused at err with the path and what to do, in the status,
# and `systemctl reload` fails. Then `systemctl stop` and the stop lines; and a start without the
# file, which fails at err and ends at the start limit. Nothing here touches the host's own
# network.
#
#   scripts/systemd-test.sh [BINARY]   (as root; default BINARY: build-pkg/src/corvane-firewall)
#
# The container has a PID namespace of its own, so DNAT inside other containers (nsenter -t PID)
# cannot be tried here; scripts/package-test.sh covers it.
#
# Readiness: with SYSTEMD_TEST_EXPECT_READY=1 the service must also become "active" (READY=1
# after the first pass) with a STATUS= text "last pass ended ..."; without it, the state is only
# reported. Needs systemd-nspawn (Debian package systemd-container).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT
readonly SANDBOX=$ROOT/scripts/sandbox.sh
readonly UNIT_FILE=$ROOT/packaging/corvane-firewall.service
# shellcheck source=e2e/lib.sh
source "$ROOT/e2e/lib.sh"

if [[ $(id -u) != 0 ]]; then
  echo "systemd-test: skipped: needs root"
  exit 0
fi
command -v systemd-nspawn >/dev/null || {
  echo "systemd-test: systemd-nspawn is missing (apt-get install systemd-container)" >&2
  exit 1
}
BINARY=$(realpath -e "${1:-$ROOT/build-pkg/src/corvane-firewall}")
readonly BINARY

WORK=$(mktemp -d /tmp/corvane-sd.XXXXXX)
readonly WORK
SANDBOX_NAME=corvane-sd-$$
NSPAWN_PID=
MODE=systemd
FLAVOUR=nft

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n $NSPAWN_PID ]] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    kill -TERM "$NSPAWN_PID" 2>/dev/null || true # nspawn halts the container on SIGTERM
    for _ in $(seq 100); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$NSPAWN_PID" 2>/dev/null || true
    wait "$NSPAWN_PID" 2>/dev/null || true
  fi
  "$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 || true
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sandbox_up "$SANDBOX_NAME" || exit 1
SOCK=${DOCKER_HOST#unix://}

# What the container gets: the unit as shipped, enabled, and one drop-in that only points
# ExecStart and the reload's check at the binary under test; the settings file; the file; the Engine's socket.
mkdir -p "$WORK/opt" "$WORK/system/multi-user.target.wants" "$WORK/system/corvane-firewall.service.d" "$WORK/default"
cp "$BINARY" "$WORK/opt/corvane-firewall"
cp "$UNIT_FILE" "$WORK/system/corvane-firewall.service"
ln -s ../corvane-firewall.service "$WORK/system/multi-user.target.wants/corvane-firewall.service"
{
  printf '[Service]\nExecStart=\nExecStart=/opt/corvane/corvane-firewall\nExecReload=\n'
  grep '^ExecReload=' "$UNIT_FILE" | sed 's#/usr/sbin/corvane-firewall#/opt/corvane/corvane-firewall#'
} >"$WORK/system/corvane-firewall.service.d/under-test.conf"
# The shipped settings file (own chains on), and what this container needs beside it.
{
  cat "$ROOT/packaging/corvane-firewall.env"
  cat <<'EOF'
NETWORKS_CONFIG_PATH=/opt/corvane/networks.json
DOCKER_HOST=unix:///srv/docker.sock
WATCH_PERIOD_SECONDS=1
EOF
} >"$WORK/default/corvane-firewall"
cat >"$WORK/opt/networks.json" <<'EOF'
{
  "networks": {"sd": {"network_name": "sd-net", "subnet": "10.79.0.0/24", "gateway": "10.79.0.1"}},
  "ips": {},
  "policies": [{"service_name": "http", "from": "10.79.0.0", "to": "10.79.0.10", "port": 80}]
}
EOF

systemd-nspawn -D / --volatile=yes --register=no --keep-unit --machine="$SANDBOX_NAME" \
  --private-network --bind-ro=/etc/alternatives \
  --bind-ro="$WORK/opt:/opt/corvane" --bind="$SOCK:/srv/docker.sock" \
  --bind="$WORK/system:/etc/systemd/system" --bind-ro="$WORK/default:/etc/default" \
  --console=pipe -b </dev/null >"$WORK/boot.log" 2>&1 &
NSPAWN_PID=$!

# The container's init: the child of systemd-nspawn.
init_pid() { pgrep -P "$NSPAWN_PID" -x systemd | head -n 1; }
in_container() { nsenter -t "$(init_pid)" -a "$@"; }
# The service's state once systemd answers: activating until READY=1, then active.
unit_state() {
  [[ -n $(init_pid) ]] && in_container systemctl show -P ActiveState corvane-firewall.service 2>/dev/null
}
deadline=$((SECONDS + 60))
while :; do
  case $(unit_state || true) in activating | active | failed) break ;; esac
  if ((SECONDS > deadline)) || ! kill -0 "$NSPAWN_PID" 2>/dev/null; then break; fi
  sleep 0.5
done
state=$(unit_state || true)
if [[ $state == activating || $state == active ]]; then
  pass "systemd boots in the container and starts the enabled unit (state: $state)"
else
  fail "systemd boots in the container and starts the enabled unit" "state '$state'" "$WORK/boot.log"
  exit 1
fi

# The journal's messages of the unit's own processes, not systemd's about it (journalctl ARGS...
# adds to the selection), as the log wrote them: in the journal a line has no date and time, only
# the source position, which is dropped.
readonly JOURNAL_PREFIX='^[A-Za-z0-9_.+-]+:[0-9]+: '
journal() {
  in_container journalctl _SYSTEMD_UNIT=corvane-firewall.service -o cat --no-pager "$@" 2>/dev/null
}
journal_messages() { journal "$@" | sed -E "s#${JOURNAL_PREFIX}##"; }
# wait_journal MESSAGE COUNT: until the unit logged MESSAGE COUNT times (60 s at most).
wait_journal() {
  local deadline=$((SECONDS + 60))
  until (($(journal_messages | grep -cxF -- "$1" || true) >= $2)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.3
  done
}
readonly DONE='FIREWALL: full reconciliation completed'
wait_journal "$DONE" 1 || true
journal >"$WORK/journal.log" || true
if grep -q "$DONE" "$WORK/journal.log"; then
  pass "the hardened service ends its first pass"
else
  fail "the hardened service ends its first pass" "no end line within 60 s" "$WORK/journal.log"
fi
bad=$(grep -Ev "${JOURNAL_PREFIX}" "$WORK/journal.log" | head -n 3 || true)
expect_eq "every journal line is the source position and the message, with no time stamp of its own" "" "$bad"
errors=$(journal_messages | grep -E '^[A-Z]+: (ERROR|WARNING)' || true)
expect_eq "no ERROR or WARNING line under the unit's sandboxing" "" "$errors" "$WORK/journal.log"
expect_eq "network sd-net created with the label" "10.79.0.0/24 firewall-corvane" \
  "$("$DOCKER" network inspect -f '{{(index .IPAM.Config 0).Subnet}} {{index .Labels "managed-by"}}' sd-net 2>&1)"
container_filter=$(pid_save "$(init_pid)")
expect_eq "the forward accept rule in the daemon's chain CORVANE-FORWARD, none in FORWARD" "1 0" \
  "$(rules filter CORVANE-FORWARD <<<"$container_filter" |
    count_rule '-A CORVANE-FORWARD -s 10.79.0.0/24 -d 10.79.0.10/32 -p tcp -m tcp --dport 80 -m comment --comment http -j ACCEPT') $(rules filter FORWARD <<<"$container_filter" | grep -c -- '--comment http' || true)"
expect_eq "one jump to CORVANE-FORWARD in the container's FORWARD chain" 1 \
  "$(rules filter FORWARD <<<"$container_filter" | count_rule '-A FORWARD -j CORVANE-FORWARD')"
expect_eq "IPv4 forwarding switched on in the container's namespace (it starts off)" 1 \
  "$(nsenter -t "$(init_pid)" -n cat /proc/sys/net/ipv4/ip_forward)"

active=$(in_container systemctl show -P ActiveState corvane-firewall.service 2>/dev/null || true)
sub=$(in_container systemctl show -P SubState corvane-firewall.service 2>/dev/null || true)
status=$(in_container systemctl show -P StatusText corvane-firewall.service 2>/dev/null || true)
if [[ ${SYSTEMD_TEST_EXPECT_READY:-0} == 1 ]]; then
  expect_eq "READY=1 after the first pass: the service is active" "active running" "$active $sub"
  if [[ $status == "last pass ended "*" UTC, took "*", "*" failed step"* ]]; then
    pass "STATUS= after the pass: $status"
  else
    fail "STATUS= after the pass" "got '$status'"
  fi
else
  echo "# readiness not required (SYSTEMD_TEST_EXPECT_READY unset): state $active/$sub, status '$status'"
fi

readonly ERROR_LINE='FIREWALL: ERROR ensuring network bad: failed to parse gateway IP nope'
readonly WARNING_LINE='FIREWALL: WARNING no network found for IP 10.98.0.5 (container=nobody)'
# An edit with a network whose gateway does not read (an ERROR) and an address that no network
# holds (a WARNING); the watcher polls every second. The file breaks the schema on purpose.
cat >"$WORK/opt/networks.json.new" <<'EOF'
{
  "networks": {"sd": {"network_name": "sd-net", "subnet": "10.79.0.0/24", "gateway": "10.79.0.1"},
               "bad": {"network_name": "sd-bad", "subnet": "10.78.0.0/24", "gateway": "nope"}},
  "ips": {"10.98.0.5": {"ip": "10.98.0.5", "container_name": "nobody"}},
  "policies": [{"service_name": "http", "from": "10.79.0.0", "to": "10.79.0.10", "port": 80}]
}
EOF
mv "$WORK/opt/networks.json.new" "$WORK/opt/networks.json"
# The passes are counted by the lines only the edited file brings: the first pass's own network
# creation brings an event pass of its own, so the number of end lines says nothing about which
# pass has ended.
if wait_journal "$WARNING_LINE" 1; then
  pass "an edit of the file runs a pass"
else
  journal >"$WORK/journal.log" || true
  fail "an edit of the file runs a pass" "no WARNING line of the edited file within 60 s" "$WORK/journal.log"
fi
if in_container systemctl reload corvane-firewall.service >"$WORK/reload.log" 2>&1; then
  pass "systemctl reload is accepted"
else
  fail "systemctl reload is accepted" "it failed" "$WORK/reload.log"
fi
if wait_journal 'MAIN: received signal hangup, reloading and reconciling' 1 && wait_journal "$WARNING_LINE" 2; then
  pass "systemctl reload runs a pass (SIGHUP)"
else
  journal >"$WORK/journal.log" || true
  fail "systemctl reload runs a pass (SIGHUP)" "no hangup line and second WARNING line within 60 s" "$WORK/journal.log"
fi
journal -o verbose >"$WORK/journal-verbose.log" || true
expect_eq "journalctl -p err shows exactly the passes' ERROR lines" "$ERROR_LINE"$'\n'"$ERROR_LINE" \
  "$(journal_messages -p err)" "$WORK/journal-verbose.log"
expect_eq "journalctl -p warning adds exactly their WARNING lines" \
  "$ERROR_LINE"$'\n'"$WARNING_LINE"$'\n'"$ERROR_LINE"$'\n'"$WARNING_LINE" \
  "$(journal_messages -p warning)" "$WORK/journal-verbose.log"
expect_eq "the start line at info" "MAIN: starting corvane firewall container manager" \
  "$(journal_messages -p info..info | head -n 1)"
# With own chains the first pass ends with the sweep of the running containers (none here)
# between the end line and the summary.
readonly SWEPT="FIREWALL: swept chain CORVANE-PREROUTING from the running containers: 0 listed, 0 removed"
expect_eq "the sweep's line right after the first pass's end line" "$SWEPT" \
  "$(journal_messages | grep -A1 -xF "$DONE" | sed -n 2p)"
after_done=$(journal_messages | awk -v done="$DONE" -v swept="$SWEPT" \
  'seen && $0 != swept {print; exit} $0 == done {seen = 1}')
if [[ $after_done =~ ^MAIN:\ pass\ summary:\ [0-9]+\ rules?,\ 0\ failed\ steps,\ took\ [0-9.]+(ns|µs|ms|s)$ ]]; then
  pass "the pass summary after the end line, at info: $after_done"
else
  fail "the pass summary after the end line, at info" "got '$after_done'"
fi

# A file that does not load: a trailing comma. The watcher's reload refuses it at err, the status
# says so, and systemctl reload fails while SIGHUP's pass runs on the last good model.
readonly CONFIG=/opt/corvane/networks.json
readonly WHY="failed to parse config file $CONFIG: parse error at line 1, column 17: syntax error while parsing object key - unexpected '}'; expected string literal"
readonly REFUSAL="MAIN: ERROR $CONFIG refused, the last good file stays in force: $WHY; correct the file, or create it, or set NETWORKS_CONFIG_PATH to its path and restart"
printf '{"policies": [],}' >"$WORK/opt/networks.json.new"
mv "$WORK/opt/networks.json.new" "$WORK/opt/networks.json"
if wait_journal "$REFUSAL" 1; then
  pass "a broken edit is refused at err with the path and what to do"
else
  journal >"$WORK/journal.log" || true
  fail "a broken edit is refused at err with the path and what to do" "no refusal line within 60 s" "$WORK/journal.log"
fi
status=$(in_container systemctl show -P StatusText corvane-firewall.service 2>/dev/null || true)
if [[ $status == "file refused, the last good one stays in force: $WHY; last pass ended "* ]]; then
  pass "the status says the file was refused"
else
  fail "the status says the file was refused" "got '$status'"
fi
if in_container systemctl reload corvane-firewall.service >"$WORK/reload.log" 2>&1; then
  fail "systemctl reload fails when the file does not load" "it exited 0" "$WORK/reload.log"
else
  pass "systemctl reload fails when the file does not load"
fi
if wait_journal "$REFUSAL" 2 && wait_journal "$WARNING_LINE" 3; then
  pass "SIGHUP refuses the file too, and its pass runs on the last good model"
else
  journal >"$WORK/journal.log" || true
  fail "SIGHUP refuses the file too, and its pass runs on the last good model" "no second refusal and third WARNING line within 60 s" "$WORK/journal.log"
fi
journal -o verbose >"$WORK/journal-verbose.log" || true
expect_eq "journalctl -p err: the passes' ERROR lines and each refusal, nothing else" \
  "$ERROR_LINE"$'\n'"$ERROR_LINE"$'\n'"$REFUSAL"$'\n'"$REFUSAL"$'\n'"$ERROR_LINE" \
  "$(journal_messages -p err)" "$WORK/journal-verbose.log"
expect_eq "the daemon's own line for the refusal stays at info" "MAIN: failed to reload config: $WHY" \
  "$(journal_messages -p info..info | grep -F 'MAIN: failed to reload config: ' | sort -u)"

in_container systemctl stop corvane-firewall.service >/dev/null 2>&1 || true
journal >"$WORK/journal.log" || true
expect_eq "systemctl stop: the stop lines" $'MAIN: received signal terminated, shutting down\nMAIN: shutdown complete' \
  "$(journal_messages | grep -E '^MAIN: (received signal (interrupt|terminated)|shutdown complete)')" \
  "$WORK/journal.log"

# No file at start (a first install): the start fails with the reason at err, is tried three
# times within the start limit, and the unit ends failed instead of restarting for ever.
readonly START_REFUSAL="MAIN: ERROR $CONFIG does not load, so the daemon does not start: failed to read config file $CONFIG: No such file or directory; create the file or correct it, or set NETWORKS_CONFIG_PATH to its path (with systemd: in /etc/default/corvane-firewall)"
rm -f "$WORK/opt/networks.json"
in_container systemctl reset-failed corvane-firewall.service >/dev/null 2>&1 || true
if in_container systemctl start corvane-firewall.service >"$WORK/start.log" 2>&1; then
  fail "systemctl start fails without the file" "it exited 0" "$WORK/start.log"
else
  pass "systemctl start fails without the file"
fi
# systemd's own lines about the unit (journalctl -u), which say why it gave up.
unit_journal() { in_container journalctl -u corvane-firewall.service -o cat --no-pager 2>/dev/null; }
deadline=$((SECONDS + 60))
until unit_journal | grep -qxF 'corvane-firewall.service: Start request repeated too quickly.'; do
  ((SECONDS < deadline)) || break
  sleep 0.5
done
sleep 6 # a restart that still came would come within RestartSec
unit_journal >"$WORK/unit-journal.log" || true
# systemd 252 counts the refused third restart in NRestarts and keeps the last start's result.
expect_eq "without the file the unit ends failed at the start limit: ActiveState Result NRestarts, systemd's line" \
  "failed exit-code 3 1" \
  "$(in_container systemctl show -P ActiveState corvane-firewall.service) $(in_container systemctl show -P Result corvane-firewall.service) $(in_container systemctl show -P NRestarts corvane-firewall.service) $(grep -cxF 'corvane-firewall.service: Start request repeated too quickly.' "$WORK/unit-journal.log")" \
  "$WORK/unit-journal.log"
expect_eq "three starts, each refusing at err with the path and what to do" 3 \
  "$(journal_messages -p err | grep -cxF -- "$START_REFUSAL" || true)"

echo "systemd-test: $PASSED passed, $FAILED failed"
((FAILED == 0))
