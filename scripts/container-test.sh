#!/usr/bin/env bash
# Builds the daemon's container image (packaging/container) in a sandboxed Docker Engine and runs
# it there the way the Dockerfile says to run it beside dockerd: host network (here: the sandbox's
# namespace), host PID namespace, the Engine's socket and the folder of networks.json mounted,
# only the four capabilities. One pass, then `docker stop` (SIGTERM) and the stop lines.
#
#   scripts/container-test.sh [BINARY]     (as root; default BINARY: build-pkg/src/corvane-firewall)
#
# Prints "ok - ..." or "not ok - ..." per check and "container-test: N passed, N failed".
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT
readonly SANDBOX=$ROOT/scripts/sandbox.sh
readonly IMAGE=corvane-firewall:test
# shellcheck source=e2e/lib.sh
source "$ROOT/e2e/lib.sh"

if [[ $(id -u) != 0 ]]; then
  echo "container-test: skipped: needs root"
  exit 0
fi
BINARY=$(realpath -e "${1:-$ROOT/build-pkg/src/corvane-firewall}")
readonly BINARY

WORK=$(mktemp -d /tmp/corvane-ctr.XXXXXX)
readonly WORK
SANDBOX_NAME=corvane-ctr-$$
MODE=container
FLAVOUR=nft

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  "$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 || true
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sandbox_up "$SANDBOX_NAME" || exit 1
SOCK=${DOCKER_HOST#unix://}

"$ROOT/packaging/container/make-rootfs.sh" "$BINARY" "$WORK/ctx"
if DOCKER_BUILDKIT=0 "$DOCKER" build -q -t "$IMAGE" "$WORK/ctx" >"$WORK/build.log" 2>&1; then
  pass "image $IMAGE built from the host's own files ($(du -sh "$WORK/ctx" | cut -f1) of context)"
else
  fail "image $IMAGE builds" "docker build failed" "$WORK/build.log"
  exit 1
fi

"$DOCKER" run -d --name ctr-web --stop-timeout 1 "$SANDBOX_IMAGE" sleep 3600 >"$WORK/run.log" 2>&1 ||
  fail "container ctr-web runs" "docker run failed" "$WORK/run.log"
mkdir -p "$WORK/config"
cat >"$WORK/config/networks.json" <<'JSON'
{
  "networks": {"ctr": {"network_name": "ctr-net", "subnet": "10.78.0.0/24", "gateway": "10.78.0.1"}},
  "ips": {"10.78.0.10": {"ip": "10.78.0.10", "container_name": "ctr-web"}},
  "policies": [
    {"service_name": "http", "from": "10.78.0.0", "to": "ctr-web", "port": 80},
    {"service_name": "redirect", "nat": "dnat", "selector": "ctr-web", "to": "10.78.0.10", "port": 8080}
  ]
}
JSON

# dockerd switched forwarding on in the sandbox; off again, so that the daemon's own write shows.
nsenter --net="$NETNS" sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'
if "$DOCKER" run -d --name corvane-firewall --network host --pid host \
  --cap-drop ALL --cap-add NET_ADMIN --cap-add NET_RAW --cap-add SYS_ADMIN --cap-add SYS_PTRACE \
  --security-opt systempaths=unconfined \
  -v "$SOCK:/var/run/docker.sock" -v "$WORK/config:/etc/user/config:ro" \
  "$IMAGE" >"$WORK/run.log" 2>&1; then
  pass "the daemon's container starts"
else
  fail "the daemon's container starts" "docker run failed" "$WORK/run.log"
  exit 1
fi

logs() { "$DOCKER" logs corvane-firewall >"$WORK/daemon.out" 2>"$WORK/daemon.err" || true; }
deadline=$((SECONDS + 60))
until logs && grep -q 'FIREWALL: full reconciliation completed' "$WORK/daemon.err"; do
  ((SECONDS < deadline)) || break
  sleep 0.5
done
if grep -q 'FIREWALL: full reconciliation completed' "$WORK/daemon.err"; then
  pass "the first pass ends"
else
  fail "the first pass ends" "no end line within 60 s" "$WORK/daemon.err"
fi
"$DOCKER" stop -t 10 corvane-firewall >/dev/null 2>&1 || true
logs
expect_eq "docker stop (SIGTERM) ends it with status 0" 0 \
  "$("$DOCKER" inspect -f '{{.State.ExitCode}}' corvane-firewall)" "$WORK/daemon.err"
expect_eq "the stop lines" $'MAIN: received signal terminated, shutting down\nMAIN: shutdown complete' \
  "$(messages "$WORK/daemon.err" | grep -E '^MAIN: (received signal|shutdown complete)')" "$WORK/daemon.err"
expect_eq "no ERROR or WARNING line" "" \
  "$(messages "$WORK/daemon.err" | grep -E '^[A-Z]+: (ERROR|WARNING)' || true)" "$WORK/daemon.err"
expect_eq "network ctr-net created with the label" "10.78.0.0/24 firewall-corvane" \
  "$("$DOCKER" network inspect -f '{{(index .IPAM.Config 0).Subnet}} {{index .Labels "managed-by"}}' ctr-net 2>&1)"
expect_eq "the image's environment sets IPTABLES_OWN_CHAINS=1" "IPTABLES_OWN_CHAINS=1" \
  "$("$DOCKER" inspect -f '{{range .Config.Env}}{{println .}}{{end}}' corvane-firewall | grep '^IPTABLES_OWN_CHAINS=' || true)"
host_filter=$(ns_save)
expect_eq "the forward accept rule in the daemon's chain CORVANE-FORWARD, none in FORWARD" "1 0" \
  "$(rules filter CORVANE-FORWARD <<<"$host_filter" |
    count_rule '-A CORVANE-FORWARD -s 10.78.0.0/24 -d 10.78.0.10/32 -p tcp -m tcp --dport 80 -m comment --comment http -j ACCEPT') $(rules filter FORWARD <<<"$host_filter" | grep -c -- '--comment http' || true)"
expect_eq "one jump to CORVANE-FORWARD in the sandbox's FORWARD chain" 1 \
  "$(rules filter FORWARD <<<"$host_filter" | count_rule '-A FORWARD -j CORVANE-FORWARD')"
web_nat=$(pid_save "$(container_pid ctr-web)")
expect_eq "the DNAT rule in CORVANE-PREROUTING inside ctr-web's network namespace" 1 \
  "$(rules nat CORVANE-PREROUTING <<<"$web_nat" |
    count_rule '-A CORVANE-PREROUTING -p tcp -m tcp --dport 8080 -m comment --comment redirect -j DNAT --to-destination 10.78.0.10:8080')"
expect_eq "one jump to CORVANE-PREROUTING in ctr-web's PREROUTING" 1 \
  "$(rules nat PREROUTING <<<"$web_nat" | count_rule '-A PREROUTING -j CORVANE-PREROUTING')"
expect_eq "IPv4 forwarding switched on inside the sandbox (set off before the run)" 1 \
  "$(nsenter --net="$NETNS" cat /proc/sys/net/ipv4/ip_forward)"

echo "container-test: $PASSED passed, $FAILED failed"
((FAILED == 0))
