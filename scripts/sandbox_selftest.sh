#!/usr/bin/env bash
# Checks the Docker sandbox end to end in one iptables mode: start, two bridge networks, isolation by
# default, forward rules that open one path, attaching a running container with a fixed address, iptables
# inside a container's namespace with both flavours, then stop, and that the host is exactly as before.
#
#   sandbox_selftest.sh [nft|legacy [ENGINE]]      ENGINE: host (default), 20.10, 26.1 or 28.5
set -euo pipefail

readonly MODE=${1:-nft}
readonly ENGINE=${2:-host}
readonly NAME=sbxtest-$MODE
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SANDBOX=$SCRIPT_DIR/sandbox.sh
SNAP=$(mktemp -d /tmp/sbxtest-snap.XXXXXX)
readonly SNAP
FAILED=0

say() { printf '== %s\n' "$*"; }
ok() { printf 'ok   %s\n' "$*"; }
bad() {
  printf 'FAIL %s\n' "$*"
  FAILED=1
}
check() { # check DESCRIPTION CMD...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# What must not change on the host: both iptables flavours, interfaces, forwarding, bridge sysctls,
# mounts, the Docker and containerd host folders.
snapshot() {
  local out=$SNAP/$1
  mkdir -p "$out"
  iptables-nft-save 2>&1 | sed -e '/^#/d' -e 's/\[[0-9]*:[0-9]*\]//' >"$out/nft"
  iptables-legacy-save 2>&1 | sed -e '/^#/d' -e 's/\[[0-9]*:[0-9]*\]//' >"$out/legacy"
  ip -o link | sed 's/ link\/.*//' >"$out/links"
  ip -o addr >"$out/addrs"
  {
    cat /proc/sys/net/ipv4/ip_forward
    cat /proc/sys/net/ipv4/conf/all/forwarding
    cat /proc/sys/net/bridge/bridge-nf-call-iptables 2>/dev/null || true
  } >"$out/sysctl"
  # Another sandbox running meanwhile has mounts of its own: only this one's namespace and folder count.
  awk -v ns="/run/netns/$NAME" -v dir="/tmp/$NAME" '
    $2 ~ "^/run/netns/" && $2 != ns {next}
    $2 ~ "^/tmp/" && $2 != dir && index($2, dir "/") != 1 {next}
    {print $2}' /proc/mounts | sort >"$out/mounts"
  find /etc/docker /run/docker /run/containerd -printf '%p %m\n' >"$out/folders" 2>&1 || true
}

# The checks take command output as an argument, never as shell text.
line_is() { # line_is N LINE TEXT: line N of TEXT is LINE
  [[ $(sed -n "$1p" <<<"$3") == "$2" ]] || {
    printf '  line %s is not %s in:\n%s\n' "$1" "$2" "$3"
    return 1
  }
}
page() { # page TEXT: TEXT holds the sandbox image's page
  grep -q corvane-sandbox <<<"$1" || {
    printf '  no page, got: %s\n' "${1:-nothing}"
    return 1
  }
}
no_page() { # no_page TEXT
  ! grep -q corvane-sandbox <<<"$1" || {
    echo "  got the page"
    return 1
  }
}
none_listed() { # none_listed TEXT: TEXT is empty
  [[ -z $1 ]] || {
    printf '  still there: %s\n' "$1"
    return 1
  }
}

compare() { # compare SNAPSHOT WHAT...
  local f snap=$1
  shift
  for f in "$@"; do
    if diff -u "$SNAP/before/$f" "$SNAP/$snap/$f" >"$SNAP/$snap/$f.diff"; then
      ok "host $f unchanged ($snap)"
    else
      bad "host $f changed ($snap):"
      cat "$SNAP/$snap/$f.diff"
    fi
  done
}

no_process_names() {
  local p found=0
  for p in /proc/[0-9]*; do
    [[ ${p#/proc/} == "$$" ]] && continue
    if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q -- "$1"; then
      echo "still running: ${p#/proc/} $(tr '\0' ' ' <"$p/cmdline")"
      found=1
    fi
  done
  return "$found"
}

cleanup() {
  "$SANDBOX" stop --name "$NAME" >/dev/null 2>&1 || true
  rm -rf "$SNAP"
}
trap cleanup EXIT

say "mode $MODE"
"$SANDBOX" stop --name "$NAME" >/dev/null 2>&1 || true
snapshot before

t0=$(date +%s.%N)
eval "$("$SANDBOX" start --mode "$MODE" --engine "$ENGINE" --name "$NAME")"
t1=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" 'BEGIN {printf "start (daemon and image) took %.1fs\n", b - a}'
D=$SANDBOX_DOCKER
in_ns() { nsenter --net="$SANDBOX_NETNS_PATH" "$@"; }
IPT=iptables
[[ $MODE == legacy ]] && IPT=iptables-legacy

say "Docker's chains inside the namespace ($IPT)"
in_ns "$IPT" -S FORWARD
in_ns "$IPT" -S DOCKER-USER
forward=$(in_ns "$IPT" -S FORWARD 2>&1 || true)
check "FORWARD policy is DROP" line_is 1 '-P FORWARD DROP' "$forward"
check "FORWARD starts with DOCKER-USER" line_is 2 '-A FORWARD -j DOCKER-USER' "$forward"
check "ip_forward is 1 inside" test "$(in_ns cat /proc/sys/net/ipv4/ip_forward)" = 1

say "networks and containers"
"$D" network create --subnet 10.31.1.0/24 --gateway 10.31.1.1 n1 >/dev/null
"$D" network create --subnet 10.31.2.0/24 --gateway 10.31.2.1 n2 >/dev/null
"$D" run -d --name c1 --network n1 --ip 10.31.1.10 "$SANDBOX_IMAGE" httpd -f -p 10.31.1.10:8080 -h /www >/dev/null
"$D" run -d --name c2 --network n2 --ip 10.31.2.10 "$SANDBOX_IMAGE" sleep 3600 >/dev/null
"$D" ps --format '{{.Names}} {{.Status}}'
in_ns "$IPT" -S FORWARD

fetch() { # fetch ADDR PORT: prints the page that c2 gets
  "$D" exec c2 sh -c "printf 'GET / HTTP/1.0\r\n\r\n' | nc -w 2 $1 $2" 2>&1 || true
}
check "c2 cannot reach c1:8080 by default" no_page "$(fetch 10.31.1.10 8080)"

say "opening c2 -> c1:8080"
chain=FORWARD
[[ $MODE == legacy ]] && chain=DOCKER-USER
in_ns "$IPT" -I "$chain" 1 -s 10.31.2.10/32 -d 10.31.1.10/32 -p tcp --dport 8080 -j ACCEPT
in_ns "$IPT" -I "$chain" 1 -m state --state ESTABLISHED,RELATED -j ACCEPT
# Engine 28 drops, in raw PREROUTING, packets for a container from outside its bridge; the replies
# go to the masquerading gateway, so the forward direction is all that needs letting through.
if in_ns "$IPT" -t raw -S PREROUTING | grep -q -- '-d 10.31.1.10/32 ! -i .* -j DROP'; then
  in_ns "$IPT" -t raw -I PREROUTING 1 -s 10.31.2.10/32 -d 10.31.1.10/32 -p tcp --dport 8080 -j ACCEPT
fi
in_ns "$IPT" -S "$chain"
check "c2 reaches c1:8080 after the rules" page "$(fetch 10.31.1.10 8080)"

say "attaching running c2 to n1 with a fixed address"
"$D" network connect --ip 10.31.1.20 n1 c2
# shellcheck disable=SC2016 # a Go template, not a shell expansion
addrs=$("$D" inspect -f '{{range $k, $v := .NetworkSettings.Networks}}{{$k}}={{$v.IPAddress}} {{end}}' c2)
echo "c2: $addrs"
check "c2 has 10.31.1.20 on n1" grep -q 'n1=10.31.1.20' <<<"$addrs"

say "iptables inside c1's namespace"
pid=$("$D" inspect -f '{{.State.Pid}}' c1)
echo "c1 pid $pid"
for ipt in /sbin/iptables /sbin/iptables-legacy; do
  check "$ipt -t nat -L PREROUTING in c1" nsenter -t "$pid" -n -- "$ipt" -t nat -n -L PREROUTING
done
dnat=/sbin/iptables
[[ $MODE == legacy ]] && dnat=/sbin/iptables-legacy
nsenter -t "$pid" -n -- "$dnat" -t nat -A PREROUTING -p tcp --dport 9090 -j DNAT --to-destination 10.31.1.10:8080
nsenter -t "$pid" -n -- "$dnat" -t nat -S PREROUTING
check "DNAT 9090 -> 8080 inside c1 works (c2 over n1)" page "$(fetch 10.31.1.10 9090)"

say "host while running"
snapshot running
# Mounts and the fixed Docker folders exist while the daemon runs; the rest must not change at all.
compare running nft legacy links addrs sysctl

say "stop"
"$SANDBOX" stop --name "$NAME"
check "no namespace left" none_listed "$(ip netns list | awk '{print $1}' | grep -Fx -- "$NAME" || true)"
check "no mounts under $SANDBOX_DIR" none_listed "$(grep -F -- "$SANDBOX_DIR" /proc/mounts || true)"
check "no process names $SANDBOX_DIR" no_process_names "$SANDBOX_DIR"
check "no cgroup left" none_listed "$(ls -d /sys/fs/cgroup/*/"$NAME" /sys/fs/cgroup/"$NAME" 2>/dev/null || true)"
check "$SANDBOX_DIR removed" test ! -e "$SANDBOX_DIR"
snapshot after
compare after nft legacy links addrs sysctl mounts folders
if "$SANDBOX" stop --name "$NAME" >/dev/null; then ok "second stop succeeds"; else bad "second stop failed"; fi

if ((FAILED)); then
  say "mode $MODE: FAILED"
  exit 1
fi
say "mode $MODE: all checks passed"
