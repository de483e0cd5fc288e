#!/usr/bin/env bash
# One command to see corvane-firewall at work on a fresh Debian 12 machine, as root:
#
#   scripts/demo.sh [--mode nft|legacy] [--build-dir DIR] [--no-build]
#
# It installs what is missing (scripts/install-deps.sh), builds the daemon with cmake and ninja into
# build/, starts a real Docker Engine inside a network namespace of its own (scripts/sandbox.sh; the
# host's interfaces, iptables and sysctls stay as they are), starts a few example containers, and
# runs the daemon in the foreground on a copy of examples/networks.json, which you may edit while it
# runs. It prints the commands that show the networks, the addresses and the rules. Ctrl-C stops the
# daemon and removes the sandbox with everything in it.
#
# To run the daemon for real, beside the host's own Docker Engine, see "Install and upgrade" and "Running it" in
# README.md: the same binary, pointed at the real Engine by DOCKER_HOST (by default the Engine's
# /var/run/docker.sock) and at your own networks.json by NETWORKS_CONFIG_PATH.
#
# Environment: DEBUG=1 traces every iptables command of the daemon on standard output.
# IPTABLES_OWN_CHAINS=0 runs the daemon with its rules in the shared chains; by default it runs as
# the package does, with chains of its own (CORVANE-FORWARD, CORVANE-PREROUTING).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT
readonly SANDBOX=$ROOT/scripts/sandbox.sh
readonly NAME=corvane-demo
readonly IMAGE=corvane-busybox:latest
readonly DOCKER=/usr/bin/docker
readonly PERIOD=2 # seconds between polls of the file
# As the package's settings file has it; IPTABLES_OWN_CHAINS=0 (or empty) in the environment for
# the shared chains.
readonly OWN_CHAINS=${IPTABLES_OWN_CHAINS-1}

MODE=nft
BUILD_DIR=$ROOT/build
BUILD=1
WORK=
DAEMON_PID=
HELPER_PID=
SANDBOX_UP=0

