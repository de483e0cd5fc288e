# shellcheck shell=bash
# Own chains (IPTABLES_OWN_CHAINS=1) with real traffic: a forward policy and a container DNAT
# policy carry their traffic; once they leave the file, the next pass stops it; the rest still
# flows. Then --remove-rules takes every chain of ours out again. Sourced by e2e/run.sh, which
# holds the helpers.

# own_chain_rules: how many rules mention the daemon's chains in the sandbox and in dx.
own_chain_rules() {
  { ns_save; pid_save "$(container_pid dx)"; } | grep -c -- 'CORVANE-' || true
}

scenario_own_chains() {
  local cfg=$WORK/$MODE-own.json log out rc
  config_full "" "$LATE_POLICIES" | write_atomically "$cfg"
  daemon_start own "$cfg" IPTABLES_OWN_CHAINS=1
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "own chains: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  expect_msgs "own chains: the setting is logged" "$log" 1 "MAIN: iptables own chains = true"
  local fwd jump_at docker_at
  fwd=$(ns_save | rules filter "$FWD_CHAIN")
  jump_at=$(grep -nxF -- "-A $FWD_CHAIN -j CORVANE-FORWARD" <<<"$fwd" | cut -d: -f1 | paste -sd ' ')
  docker_at=$(grep -nE -- ' -j DOCKER|(! )?-[io] (docker|br-)| -j RETURN$' <<<"$fwd" | head -n 1 | cut -d: -f1)
  if [[ $jump_at =~ ^[0-9]+$ ]] && { [[ -z $docker_at ]] || ((jump_at < docker_at)); }; then
    pass "own chains: the jump to CORVANE-FORWARD stands once in $FWD_CHAIN, above Docker's first rule"
  else
    fail "own chains: the jump stands once, above Docker's first rule" "jump at ${jump_at:-none}, Docker's first rule at ${docker_at:-none}: $(head -n 4 <<<"$fwd" | tr '\n' '|')"
  fi
  # The shared way's stateful rule, left by the earlier scenarios, reads the same as an
  # operator's: it stays.
  expect_eq "own chains: the stateful rule in $FWD_CHAIN stays" 1 \
    "$(count_rule "-A $FWD_CHAIN -m state --state RELATED,ESTABLISHED -j ACCEPT" <<<"$fwd")"
  # The earlier scenarios left copies of this file's rules in the shared chain; the first pass
  # deleted them.
  if ns_save | rules filter "$FWD_CHAIN" | grep -qE -- '--comment "?(web-http|late|metrics|backnet|egress)"? '; then
    fail "own chains: no copy of this file's rules is left in $FWD_CHAIN" "$(ns_save | rules filter "$FWD_CHAIN" | grep -- '--comment' | tr '\n' '|')"
  else
    pass "own chains: no copy of this file's rules is left in $FWD_CHAIN"
  fi
  # dx's servers, gone if an earlier scenario restarted it.
  if ! dx_serves; then start_dx_servers || fail "own chains: dx serves on 10.41.2.20" "its servers do not start"; fi
  expect_page "own chains: cli reaches srv 10.41.1.10:8081: policy late" cli 10.41.1.10 8081
  expect_page "own chains: srv reaches dx's 10.41.1.20:8081: DNAT alt2" srv 10.41.1.20 8081
  expect_page "own chains: cli reaches srv 10.41.1.10:8080: policy web-http" cli 10.41.1.10 8080

  # late and alt2 leave the file: the next pass takes their rules out.
  config_full | write_atomically "$cfg"
  if ! wait_msg "$log" "FIREWALL: full reconciliation completed" 2 20; then
    fail "own chains: a pass after the edit" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$log"
  fi
  expect_no_page "own chains: late left the file, cli no longer reaches srv 10.41.1.10:8081" cli 10.41.1.10 8081 "timed out"
  expect_no_page "own chains: alt2 left the file, srv is refused at dx's 10.41.1.20:8081" srv 10.41.1.20 8081 "Connection refused"
  expect_page "own chains: policy web-http still flows" cli 10.41.1.10 8080
  expect_page "own chains: DNAT alt still flows" srv 10.41.1.20 8080
  expect_no_other_failures "own chains: no failure but the expected ones" "$log" 1 \
    '^(FIREWALL: WARNING cannot get PID for container idle: |RESOLVER: WARNING no entry is named (cli|srv)-9; )'
  daemon_stop TERM

  # --remove-rules with the file it ran with: nothing of ours is left, and the traffic stops.
  rc=0
  out=$(nsenter --net="$NETNS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST="$DOCKER_HOST" \
    "$BINARY" --remove-rules "$cfg" 2>"$WORK/$MODE-remove.err") || rc=$?
  printf '%s\n' "$out" >"$WORK/$MODE-remove.out"
  expect_eq "--remove-rules exits 0" 0 "$rc" "$WORK/$MODE-remove.err"
  if grep -qxF -- "removed host filter: -X CORVANE-FORWARD" <<<"$out" &&
    grep -qE -- "^removed process [0-9]+ nat: -X CORVANE-PREROUTING$" <<<"$out"; then
    pass "--remove-rules names the host's and dx's chains it removed"
  else
    fail "--remove-rules names what it removed" "${out//$'\n'/ | }"
  fi
  expect_eq "--remove-rules: no rule mentions CORVANE- in the sandbox or in dx" 0 "$(own_chain_rules)"
  expect_eq "--remove-rules says it left the stateful rule" 1 \
    "$(grep -cxF -- "left host filter: -A $FWD_CHAIN -m state --state RELATED,ESTABLISHED -j ACCEPT (the stateful rule of the daemon's shared chains and one of yours look the same; delete it by hand if nothing needs it)" <<<"$out" || true)"
  expect_eq "--remove-rules leaves the stateful rule in $FWD_CHAIN" 1 \
    "$(ns_save | count_rule "-A $FWD_CHAIN -m state --state RELATED,ESTABLISHED -j ACCEPT")"
  expect_no_page "--remove-rules: cli no longer reaches srv 10.41.1.10:8080" cli 10.41.1.10 8080 "timed out"
}

# dx_chain_lines: the lines of dx's nat table that name our chain.
dx_chain_lines() { pid_save "$(container_pid dx)" | grep -c -- 'CORVANE-PREROUTING' || true; }

# A daemon restarted with a file that no longer names dx (its DNAT policy alt gone) takes out the
# chain and the jump that the daemon before it left in dx, logging it, and leaves the sandbox's
# own chains alone. Then --remove-rules with that newer file takes out what a daemon left for the
# older one.
scenario_own_chains_restart() {
  local cfg=$WORK/$MODE-own-restart.json log out rc dxpid
  local without_alt='"service_name": "alt", "nat": "dnat"'
  config_full | write_atomically "$cfg"
  daemon_start own-before "$cfg" IPTABLES_OWN_CHAINS=1
  if ! wait_completed 1 40; then
    fail "own chains restart: first daemon's pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$DAEMON_ERR"
    daemon_stop KILL
    return
  fi
  daemon_stop TERM
  dxpid=$(container_pid dx)
  if pid_save "$dxpid" | grep -qxF -- "-A PREROUTING -j CORVANE-PREROUTING"; then
    pass "own chains restart: the first daemon left its chain and jump in dx"
  else
    fail "own chains restart: the first daemon left its chain in dx" "$(pid_save "$dxpid" | rules nat PREROUTING | tr '\n' '|')"
    return
  fi
  if ! dx_serves; then start_dx_servers || fail "own chains restart: dx serves on 10.41.2.20" "its servers do not start"; fi
  expect_page "own chains restart: with no daemon, the chain left in dx still redirects 10.41.1.20:8080" srv 10.41.1.20 8080

  # The file drops alt, the only DNAT policy into dx, while no daemon runs.
  config_full | grep -vF -- "$without_alt" | write_atomically "$cfg"
  daemon_start own-after "$cfg" IPTABLES_OWN_CHAINS=1
  log=$DAEMON_ERR
  if ! wait_completed 1 40; then
    fail "own chains restart: the restarted daemon's pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
    daemon_stop KILL
    return
  fi
  # The sweep follows the pass.
  local swept="FIREWALL: swept chain CORVANE-PREROUTING from the running containers: "
  if ! wait_msg "$log" "$swept" 1 40 prefix; then
    fail "own chains restart: the sweep after the pass" "$(not_logged "$swept" 40)" "$log"
  fi
  expect_eq "own chains restart: dx's nat table holds neither CORVANE-PREROUTING nor the jump" 0 "$(dx_chain_lines)"
  expect_count "own chains restart: the removal is logged once" "$log" 1 1 exact \
    "FIREWALL: removed chain CORVANE-PREROUTING from the nat table of process $dxpid (container dx)"
  local order
  if order=$(in_order "$log" 1 "FIREWALL: full reconciliation completed" \
    "FIREWALL: removed chain CORVANE-PREROUTING from the nat table of process $dxpid (container dx)"); then
    pass "own chains restart: the removal comes after the pass's completion"
  else
    fail "own chains restart: the removal comes after the pass's completion" "$order" "$log"
  fi
  expect_eq "own chains restart: the sweep's one line says one chain went" 1 \
    "$(messages "$log" | grep -c -- "^${swept}[0-9]* listed, 1 removed\$" || true)"
  expect_no_page "own chains restart: srv is refused at dx's 10.41.1.20:8080" srv 10.41.1.20 8080 "Connection refused"
  if ns_save | grep -qxF -- "-A $FWD_CHAIN -j CORVANE-FORWARD" && ns_save | grep -qxF -- "-A PREROUTING -j CORVANE-PREROUTING"; then
    pass "own chains restart: the sandbox keeps its own chains"
  else
    fail "own chains restart: the sandbox keeps its own chains" "$(ns_save | grep -- 'CORVANE-' | tr '\n' '|')"
  fi
  expect_page "own chains restart: policy web-http still flows" cli 10.41.1.10 8080
  expect_no_other_failures "own chains restart: no failure but the expected ones" "$log" 1 \
    '^(FIREWALL: WARNING cannot get PID for container idle: |RESOLVER: WARNING no entry is named (cli|srv)-9; )'
  daemon_stop TERM

  # The older file once more, then --remove-rules with the newer one: dx's chain goes too.
  config_full | write_atomically "$cfg"
  daemon_start own-older "$cfg" IPTABLES_OWN_CHAINS=1
  wait_completed 1 40 || fail "own chains restart: the older file's pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$DAEMON_ERR"
  daemon_stop TERM
  expect_eq "own chains restart: the older file's daemon wrote dx's chain again" 1 "$(pid_save "$dxpid" | grep -cxF -- "-A PREROUTING -j CORVANE-PREROUTING" || true)"
  config_full | grep -vF -- "$without_alt" | write_atomically "$cfg"
  rc=0
  out=$(nsenter --net="$NETNS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST="$DOCKER_HOST" \
    "$BINARY" --remove-rules "$cfg" 2>"$WORK/$MODE-remove-newer.err") || rc=$?
  printf '%s\n' "$out" >"$WORK/$MODE-remove-newer.out"
  expect_eq "--remove-rules with the newer file exits 0" 0 "$rc" "$WORK/$MODE-remove-newer.err"
  if grep -qxF -- "removed process $dxpid nat (container dx): -X CORVANE-PREROUTING" <<<"$out"; then
    pass "--remove-rules with the newer file names dx's chain"
  else
    fail "--remove-rules with the newer file names dx's chain" "${out//$'\n'/ | }"
  fi
  expect_eq "--remove-rules with the newer file: no rule mentions CORVANE- in the sandbox or in dx" 0 "$(own_chain_rules)"
}

# The default mode keeps an edited policy's older rule beside its new one, and with it the older
# flow. --remove-rules with the edited file takes both out by the policy's comment, and says in
# its last line that it left the stateful rule that may be ours.
scenario_remove_edited_policy() {
  local cfg=$WORK/$MODE-edited.json out rc edited
  edited=${LATE_POLICIES/'"to": "srv", "port": 8081'/'"to": "srv", "port": 8082'}
  config_full "" "$LATE_POLICIES" | write_atomically "$cfg"
  daemon_start edited "$cfg"
  if ! wait_completed 1 40; then
    fail "edited policy: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$DAEMON_ERR"
    daemon_stop KILL
    return
  fi
  expect_page "edited policy: cli reaches srv 10.41.1.10:8081: policy late" cli 10.41.1.10 8081
  config_full "" "$edited" | write_atomically "$cfg"
  if ! wait_completed 2 20; then
    fail "edited policy: a pass after the edit" "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$DAEMON_ERR"
  fi
  expect_eq "edited policy: late's rules for 8081 and 8082 both stand in $FWD_CHAIN" 2 \
    "$(ns_save | rules filter "$FWD_CHAIN" | grep -c -- '--comment late -j ACCEPT' || true)"
  expect_page "edited policy: the default mode leaves 8081 open after the edit" cli 10.41.1.10 8081
  daemon_stop TERM

  rc=0
  out=$(nsenter --net="$NETNS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST="$DOCKER_HOST" \
    "$BINARY" --remove-rules "$cfg" 2>"$WORK/$MODE-remove-edited.err") || rc=$?
  printf '%s\n' "$out" >"$WORK/$MODE-remove-edited.out"
  expect_eq "edited policy: --remove-rules exits 0" 0 "$rc" "$WORK/$MODE-remove-edited.out" "$WORK/$MODE-remove-edited.err"
  expect_eq "edited policy: --remove-rules names late's older rule" 1 \
    "$(grep -cE -- "^removed host filter: -D $FWD_CHAIN -p tcp -s 10\.41\.2\.10/32 -d 10\.41\.1\.10/32 --dport 8081 -m comment --comment late -j ACCEPT$" <<<"$out" || true)"
  expect_eq "edited policy: --remove-rules' last line says what may be ours" \
    "removed; left 1 that may be ours: it cannot tell them from yours (the left lines above)" \
    "$(tail -n 1 <<<"$out" | sed -E 's/^[0-9]+ //')" "$WORK/$MODE-remove-edited.out"
  expect_eq "edited policy: no rule under late's comment is left in $FWD_CHAIN" 0 \
    "$(ns_save | rules filter "$FWD_CHAIN" | grep -c -- '--comment late' || true)"
  expect_no_page "edited policy: after --remove-rules cli no longer reaches srv 10.41.1.10:8081" cli 10.41.1.10 8081 "timed out"
}
