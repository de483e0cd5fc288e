# shellcheck shell=bash
# A revoked flow ends (IPTABLES_OWN_CHAINS=1): open TCP streams through a forward policy and
# through a container's DNAT policy stop within the pass that takes the policies out of the file,
# while the stream of a policy that stays goes on. Sourced by e2e/run.sh, which holds the
# helpers.

readonly STREAM_CUT=',
    {"service_name": "stream-cut", "from": "cli", "to": "srv", "port": 7001},
    {"service_name": "stream-nat", "nat": "dnat", "selector": "dx", "to": "dx-back", "port": 7003}'
readonly STREAM_KEPT=',
    {"service_name": "stream-kept", "from": "cli", "to": "srv", "port": 7002}'

# start_ticker CONTAINER PORT: a server in CONTAINER that writes a line every 0.1 s to each
# connection on PORT, until the connection ends.
start_ticker() {
  "$DOCKER" exec "$1" sh -c \
    "printf '#!/bin/sh\nwhile echo tick; do sleep 0.1; done\n' >/tmp/ticker && chmod +x /tmp/ticker" &&
    "$DOCKER" exec -d "$1" nc -ll -p "$2" -e /tmp/ticker
}

# start_stream CONTAINER ADDRESS PORT: CONTAINER holds one connection to ADDRESS:PORT open and
# keeps what comes in /tmp/stream-PORT.
start_stream() { "$DOCKER" exec -d "$1" sh -c "exec nc $2 $3 >/tmp/stream-$3"; }

# stream_size CONTAINER PORT: how many bytes the stream of PORT has brought so far.
stream_size() { "$DOCKER" exec "$1" sh -c "wc -c </tmp/stream-$2" 2>/dev/null | tr -d ' '; }

# stream_grows CONTAINER PORT: the stream brings more within a second.
stream_grows() {
  local a b
  a=$(stream_size "$1" "$2")
  sleep 1
  b=$(stream_size "$1" "$2")
  [[ -n $a && -n $b ]] && ((b > a))
}

# expect_stream_stopped DESCRIPTION CONTAINER PORT: nothing more comes for 3 s.
expect_stream_stopped() {
  local a b
  a=$(stream_size "$2" "$3")
  sleep 3
  b=$(stream_size "$2" "$3")
  if [[ -n $a && $a == "$b" ]]; then
    pass "$1 ($a bytes, none in the 3 s after)"
  else
    fail "$1" "the stream went on from ${a:-?} to ${b:-?} bytes in 3 s"
  fi
}

scenario_revocation() {
  local cfg=$WORK/$MODE-revocation.json log from dxpid order base s c p name
  config_full "" "$STREAM_CUT$STREAM_KEPT" | write_atomically "$cfg"
  daemon_start revocation "$cfg" IPTABLES_OWN_CHAINS=1
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "revocation: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  settle || true
  dxpid=$(container_pid dx)
  if ! start_ticker srv 7001 || ! start_ticker srv 7002 || ! start_ticker dx 7003; then
    fail "revocation: the servers start" "docker exec failed"
    daemon_stop TERM
    return
  fi
  sleep 0.5
  start_stream cli 10.41.1.10 7001
  start_stream cli 10.41.1.10 7002
  start_stream srv 10.41.1.20 7003
  for s in "cli 7001 stream-cut" "cli 7002 stream-kept" "srv 7003 stream-nat (DNAT in dx)"; do
    read -r c p name <<<"$s"
    if wait_true 5 stream_grows "$c" "$p"; then
      pass "revocation: the stream of policy $name flows"
    else
      fail "revocation: the stream of policy $name flows" "$(stream_size "$c" "$p") bytes, not growing"
    fi
  done

  # stream-cut and stream-nat leave the file; stream-kept stays.
  from=$(log_mark "$log")
  base=$(passes_done)
  config_full "" "$STREAM_KEPT" | write_atomically "$cfg"
  if ! wait_completed $((base + 1)) 20; then
    fail "revocation: a pass after the edit" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$log"
  fi
  local cut="FIREWALL: ended 1 connections of revoked policy \"stream-cut\" (tcp from 10.41.2.10 to 10.41.1.10 port 7001)"
  local nat="FIREWALL: ended 1 connections of revoked policy \"stream-nat\" (tcp port 7003 to 10.41.2.20:7003 in process $dxpid)"
  if order=$(in_order "$log" "$from" "FIREWALL: starting full reconciliation" "$cut" "$nat" \
    "FIREWALL: full reconciliation completed"); then
    pass "revocation: the pass ends the open connection of each revoked policy, in the sandbox and in dx"
  else
    fail "revocation: the pass ends the open connections" "$order" "$log"
  fi
  expect_count "revocation: no other flow is revoked" "$log" "$from" 2 prefix "FIREWALL: ended "
  expect_stream_stopped "revocation: stream-cut left the file, its open stream stops within the pass" cli 7001
  expect_stream_stopped "revocation: stream-nat left the file, its open stream through dx's DNAT stops" srv 7003
  if stream_grows cli 7002; then
    pass "revocation: the open stream of policy stream-kept goes on"
  else
    fail "revocation: the open stream of policy stream-kept goes on" "$(stream_size cli 7002) bytes, not growing"
  fi
  expect_no_page "revocation: a new connection to srv 10.41.1.10:7001 is shut" cli 10.41.1.10 7001 "timed out"
  expect_no_other_failures "revocation: no failure but the expected ones" "$log" 1 \
    '^(FIREWALL: WARNING cannot get PID for container idle: |RESOLVER: WARNING no entry is named (cli|srv)-9; )'

  # A pass that revokes nothing ends nothing.
  from=$(log_mark "$log")
  base=$(passes_done)
  printf '\n' >>"$cfg"
  if wait_completed $((base + 1)) 20; then
    expect_count "revocation: a pass without a change ends no connection" "$log" "$from" 0 prefix "FIREWALL: ended "
  else
    fail "revocation: a pass after a whitespace edit" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$log"
  fi
  daemon_stop TERM
  for c in cli srv dx; do "$DOCKER" exec "$c" pkill nc >/dev/null 2>&1 || true; done
}
