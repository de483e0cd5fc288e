# shellcheck shell=bash
# A missing name that begins a running container's ID, sourced by e2e/run.sh (which gives the
# sandbox, the containers and the helpers of e2e/lib.sh).
#
# The Engine takes a unique prefix of a container ID for a name that matches no container: a file
# that names a missing container with the first 12 digits of dx's ID gives dx neither the file's
# address nor the policy's DNAT rule. dx's alt2 rule (port 8081, from scenario 1) is out
# meanwhile, so that a connection shows whether a rule for 8081 got into dx.
scenario_id_prefix() {
  local cfg=$WORK/$MODE-prefix.json ipt=iptables-$FLAVOUR log id ID_PREFIX dxpid answer stray addresses
  local alt2=(-d 0.0.0.0/0 -p tcp --dport 8081 -m comment --comment alt2 -j DNAT --to 10.41.2.20:8081)
  id=$("$DOCKER" inspect -f '{{.Id}}' dx)
  ID_PREFIX=${id:0:12}
  dxpid=$(container_pid dx)
  nsenter -t "$dxpid" -n -- "$ipt" -w -t nat -D PREROUTING "${alt2[@]}" ||
    fail "ID prefix: taking dx's alt2 rule out" "an iptables command failed"
  check "ID prefix: control: dx serves 10.41.2.20:8081" dx_serves
  expect_no_page "ID prefix: control: srv is refused at dx's 10.41.1.20:8081 without alt2" \
    srv 10.41.1.20 8081 "Connection refused"
  cat >"$cfg" <<EOF
{
  "networks": {"back": {"network_name": "$NET_B", "subnet": "10.41.2.0/24", "gateway": "10.41.2.1"}},
  "ips": {"10.41.2.97": {"ip": "10.41.2.97", "container_name": "$ID_PREFIX"}},
  "policies": [{"service_name": "prefix", "nat": "dnat", "selector": "$ID_PREFIX", "to": "10.41.2.20", "port": 8081}]
}
EOF
  daemon_start prefix "$cfg"
  log=$DAEMON_ERR
  if wait_completed 1 40; then
    pass "ID prefix: the pass completes"
  else
    fail "ID prefix: pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"
  fi
  answer="the Docker Engine answered with container dx (ID $id) for the name $ID_PREFIX, which is neither that container's name nor its full ID"
  expect_msgs "ID prefix: no attachment and no PID for a name that only begins dx's ID" "$log" 1 \
    "FIREWALL: connecting container $ID_PREFIX to network $NET_B with IP 10.41.2.97" \
    "FIREWALL: ERROR container $ID_PREFIX not connected to network $NET_B: $answer" \
    "FIREWALL: processing policy[0]" \
    "FIREWALL: WARNING cannot get PID for container $ID_PREFIX: failed to inspect container $ID_PREFIX: $answer, trying host rules" \
    "FIREWALL: full reconciliation completed"
  expect_no_other_failures "ID prefix: no other ERROR or WARNING" "$log" 1 \
    "^FIREWALL: (ERROR container $ID_PREFIX not connected|WARNING cannot get PID for container $ID_PREFIX:)"
  addresses=$("$DOCKER" inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{"\n"}}{{end}}' dx |
    grep '^10\.41\.' | sort | xargs)
  expect_eq "ID prefix: dx keeps its two addresses of the file, and has no 10.41.2.97" \
    "10.41.1.20 10.41.2.20" "$addresses"
  stray=$( (ns_save && pid_save "$dxpid") | grep -E -- '--comment prefix|10\.41\.2\.97' || true)
  expect_eq "ID prefix: no rule for the policy in dx or in the sandbox" "" "$stray"
  expect_no_page "ID prefix: srv is still refused at dx's 10.41.1.20:8081: no DNAT in dx" \
    srv 10.41.1.20 8081 "Connection refused"
  daemon_stop TERM
  nsenter -t "$dxpid" -n -- "$ipt" -w -t nat -I PREROUTING "${alt2[@]}" ||
    fail "ID prefix: putting dx's alt2 rule back" "an iptables command failed"
}
