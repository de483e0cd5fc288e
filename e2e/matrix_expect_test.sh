#!/usr/bin/env bash
# Checks the reachability matrix's expected verdicts (e2e/matrix_expect.awk over e2e/matrix.sh's
# world) against cells read off the file by hand, without root or an Engine: a matrix whose
# expectations were wrong would pass whatever the rules did.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
checked=0

readonly FIRST="web byaddr block egress sync lan lanany multi cblock dns tools pubout lanfb"
readonly EDITED_OWN="web block egress sync lan lanany multi cblock dns tools pubout lanfb late"

# verdicts ENGINE ACTIVE NAME: the expected verdicts into $work/NAME/expect.
verdicts() { bash "$E2E_DIR/matrix.sh" --expect "$1" "$2" "$work/$3"; }

verdicts 20.10 "$FIRST" old
verdicts 28.5 "$FIRST" new
verdicts 28.5 "$EDITED_OWN" edited

# Each case: "SET CELL VERDICT WHY"; CELL is SOURCE/FROM/SPORT/PROTO/ADDRESS/PORT.
cases=(
  "old cli/-/0/tcp/10.44.1.10/8080 srv name to name"
  "old srv/-/0/tcp/10.44.2.10/8080 shut the reverse of name to name"
  "old cli/-/0/tcp/10.44.1.10/8099 shut a port no policy names"
  "old cli/-/0/tcp/10.44.1.10/8082 srv address to address"
  "old cli2/-/0/tcp/10.44.1.10/8082 shut an address names one container"
  "old cli2/-/0/tcp/10.44.1.10/8083 srv a .0 block source"
  "old pub/-/0/tcp/10.44.1.10/8083 srv a .0 block source, another member"
  "old db/-/0/tcp/10.44.1.10/8083 shut outside the .0 block"
  "old srv/-/0/tcp/10.44.3.20/8084 ops no destination"
  "old cli/-/0/tcp/10.44.1.10/8084 shut the reverse of no destination"
  "old cli/-/0/udp/10.44.1.10/5353 echo UDP"
  "old cli/-/0/tcp/10.44.1.10/5353 shut UDP only, not TCP"
  "old srv/-/0/udp/10.44.2.10/5353 shut the reverse of UDP"
  "old web/-/0/udp/10.44.3.10/5353 echo a network's neighbours reach each other"
  "old dx/-/0/udp/10.44.3.10/5353 echo a .0 block source, sent from the first network"
  "old srv/-/0/tcp/10.44.1.20/8086 dx the DNAT inside dx"
  "old srv/-/0/tcp/10.44.1.20/8080 refused dx serves on its second address only"
  "old cli/-/0/tcp/10.44.1.20/8086 shut the DNAT opens no forwarding"
  "old db/-/0/tcp/10.44.1.11/8085 web an address of a container on two networks"
  "old db/-/0/tcp/10.44.3.11/8085 web its other address is a neighbour's"
  "old ops/-/0/tcp/10.44.1.11/8085 shut that policy names db only"
  "old ops/-/0/tcp/10.44.2.11/8087 cli2 a selector as the source"
  "old ops/-/0/tcp/10.44.2.30/8088 pub a .0 block of the third network"
  "old cli/-/0/tcp/10.44.3.10/8093 shut late is not in the file yet"
  "old lan/192.168.77.10/0/tcp/10.44.1.10/8090 srv a LAN block"
  "old lan/192.168.78.10/0/tcp/10.44.1.10/8090 shut the LAN's address outside the block"
  "old lan/192.168.77.10/8080/tcp/10.44.1.10/8090 srv any source port"
  "old lan/192.168.77.10/0/tcp/10.44.2.10/8092 cli a LAN block, no destination"
  "old lan/192.168.77.10/0/tcp/10.44.1.20/8092 refused a LAN block, no destination, nothing listens"
  "old lan/192.168.77.10/0/tcp/10.44.1.10/8084 shut no destination is about its source alone"
  "old lan/192.168.77.10/0/udp/10.44.1.10/5353 shut UDP from the LAN"
  "old lan/192.168.78.10/8084/tcp/10.44.1.10/8080 srv before Engine 28 Docker opens a published port to routed traffic"
  "old lan/192.168.78.10/0/tcp/10.44.2.30/8080 pub ... one published on the loopback too"
  "new lan/192.168.78.10/8084/tcp/10.44.1.10/8080 shut Engine 28 drops routed traffic to a published port"
  "new lan/192.168.77.10/8089/tcp/10.44.2.30/8080 shut ... from every source port"
  "new lan/192.168.77.10/0/tcp/10.44.1.10/8090 srv a policy still opens it on Engine 28"
  "old pub/-/0/tcp/10.44.1.10/8089 srv no destination, from a network that does not masquerade"
  "new pub/-/0/tcp/10.44.1.10/8089 shut ... on Engine 28 its replies get no raw accept"
  "new pub/-/0/tcp/10.44.2.10/8089 cli ... within its own network nothing meets the drops"
  "new pub/-/0/tcp/10.44.1.20/8089 refused ... nor from a container on its network too (dx)"
  "new lan/192.168.77.10/0/tcp/192.168.77.1/8880 srv published on all addresses"
  "new lan/192.168.77.10/0/tcp/192.168.77.1/8881 host published on the loopback only"
  "old lan/192.168.77.10/0/tcp/192.168.77.1/8091 db the DNAT on the LAN's link, then the LAN block's policy"
  "old lan/192.168.77.10/0/tcp/10.44.1.10/8091 db ... whatever the LAN sends to that port"
  "old lan/192.168.78.10/0/tcp/192.168.77.1/8091 shut ... but only the LAN block is let through to it"
  "old srv/-/0/tcp/10.44.3.10/8091 shut the DNAT on the LAN's link is not for containers"
  "new lan/192.168.77.10/0/tcp/192.168.77.1/8091 db Engine 28 drops nothing for the sandbox's own address"
  "new lan/192.168.77.10/0/tcp/10.44.3.10/8091 db the policy's own destination passes Engine 28's drops"
  "new lan/192.168.77.10/0/tcp/10.44.1.10/8091 shut Engine 28 drops it before the DNAT"
  "edited cli/-/0/tcp/10.44.1.10/8082 shut byaddr left the file"
  "edited cli2/-/0/tcp/10.44.3.10/8093 db late came"
  "edited cli/-/0/tcp/10.44.1.10/8080 srv the other policies stay"
)
for c in "${cases[@]}"; do
  read -r set cell want why <<<"$c"
  got=$(awk -v id="$cell" '$1 == id {print $2}' "$work/$set/expect")
  checked=$((checked + 1))
  if [[ $got != "$want" ]]; then
    echo "not ok - $set $cell ($why): expected $want, got ${got:-no such cell}"
    failures=$((failures + 1))
  fi
done

# Every cell once, in the probe's input of its source and in the verdicts.
for set in old new edited; do
  cells=$(cat "$work/$set"/cells.* | wc -l)
  ids=$(awk '{print $1}' "$work/$set/expect" | sort -u | wc -l)
  checked=$((checked + 1))
  if [[ $cells != 6010 || $ids != 6010 ]]; then
    echo "not ok - $set: expected 6010 cells, each once; got $cells probe lines and $ids verdicts"
    failures=$((failures + 1))
  fi
done

echo "matrix_expect_test: $((checked - failures)) of $checked checks passed"
((failures == 0))