say() { printf '== %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}
usage() {
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

while (($#)); do
  case $1 in
    --mode)
      (($# >= 2)) || usage 2
      MODE=$2
      shift 2
      ;;
    --build-dir)
      (($# >= 2)) || usage 2
      BUILD_DIR=$(realpath -m "$2")
      shift 2
      ;;
    --no-build)
      BUILD=0
      shift
      ;;
    -h | --help) usage 0 ;;
    *) usage 2 ;;
  esac
done
[[ $MODE == nft || $MODE == legacy ]] || die "--mode must be nft or legacy"
[[ $(id -u) == 0 ]] || die "run me as root: the sandbox needs network namespaces and a Docker Engine"
readonly BINARY=$BUILD_DIR/src/corvane-firewall

# --- clean-up on every way out ----------------------------------------------------------------

# shellcheck disable=SC2317 # run from the traps
stop_daemon() {
  local deadline
  [[ -n $DAEMON_PID ]] || return 0
  if kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -INT "$DAEMON_PID" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while kill -0 "$DAEMON_PID" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$DAEMON_PID" 2>/dev/null || true
  fi
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=
}

# shellcheck disable=SC2317 # run from the traps
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_daemon
  if [[ -n $HELPER_PID ]]; then
    kill "$HELPER_PID" 2>/dev/null || true
    wait "$HELPER_PID" 2>/dev/null || true
  fi
  if ((SANDBOX_UP)); then
    say "removing the sandbox $NAME"
    "$SANDBOX" stop --name "$NAME" || rc=1
  fi
  [[ -n $WORK ]] && rm -rf "$WORK"
  exit "$rc"
}

# shellcheck disable=SC2317 # run from the traps
on_signal() {
  echo
  say "stopping the daemon (SIG$1)"
  stop_daemon
  exit 0
}

trap cleanup EXIT
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM

# --- install, build, sandbox, containers ------------------------------------------------------

say "installing what is missing"
"$ROOT/scripts/install-deps.sh"

if ((BUILD)); then
  say "building into ${BUILD_DIR#"$ROOT"/}"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  ninja -C "$BUILD_DIR" corvane-firewall
fi
[[ -x $BINARY ]] || die "$BINARY is not built"

if ip netns list | awk '{print $1}' | grep -qx "$NAME" || [[ -e /tmp/$NAME ]]; then
  say "removing a sandbox left over by an earlier demo"
  "$SANDBOX" stop --name "$NAME"
fi
say "starting a Docker Engine in the namespace $NAME (mode $MODE)"
SANDBOX_UP=1
eval "$("$SANDBOX" start --mode "$MODE" --name "$NAME")"
NETNS=$SANDBOX_NETNS_PATH

say "starting the example containers on the default bridge"
"$DOCKER" run -d --name web-1 "$IMAGE" httpd -f -p 8080 -h /www >/dev/null
"$DOCKER" run -d --name client-1 "$IMAGE" sleep infinity >/dev/null
"$DOCKER" run -d --name db-1 "$IMAGE" httpd -f -p 5432 -h /www >/dev/null
"$DOCKER" run -d --name proxy-1 "$IMAGE" sleep infinity >/dev/null
"$DOCKER" create --name batch-1 "$IMAGE" sleep infinity >/dev/null # never runs: its DNAT falls back to eth0

WORK=$(mktemp -d /tmp/corvane-demo.XXXXXX)
CONFIG=$WORK/networks.json
cp "$ROOT/examples/networks.json" "$CONFIG"

# proxy-1 serves on its backend-net address only, once the daemon has given it that address; its
# DNAT policy makes port 8080 of its app-net address lead there.
(
  for _ in $(seq 600); do
    if [[ $("$DOCKER" inspect -f '{{with index .NetworkSettings.Networks "backend-net"}}{{.IPAddress}}{{end}}' proxy-1 2>/dev/null) == 172.30.2.30 ]]; then
      exec "$DOCKER" exec -d proxy-1 httpd -f -p 172.30.2.30:8080 -h /www
    fi
    sleep 0.1
  done
) &
HELPER_PID=$!

ipt=iptables chain=FORWARD
[[ $MODE == legacy ]] && ipt=iptables-legacy chain=DOCKER-USER
get='printf "GET / HTTP/1.0\r\n\r\n"'
# The commands that list the daemon's rules: its own chains, or the shared ones.
rule_listings() {
  local on="scripts/sandbox.sh exec --name $NAME --" pid="\$($DOCKER inspect -f '{{.State.Pid}}' proxy-1)"
  if [[ $OWN_CHAINS == 1 || $OWN_CHAINS == true ]]; then
    printf '  %s\n' "$on $ipt -S CORVANE-FORWARD" "$on $ipt -t nat -S CORVANE-PREROUTING" \
      "nsenter -t $pid -n -- $ipt -t nat -S CORVANE-PREROUTING"
  else
    printf '  %s\n' "$on $ipt -S $chain" "$on $ipt -t nat -S PREROUTING" \
      "nsenter -t $pid -n -- $ipt -t nat -S PREROUTING"
  fi
}
cat <<EOF

The daemon runs below and logs to this terminal. In another terminal, as root:

  cd $ROOT
  export DOCKER_HOST=$DOCKER_HOST

  # the networks it made, and the addresses it gave
  $DOCKER network ls --filter label=managed-by=firewall-corvane
  $DOCKER network inspect -f '{{.Name}} {{range .IPAM.Config}}{{.Subnet}}{{end}}' app-net backend-net
  $DOCKER inspect -f '{{.Name}}{{range \$n, \$e := .NetworkSettings.Networks}} {{\$n}}={{\$e.IPAddress}}{{end}}' web-1 client-1 db-1 proxy-1

  # the rules, inside the sandbox's namespace ($ipt is the flavour Docker uses here)
$(rule_listings)

  # traffic: allowed by the policy client-http, refused without a policy, and through the DNAT
  $DOCKER exec client-1 sh -c '$get | nc -w 2 172.30.1.10 8080'
  $DOCKER exec client-1 sh -c '$get | nc -w 2 172.30.2.20 5432'   # same network: always open
  $DOCKER exec db-1 sh -c '$get | nc -w 2 172.30.1.10 8080'       # no policy: times out
  $DOCKER exec web-1 sh -c '$get | nc -w 2 172.30.1.30 8080'      # proxy-1's DNAT to 172.30.2.30

Edit the daemon's file live (it is a copy; the daemon polls it every $PERIOD s and applies a change):

  \${EDITOR:-vi} $CONFIG

Ctrl-C stops the daemon and removes the sandbox.

EOF

say "running $BINARY on $CONFIG"
# A background job of a script ignores SIGINT; the daemon must see the terminal's Ctrl-C.
nsenter --net="$NETNS" env -i --default-signal=INT \
  PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  DOCKER_HOST="$DOCKER_HOST" \
  NETWORKS_CONFIG_PATH="$CONFIG" \
  WATCH_PERIOD_SECONDS="$PERIOD" \
  IPTABLES_OWN_CHAINS="$OWN_CHAINS" \
  DEBUG="${DEBUG:-}" \
  "$BINARY" </dev/null &
DAEMON_PID=$!
rc=0
wait "$DAEMON_PID" || rc=$?
DAEMON_PID=
say "the daemon ended with exit status $rc"
exit "$rc"
