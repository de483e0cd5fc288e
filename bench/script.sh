#!/usr/bin/env bash
# What an administrator would write instead of the daemon: the same steps as one pass over a
# networks.json, done with the docker CLI and iptables. It is careful: it creates only missing
# networks, attaches only containers that are not attached yet, and inserts only rules that
# "iptables -C" does not find, so that running it again changes nothing.
#
#   bench/script.sh NETWORKS_JSON     (as root, inside the network namespace of the Engine's host)
#
# Handles networks, address entries and forward policies (names resolved by container_name or
# selector, or given as IPv4 addresses); the benchmark uses nothing else. Needs jq. With
# PHASE_LOG set, appends "PHASE TIME" lines to that file at the start and after each phase.
set -euo pipefail

(($# == 1)) || {
  echo "usage: $0 NETWORKS_JSON" >&2
  exit 2
}
readonly CONFIG=$1
DOCKER=${DOCKER:-docker}
IPTABLES=${IPTABLES:-iptables}
CHAIN=${CHAIN:-FORWARD}

phase() { if [[ -n ${PHASE_LOG:-} ]]; then printf '%s %s\n' "$1" "$EPOCHREALTIME" >>"$PHASE_LOG"; fi; }
phase start

ip_to_int() {
  local IFS=. a b c d
  read -r a b c d <<<"$1"
  echo $(((a << 24) | (b << 16) | (c << 8) | d))
}

# in_subnet ADDRESS CIDR
in_subnet() {
  local net=${2%/*} len=${2#*/} mask
  mask=$(((0xffffffff << (32 - len)) & 0xffffffff))
  (($(($(ip_to_int "$1") & mask)) == $(($(ip_to_int "$net") & mask))))
}

echo 1 >/proc/sys/net/ipv4/ip_forward

# Networks: "name subnet gateway" lines.
mapfile -t networks < <(jq -r '.networks[] | "\(.network_name) \(.subnet) \(.gateway)"' "$CONFIG")
for line in "${networks[@]}"; do
  read -r name subnet gateway <<<"$line"
  if ! "$DOCKER" network inspect "$name" >/dev/null 2>&1; then
    "$DOCKER" network create --driver bridge --attachable --subnet "$subnet" --gateway "$gateway" \
      --label managed-by=firewall-corvane "$name" >/dev/null
  fi
done
phase networks

# Addresses: wait up to 10 s for the container to run, then attach it unless it is attached.
mapfile -t addresses < <(jq -r '.ips | to_entries[] | "\(.key) \(.value.container_name)"' "$CONFIG")
for line in "${addresses[@]}"; do
  read -r ip container <<<"$line"
  network=
  for n in "${networks[@]}"; do
    read -r name subnet _ <<<"$n"
    if in_subnet "$ip" "$subnet"; then
      network=$name
      break
    fi
  done
  if [[ -z $network ]]; then
    echo "no network for $ip ($container)" >&2
    continue
  fi
  deadline=$((SECONDS + 10))
  while :; do
    state=$("$DOCKER" inspect -f "{{.State.Running}} {{with index .NetworkSettings.Networks \"$network\"}}{{.IPAddress}}{{end}}" \
      "$container" 2>/dev/null || true)
    [[ $state == true* ]] && break
    ((SECONDS < deadline)) || break
    sleep 0.5
  done
  [[ ${state#* } == "$ip" ]] && continue
  "$DOCKER" network connect --ip "$ip" "$network" "$container" || echo "could not attach $container" >&2
done
phase addresses

# Forward policies: "source destination proto port comment" lines, names resolved by jq.
mapfile -t policies < <(jq -r '
  .ips as $ips
  | def addr($n): if ($n | test("^[0-9.]+$")) then (if ($n | endswith(".0")) then "\($n)/24" else $n end)
                  else ([$ips[] | select(.container_name == $n or .selector == $n) | .ip] | first // "")
                  end;
  .policies[] | select((.from // "") != "")
  | [addr(.from), (if (.to // "") != "" then addr(.to) else "-" end), (.proto // "tcp"),
     ((.port // 0) | tostring), (if (.name // "") != "" then "\(.name)-\(.service_name)" else .service_name end)]
  | join(" ")' "$CONFIG")

stateful=(-m state --state "established,related" -j ACCEPT)
"$IPTABLES" -w -C "$CHAIN" "${stateful[@]}" 2>/dev/null || "$IPTABLES" -w -I "$CHAIN" "${stateful[@]}"
for line in "${policies[@]}"; do
  read -r src dst proto port comment <<<"$line"
  [[ -n $src && -n $dst ]] || continue
  rule=(-p "$proto" -s "$src")
  [[ $dst == - ]] || rule+=(-d "$dst")
  rule+=(--dport "$port" -m comment --comment "$comment" -j ACCEPT)
  "$IPTABLES" -w -C "$CHAIN" "${rule[@]}" 2>/dev/null || "$IPTABLES" -w -I "$CHAIN" "${rule[@]}"
done
phase policies
