# Container lifecycle and batch apply scenarios of the end-to-end suite (sourced by e2e/run.sh). The daemon follows
# the Engine's container start events, so that a restarted container gets its rules back and a
# container made later gets its fixed address, without anybody touching the file.
# shellcheck shell=bash

# config_lifecycle: srv and a container made later ("late") on one network, and the DNAT rule in
# dx's namespace.
config_lifecycle() {
  cat <<EOF2
{
  "networks": {"front": {"network_name": "$NET_A", "subnet": "10.41.1.0/24", "gateway": "10.41.1.1"}},
  "ips": {
    "10.41.1.10": {"ip": "10.41.1.10", "container_name": "srv"},
    "10.41.1.30": {"ip": "10.41.1.30", "container_name": "late"}
  },
  "policies": [
    {"service_name": "alt", "nat": "dnat", "selector": "dx", "to": "10.41.2.20", "port": 8080}
  ]
}
EOF2
}

# dx_has_dnat: dx's current namespace holds the DNAT rule once.
dx_has_dnat() {
  local pid
  pid=$(container_pid dx) && [[ -n $pid && $pid != 0 ]] &&
    [[ $(pid_save "$pid" | rules nat PREROUTING | count_rule "$R_ALT") == 1 ]]
}

# passes_since FILE FROM: the passes that began from line FROM on.
passes_since() { msgs_from "$1" "$2" | awk '$0 == "FIREWALL: starting full reconciliation" {n++} END {print n + 0}'; }

# restart_at_once CONTAINER...: restarts them all at the same moment.
restart_at_once() {
  local c pids=()
  for c in "$@"; do
    "$DOCKER" restart -t 0 "$c" >/dev/null 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
}

scenario_lifecycle() {
  local cfg=$WORK/$MODE-lifecycle.json log from t0 oldpid newpid n
  config_lifecycle >"$cfg"
  "$DOCKER" rm -f late >/dev/null 2>&1 || true
  daemon_start lifecycle "$cfg"
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "lifecycle: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  expect_msgs "lifecycle: subscribed to the events before the first pass, settings logged" "$log" 1 \
    "MAIN: debug = false" "MAIN: watch docker events = true" "MAIN: resync period = off" \
    "EVENTS: subscribed to container start events" "FIREWALL: starting full reconciliation"
  check "lifecycle: the DNAT rule is in dx" dx_has_dnat

  # A container made after the daemon started gets its fixed address.
  from=$(log_mark "$log")
  t0=$(now)
  if "$DOCKER" run -d --name late --stop-timeout 1 "$IMAGE" sleep 3600 >>"$WORK/containers.log" 2>&1 &&
    wait_true 15 bash -c "[[ \$('$DOCKER' inspect -f '{{with index .NetworkSettings.Networks \"$NET_A\"}}{{.IPAddress}}{{end}}' late 2>/dev/null) == 10.41.1.30 ]]"; then
    pass "lifecycle: a container made later has 10.41.1.30 on $NET_A $(elapsed "$t0") s after its start"
  else
    fail "lifecycle: a container made later gets its address" "late has no 10.41.1.30 on $NET_A" "$log"
  fi
  wait_msg "$log" "FIREWALL: full reconciliation completed" 2 20 || true
  expect_msgs "lifecycle: its start asked for a pass" "$log" "$from" \
    "EVENTS: container late started, pass requested" "FIREWALL: starting full reconciliation" \
    "FIREWALL: full reconciliation completed"

  # docker restart gives the container a new namespace; the DNAT rule comes back in it.
  oldpid=$(container_pid dx)
  from=$(log_mark "$log")
  t0=$(now)
  "$DOCKER" restart -t 0 dx >/dev/null 2>&1 || true
  newpid=$(container_pid dx)
  if [[ $newpid != "$oldpid" ]] && wait_true 15 dx_has_dnat; then
    pass "lifecycle: after docker restart dx's DNAT rule is back in its new namespace within $(elapsed "$t0") s (pid $oldpid -> $newpid)"
  else
    fail "lifecycle: DNAT rule back after docker restart" "not in dx's namespace (pid $oldpid -> $newpid)" "$log"
  fi
  wait_msg "$log" "FIREWALL: full reconciliation completed" 3 20 || true
  expect_msgs "lifecycle: the restart asked for one pass" "$log" "$from" \
    "EVENTS: container dx started, pass requested" "FIREWALL: starting full reconciliation" \
    "FIREWALL: container srv already connected to network $NET_A with IP 10.41.1.10|FIREWALL: container late already connected to network $NET_A with IP 10.41.1.30" \
    "FIREWALL: full reconciliation completed"
  expect_no_other_failures "lifecycle: a pass over attached containers logs no ERROR or WARNING" "$log" "$from"

  # Four restarts at once: the quiet spell makes them one pass (two when a start falls in a pass).
  sleep 1
  from=$(log_mark "$log")
  restart_at_once srv cli dx late
  sleep 4
  n=$(passes_since "$log" "$from")
  if ((n >= 1 && n <= 2)); then pass "lifecycle: four containers restarted at once gave $n pass(es)"; else fail "lifecycle: four restarts at once" "$n passes" "$log"; fi
  check "lifecycle: the DNAT rule is in dx after the four restarts" wait_true 10 dx_has_dnat

  from=$(log_mark "$log")
  daemon_stop TERM
  expect_stop_lines "lifecycle: SIGTERM with the event stream open" "$log" "$from" terminated

  # With the events off, a restart gives no pass and the rule stays gone: the gap the events close.
  daemon_start lifecycle-off "$cfg" WATCH_DOCKER_EVENTS=false
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "events off: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  from=$(log_mark "$log")
  "$DOCKER" restart -t 0 dx >/dev/null 2>&1 || true
  sleep 3
  expect_eq "events off: a restart gives no pass" 0 "$(passes_since "$log" "$from")" "$log"
  if dx_has_dnat; then fail "events off: the rule is gone from dx's new namespace" "it is there"; else pass "events off: the rule is gone from dx's new namespace"; fi
  expect_count "events off: no EVENTS line" "$log" 1 0 prefix "EVENTS:"
  daemon_stop TERM
}

