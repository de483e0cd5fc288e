# shellcheck shell=bash
# The default-route trap on a real Engine, sourced by e2e/run.sh. A container's traffic to
# another network leaves from the address of the network that carries its default route, and
# Docker gives that route to the network whose name sorts first (and on Engine 28 to the highest
# gateway priority). A forward source that runs on the default bridge and is attached to a file
# network whose name sorts after "bridge" keeps its route on the bridge: its rule never matches.

readonly NET_T=trap-net # sorts after "bridge"

config_route_trap() {
  cat <<EOF
{
  "networks": {"trap": {"network_name": "$NET_T", "subnet": "10.41.3.0/24", "gateway": "10.41.3.1"}},
  "ips": {"10.41.3.10": {"ip": "10.41.3.10", "container_name": "trap"}},
  "policies": [{"service_name": "trapped", "from": "trap", "to": "10.41.1.10", "port": 8080}]
}
EOF
}

# route_src CONTAINER ADDRESS: the source address that the container's kernel picks towards ADDRESS.
route_src() { "$DOCKER" exec "$1" ip route get "$2" 2>/dev/null | sed -nE 's/.* src ([0-9.]+).*/\1/p'; }
# default_gw CONTAINER: the gateway of its default route.
default_gw() { "$DOCKER" exec "$1" ip route 2>/dev/null | awk '$1 == "default" {print $3; exit}'; }

scenario_route_trap() {
  local cfg=$WORK/$MODE-trap.json log from bridge_ip bridge_gw warning
  config_route_trap >"$cfg"
  if ! "$DOCKER" run -d --name trap --stop-timeout 1 "$IMAGE" sleep 3600 >>"$WORK/containers.log" 2>&1; then
    fail "trap: a container starts on the default bridge" "docker run failed" "$WORK/containers.log"
    return
  fi
  bridge_ip=$("$DOCKER" inspect -f '{{.NetworkSettings.Networks.bridge.IPAddress}}' trap)
  bridge_gw=$("$DOCKER" inspect -f '{{.NetworkSettings.Networks.bridge.Gateway}}' trap)
  warning="FIREWALL: WARNING container trap routes through network bridge (gateway $bridge_gw): its traffic leaves from $bridge_ip, not from the file's address 10.41.3.10; start it on network $NET_T (docker run --network $NET_T --ip 10.41.3.10), or disconnect it from bridge"

  daemon_start trap "$cfg"
  log=$DAEMON_ERR
  if wait_completed 1 40; then pass "trap: the first pass completes"; else fail "trap: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
  expect_msgs "trap: attached now, then the warning at its policy" "$log" 1 \
    "FIREWALL: connecting container trap to network $NET_T with IP 10.41.3.10" \
    "FIREWALL: processing policy[0]" "$warning" "FIREWALL: full reconciliation completed"
  # What the warning says, as the container's own routing table has it.
  expect_eq "trap: inside the container the default route goes through the bridge's gateway" \
    "$bridge_gw" "$(default_gw trap)"
  expect_eq "trap: inside the container traffic to 10.41.1.10 leaves from its bridge address" \
    "$bridge_ip" "$(route_src trap 10.41.1.10)"

  from=$(log_mark "$log")
  kill -HUP "$DAEMON_PID"
  if wait_completed 2 40; then pass "trap: SIGHUP's pass completes"; else fail "trap: SIGHUP's pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
  expect_msgs "trap: found attached, warned again" "$log" "$from" \
    "FIREWALL: container trap already connected to network $NET_T with IP 10.41.3.10" "$warning"
  daemon_stop TERM

  # As the warning advises: started on the file's network, its traffic leaves from the file's address.
  "$DOCKER" rm -f trap >>"$WORK/containers.log" 2>&1 || true
  if ! "$DOCKER" run -d --name trap --network "$NET_T" --ip 10.41.3.10 --stop-timeout 1 "$IMAGE" sleep 3600 >>"$WORK/containers.log" 2>&1; then
    fail "trap: the container starts on $NET_T" "docker run failed" "$WORK/containers.log"
  else
    daemon_start trap-fixed "$cfg"
    log=$DAEMON_ERR
    if wait_completed 1 40; then pass "trap fixed: the first pass completes"; else fail "trap fixed: first pass" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$log"; fi
    expect_msgs "trap fixed: found attached" "$log" 1 \
      "FIREWALL: container trap already connected to network $NET_T with IP 10.41.3.10"
    expect_count "trap fixed: no warning" "$log" 1 0 prefix "FIREWALL: WARNING container trap routes through"
    expect_eq "trap fixed: traffic to 10.41.1.10 leaves from the file's address" \
      10.41.3.10 "$(route_src trap 10.41.1.10)"
    daemon_stop TERM
  fi
  "$DOCKER" rm -f trap >>"$WORK/containers.log" 2>&1 || true
  "$DOCKER" network rm "$NET_T" >>"$WORK/containers.log" 2>&1 || true
}