# --- batch apply: the same rules through one transaction per chain ----------------------------

# A daemon with IPTABLES_BATCH=1 over the file that scenario 1 ended with, and older copies to
# delete, leaves every table as the per-rule path left it, in a new namespace's chains too.
scenario_batch() {
  local cfg=$WORK/$MODE-batch.json log dxpid
  if [[ -z $FINAL_SAVE ]]; then
    fail "batch apply" "scenario 1 did not get that far"
    return
  fi
  seed_older_copies "batch apply"
  config_full "" "$LATE_POLICIES" >"$cfg"
  daemon_start batch "$cfg" IPTABLES_BATCH=1 DEBUG=1
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "batch apply: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  expect_msgs "batch apply: the setting is logged" "$log" 1 "MAIN: iptables batch = true"
  dxpid=$(container_pid dx)
  expect_same_rules "batch apply: the sandbox's rules are those of the per-rule path" "$FINAL_SAVE" "$(ns_save)"
  expect_same_rules "batch apply: dx's rules are those of the per-rule path" "$FINAL_DX" "$(pid_save "$dxpid")"
  if grep -qE -- "-restore (-w )?--noflush" "$DAEMON_OUT" &&
    grep -qxF -- "[IPTABLES DEBUG] -D $FWD_CHAIN -p tcp -s 10.41.2.10 -d 10.41.1.10 --dport 8080 -m comment --comment \"web-http before\" -j ACCEPT" "$DAEMON_OUT"; then
    pass "batch apply: the trace shows the iptables-restore transactions, deleting by the rule's words"
  else
    fail "batch apply: transactions traced" "no iptables-restore with the deletion by words in the trace" "$DAEMON_OUT"
  fi
  expect_no_other_failures "batch apply: no failure but the expected ones" "$log" 1 \
    '^(FIREWALL: WARNING cannot get PID for container idle: |RESOLVER: WARNING no entry is named (cli|srv)-9; )'
  daemon_stop TERM
}
