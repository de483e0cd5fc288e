#!/usr/bin/env bash
# Runs a real Docker Engine inside a network namespace of its own, so that end-to-end tests can create
# networks, containers and iptables rules without touching the host's interfaces, tables or sysctls.
#
#   sandbox.sh start [--mode nft|legacy] [--engine host|20.10|26.1|28.5|29.7]
#                    [--firewall-backend iptables|nftables] [--name NAME] [--dir DIR]
#   sandbox.sh stop  [--name NAME] [--dir DIR]
#   sandbox.sh env   [--name NAME] [--dir DIR]
#   sandbox.sh exec  [--name NAME] [--dir DIR] -- CMD...
#   sandbox.sh image [--name NAME] [--dir DIR]
#   sandbox.sh daemon-stop  [--name NAME] [--dir DIR]
#   sandbox.sh daemon-start [--name NAME] [--dir DIR]
#
# daemon-stop and daemon-start stop and start only dockerd (its containers stop with it), keeping the
# namespace, the data, the mode and the Engine, so that tests can take the Engine away and bring it back.
#
# --engine picks the Docker Engine: host (the default) is this machine's dockerd; 20.10 is the same
# and checks that it is 20.10 (Debian 12's docker.io); 26.1 and 28.5 are the docker.io of Debian 13
# and of Debian unstable, and 29.7 is built from its source in a root of Debian unstable; each
# root is made once by scripts/engine-root.sh and cached. Such a dockerd runs in a mount namespace
# of its own, pivoted into that root (scripts/engine-enter.sh), inside the sandbox's network
# namespace like the host's. start checks that the Engine that answers is the version asked for.
#
# --firewall-backend (Engine 29.7 only) passes --firewall-backend to dockerd. With nftables, Docker
# keeps its rules in nftables tables of its own (`ip docker-bridges`) and no DOCKER-USER chain, and
# it wants IPv4 forwarding on before it starts: start sets ip_forward inside the sandbox's
# namespace (never the host's) first. start checks the backend that the Engine reports.
#
# Environment: SANDBOX_DOCKERD_ARGS adds daemon flags; SANDBOX_KEEP_ON_FAILURE=1 leaves a failed start
# in place for inspection (stop removes it).
#
# dockerd runs under `nsenter --net=/run/netns/NAME` (not `ip netns exec`, which remounts /sys and leaves
# dockerd without its cgroup mounts). Everything it keeps lives in DIR: data, exec state, socket, log.
# Mode legacy puts iptables-legacy first on dockerd's PATH so that Docker's chains land in the legacy
# tables; mode nft uses the distribution's default iptables (nf_tables).
set -euo pipefail

readonly PROG=${0##*/}
readonly IMAGE=corvane-busybox:latest
readonly BUSYBOX=/bin/busybox
readonly START_TIMEOUT=60 # seconds to wait for the daemon's socket
readonly STOP_TIMEOUT=20  # seconds to wait for the daemon to exit after SIGTERM
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SCRIPT_DIR

# The client that ships with the daemon; another docker on PATH may be of a different generation.
if [[ -x /usr/bin/docker ]]; then
  DOCKER_CLI=/usr/bin/docker
else
  DOCKER_CLI=$(command -v docker || true)
fi
readonly DOCKER_CLI

NAME=corvane-sbx
DIR=
MODE=nft
ENGINE=host
ENGINE_ROOT= # the root of another Engine; empty for the host's
BACKEND=     # the Engine's firewall backend asked for; empty for its default
CMD=()

log() { printf '%s: %s\n' "$PROG" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

usage() {
  sed -n '5,12p' "$0" | sed 's/^#   //' >&2
  exit 2
}

parse_args() {
  while (($#)); do
    case $1 in
      --mode)
        (($# >= 2)) || die "--mode needs a value"
        MODE=$2
        shift 2
        ;;
      --engine)
        (($# >= 2)) || die "--engine needs a value"
        ENGINE=$2
        shift 2
        ;;
      --firewall-backend)
        (($# >= 2)) || die "--firewall-backend needs a value"
        BACKEND=$2
        shift 2
        ;;
      --name)
        (($# >= 2)) || die "--name needs a value"
        NAME=$2
        shift 2
        ;;
      --dir)
        (($# >= 2)) || die "--dir needs a value"
        DIR=$2
        shift 2
        ;;
      --)
        shift
        CMD=("$@")
        return
        ;;
      *) die "unknown argument: $1" ;;
    esac
  done
}

finish_args() {
  [[ $MODE == nft || $MODE == legacy ]] || die "--mode must be nft or legacy, not $MODE"
  case $ENGINE in host | 20.10 | 26.1 | 28.5 | 29.7) ;; *) die "--engine must be host, 20.10, 26.1, 28.5 or 29.7, not $ENGINE" ;; esac
  case $BACKEND in
    '') ;;
    iptables | nftables)
      [[ $ENGINE == 29.7 ]] || die "--firewall-backend needs --engine 29.7 (Engine $ENGINE has no choice)"
      ;;
    *) die "--firewall-backend must be iptables or nftables, not $BACKEND" ;;
  esac
  [[ $NAME =~ ^[A-Za-z0-9][A-Za-z0-9_.-]*$ ]] || die "bad namespace name: $NAME"
  [[ -n $DIR ]] || DIR=/tmp/$NAME
  [[ $DIR == /* ]] || DIR=$PWD/$DIR
  DIR=${DIR%/}
  # Refuse anything that isn't a private working folder: stop removes DIR whole.
  case $DIR in
    / | /tmp | /var | /var/* | /run | /etc | /etc/* | /usr | /usr/* | /home | /root) die "refusing DIR $DIR" ;;
  esac
  # Unix socket paths are limited to 108 bytes, and containerd puts its own sockets deeper under DIR.
  ((${#DIR} <= 60)) || die "DIR is too long for unix sockets (keep it under 60 bytes): $DIR"
  NETNS=/run/netns/$NAME
  SOCK=$DIR/docker.sock
  export DOCKER_HOST=unix://$SOCK
}

netns_exists() { [[ -e $NETNS ]] && ip netns list | awk '{print $1}' | grep -qx -- "$NAME"; }

docker_cli() { "$DOCKER_CLI" "$@"; }

daemon_answers() { timeout 5 "$DOCKER_CLI" version >/dev/null 2>&1; }

in_netns() { nsenter --net="$NETNS" "$@"; }

# --- start ------------------------------------------------------------------------------------------

make_legacy_bin() {
  local bin=$DIR/legacy-bin tool
  mkdir -p "$bin"
  for tool in iptables iptables-save iptables-restore ip6tables ip6tables-save ip6tables-restore; do
    [[ -x /usr/sbin/${tool/tables/tables-legacy} ]] || die "missing /usr/sbin/${tool/tables/tables-legacy}"
    ln -sf "/usr/sbin/${tool/tables/tables-legacy}" "$bin/$tool"
  done
}

# The major.minor version of the host's dockerd ("20.10").
host_engine_version() { dockerd --version 2>/dev/null | sed -nE 's/^Docker version ([0-9]+\.[0-9]+).*/\1/p'; }

# pick_engine: checks the Engine asked for and, for another generation, makes or finds its root.
pick_engine() {
  case $ENGINE in
    host) ENGINE=$(host_engine_version) ;;
    20.10)
      [[ $(host_engine_version) == 20.10 ]] || die "the host's dockerd is $(host_engine_version), not 20.10"
      ;;
    *)
      ENGINE_ROOT=$("$SCRIPT_DIR/engine-root.sh" "$ENGINE") || die "no root for Engine $ENGINE"
      ;;
  esac
}

# The command that runs dockerd: in the host's root, or pivoted into the Engine's own root.
engine_prefix() {
  if [[ -n $ENGINE_ROOT ]]; then
    printf '%s\0' unshare --mount --propagation private -- \
      "$SCRIPT_DIR/engine-enter.sh" "$ENGINE_ROOT" "$DIR" --
  fi
}

start_daemon() {
  local path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  local -a extra=() prefix=()
  mapfile -d '' -t prefix < <(engine_prefix)
  # Further daemon flags for a machine that needs them (--storage-driver=vfs, --log-level=debug, ...).
  read -r -a extra <<<"${SANDBOX_DOCKERD_ARGS:-}"
  if [[ -n $BACKEND ]]; then
    extra+=("--firewall-backend=$BACKEND")
  fi
  if [[ $BACKEND == nftables ]]; then
    # That backend refuses to start without forwarding on; it is the namespace's own setting.
    in_netns sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward' || die "could not set ip_forward inside $NAME"
  fi
  if [[ $MODE == legacy ]]; then
    make_legacy_bin
    path=$DIR/legacy-bin:$path
  fi
  # A file of its own keeps any host-wide daemon.json out, and the daemon's identity key out of /etc/docker.
  printf '{"deprecated-key-path": "%s"}\n' "$DIR/key.json" >"$DIR/daemon.json"
  # Containers go under a cgroup of their own, so that stop can find every process left behind.
  setsid env -i PATH="$path" HOME=/root \
    nsenter --net="$NETNS" \
    "${prefix[@]}" \
    dockerd \
    --config-file "$DIR/daemon.json" \
    --data-root "$DIR/data" \
    --exec-root "$DIR/exec" \
    --pidfile "$DIR/docker.pid" \
    -H "unix://$SOCK" \
    --cgroup-parent "/$NAME" \
    --exec-opt native.cgroupdriver=cgroupfs \
    --userland-proxy=false \
    --iptables=true \
    --ip6tables=false \
    --ipv6=false \
    "${extra[@]}" \
    </dev/null >>"$DIR/dockerd.log" 2>&1 &
  echo $! >"$DIR/launcher.pid"
}

wait_daemon() {
  local deadline=$((SECONDS + START_TIMEOUT)) launcher
  launcher=$(cat "$DIR/launcher.pid")
  until daemon_answers; do
    if ! kill -0 "$launcher" 2>/dev/null; then
      die "dockerd exited during start-up (see $DIR/dockerd.log)"
    fi
    ((SECONDS < deadline)) || die "dockerd did not answer on $SOCK within ${START_TIMEOUT}s"
    sleep 0.2
  done
}

# GET /info of the Engine, whatever API version the client speaks (Engine 28 and later show their
# firewall backend only from API 1.49 on).
engine_info() { curl -sS --max-time 5 --unix-socket "$SOCK" http://engine/info; }

# verify_engine: the Engine that answers is the one asked for, with the backend asked for.
verify_engine() {
  [[ $ENGINE == host ]] && return 0
  local info version driver
  info=$(engine_info) || die "GET /info of the Engine inside $NAME failed"
  version=$(grep -oE '"ServerVersion":"[^"]*"' <<<"$info" | cut -d'"' -f4) || true
  [[ $version == "$ENGINE".* ]] || die "the Engine inside $NAME is '$version', not $ENGINE"
  [[ -n $BACKEND ]] || return 0
  driver=$(grep -oE '"FirewallBackend":\{"Driver":"[^"]*"' <<<"$info" | cut -d'"' -f6) || true
  [[ $driver == "$BACKEND" ]] || die "the Engine inside $NAME reports firewall backend '$driver', not $BACKEND"
}

verify_firewall() {
  if [[ $BACKEND == nftables ]]; then
    verify_nftables_backend
    return
  fi
  local ipt=iptables policy
  [[ $MODE == legacy ]] && ipt=iptables-legacy
  in_netns "$ipt" -n -L DOCKER-USER >/dev/null 2>&1 ||
    die "DOCKER-USER chain not found with $ipt inside $NAME"
  policy=$(in_netns "$ipt" -S FORWARD | awk '$1 == "-P" {print $3}')
  [[ $policy == DROP ]] || die "FORWARD policy inside $NAME is '$policy', expected DROP"
  # The other flavour must hold none of Docker's chains, or tests would look at the wrong tables.
  # Its save program only reads the tables that exist; listing a chain would create an empty table.
  local other=iptables-legacy-save
  [[ $MODE == legacy ]] && other=iptables-nft-save
  if in_netns "$other" 2>/dev/null | grep -q '^:DOCKER-USER '; then
    die "DOCKER-USER chain found with $other too inside $NAME"
  fi
}

# With the nftables backend Docker's rules are in its own nftables table, read with the root's nft,
# and neither iptables flavour holds a chain of Docker's.
verify_nftables_backend() {
  in_netns chroot "$ENGINE_ROOT" nft list table ip docker-bridges >/dev/null 2>&1 ||
    die "nftables table ip docker-bridges not found inside $NAME"
  local save
  for save in iptables-nft-save iptables-legacy-save; do
    if in_netns "$save" 2>/dev/null | grep -q '^:DOCKER'; then
      die "a chain of Docker's found with $save inside $NAME, with its nftables backend"
    fi
  done
}

build_image() {
  if docker_cli image inspect "$IMAGE" >/dev/null 2>&1; then
    return
  fi
  [[ -x $BUSYBOX ]] || die "$BUSYBOX is missing (apt-get install busybox-static)"
  # The image has no libraries: a dynamic busybox (package busybox, not busybox-static) can't run in it.
  if command -v file >/dev/null && ! file -L "$BUSYBOX" | grep -q 'statically linked'; then
    die "$BUSYBOX is not statically linked (apt-get install busybox-static)"
  fi
  local ctx=$DIR/image-ctx
  rm -rf "$ctx"
  mkdir -p "$ctx"
  cp "$BUSYBOX" "$ctx/busybox"
  cp "$SCRIPT_DIR/image/Dockerfile" "$ctx/Dockerfile"
  if DOCKER_BUILDKIT=0 docker_cli build -q -t "$IMAGE" "$ctx" >"$DIR/image-build.log" 2>&1; then
    rm -rf "$ctx"
    return
  fi
  log "docker build failed (see $DIR/image-build.log); importing a root file system instead"
  import_image "$ctx"
  rm -rf "$ctx"
}

# Fallback that needs no container run: a tarball of busybox, its applet links and the served folder.
import_image() {
  local root=$1/rootfs applet
  mkdir -p "$root/bin" "$root/tmp" "$root/www"
  chmod 1777 "$root/tmp"
  cp "$BUSYBOX" "$root/bin/busybox"
  for applet in $("$BUSYBOX" --list); do
    [[ $applet == busybox ]] || ln -sf busybox "$root/bin/$applet"
  done
  echo corvane-sandbox >"$root/www/index.html"
  tar -C "$root" -c . | docker_cli import -c 'CMD ["/bin/sh"]' - "$IMAGE" >/dev/null
}

cmd_start() {
  if [[ $ENGINE == host || $ENGINE == 20.10 ]]; then
    command -v dockerd >/dev/null || die "dockerd is not installed (apt-get install docker.io)"
  fi
  [[ -n $DOCKER_CLI ]] || die "no docker client found"
  if netns_exists || [[ -e $DIR ]]; then
    die "sandbox $NAME is already there ($NETNS or $DIR exists); run '$PROG stop --name $NAME --dir $DIR' first"
  fi
  local t0=$SECONDS
  pick_engine
  mkdir -p "$DIR"
  echo "$MODE" >"$DIR/mode"
  echo "$NAME" >"$DIR/netns"
  echo "$ENGINE" >"$DIR/engine"
  echo "$ENGINE_ROOT" >"$DIR/engine-root"
  echo "$BACKEND" >"$DIR/firewall-backend"
  trap on_start_failure EXIT
  ip netns add "$NAME"
  ip -n "$NAME" link set lo up
  start_daemon
  wait_daemon
  verify_engine
  verify_firewall
  local t1=$SECONDS
  build_image
  trap - EXIT
  log "dockerd $ENGINE ready in $((t1 - t0))s, image $IMAGE in $((SECONDS - t1))s (mode $MODE${BACKEND:+, firewall backend $BACKEND}, netns $NAME)"
  print_env
}

on_start_failure() {
  local rc=$?
  trap - EXIT
  if [[ -f $DIR/dockerd.log ]]; then
    log "last lines of $DIR/dockerd.log:"
    tail -n 20 "$DIR/dockerd.log" >&2 || true
  fi
  if [[ ${SANDBOX_KEEP_ON_FAILURE:-0} == 1 ]]; then
    log "start failed; left in place for inspection (SANDBOX_KEEP_ON_FAILURE=1)"
  else
    log "start failed; cleaning up"
    cleanup || true
  fi
  exit "$((rc == 0 ? 1 : rc))"
}

# --- stop -------------------------------------------------------------------------------------------

# Processes whose network namespace is the sandbox's: dockerd, containerd and the shims.
netns_pids() {
  netns_exists || return 0
  local ino pid
  ino=$(stat -L -c %i "$NETNS")
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    [[ $(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null) == "$ino" ]] && echo "$pid"
  done
  return 0
}

# Processes whose command line names DIR: a dockerd or containerd that lost its namespace file.
dir_pids() {
  local pid cmdline
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    case $cmdline in
      *dockerd*" --exec-root $DIR/exec "* | *containerd*" $DIR/exec/containerd/"*) echo "$pid" ;;
    esac
  done
  return 0
}

# Cgroup folders made for the sandbox's containers, deepest first.
cgroup_dirs() {
  local base
  for base in /sys/fs/cgroup /sys/fs/cgroup/*; do
    [[ -d $base/$NAME ]] && find "$base/$NAME" -depth -type d
  done 2>/dev/null
  return 0
}

cgroup_pids() {
  local d
  while read -r d; do
    cat "$d/cgroup.procs" 2>/dev/null || true
  done < <(cgroup_dirs)
}

# Sends SIGTERM to the given processes, waits up to $1 seconds, then SIGKILLs what is left.
terminate() {
  local bound=$1 pid deadline alive
  shift
  (($#)) || return 0
  kill -TERM "$@" 2>/dev/null || true
  deadline=$((SECONDS + bound))
  while :; do
    alive=()
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && alive+=("$pid")
    done
    ((${#alive[@]})) || return 0
    if ((SECONDS >= deadline)); then
      log "killing ${alive[*]} after ${bound}s"
      kill -KILL "${alive[@]}" 2>/dev/null || true
      sleep 0.5
      return 0
    fi
    sleep 0.2
  done
}

stop_containers() {
  [[ -S $SOCK ]] || return 0
  daemon_answers || return 0
  local ids
  ids=$(timeout 20 "$DOCKER_CLI" ps -aq 2>/dev/null || true)
  if [[ -n $ids ]]; then
    # shellcheck disable=SC2086 # one id a word
    timeout 60 "$DOCKER_CLI" rm -f $ids >/dev/null 2>&1 || log "warning: could not remove all containers"
  fi
}

stop_daemon() {
  local pid=
  [[ -f $DIR/docker.pid ]] && pid=$(cat "$DIR/docker.pid" 2>/dev/null || true)
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null &&
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "--exec-root $DIR/exec "; then
    terminate "$STOP_TIMEOUT" "$pid"
  fi
  # Whatever is left: a launcher that never wrote the pidfile, containerd, shims, container processes.
  local -a rest
  mapfile -t rest < <({ netns_pids; dir_pids; cgroup_pids; } | sort -u)
  if ((${#rest[@]})); then
    log "stopping leftover processes: ${rest[*]}"
    terminate 3 "${rest[@]}"
  fi
}

unmount_dir() {
  local mp _
  for _ in 1 2 3; do
    local -a mps=()
    # Mount points are written with octal escapes; sandbox paths hold no spaces, so they read as is.
    mapfile -t mps < <(awk -v d="$DIR" '$2 == d || index($2, d "/") == 1 {print $2}' /proc/mounts | sort -r)
    ((${#mps[@]})) || return 0
    for mp in "${mps[@]}"; do
      umount "$mp" 2>/dev/null || umount -l "$mp" 2>/dev/null || true
    done
  done
  if awk -v d="$DIR" '$2 == d || index($2, d "/") == 1 {found = 1} END {exit !found}' /proc/mounts; then
    log "warning: mounts under $DIR remain"
    return 1
  fi
}

remove_cgroups() {
  local d
  while read -r d; do
    rmdir "$d" 2>/dev/null || log "warning: could not remove cgroup $d"
  done < <(cgroup_dirs)
}

cleanup() {
  local ok=0
  stop_containers
  stop_daemon
  remove_cgroups
  unmount_dir || ok=1
  if netns_exists; then
    ip netns del "$NAME" || ok=1
  elif [[ -e $NETNS ]]; then
    umount "$NETNS" 2>/dev/null || true
    rm -f "$NETNS"
  fi
  if [[ -d $DIR ]]; then
    if ((ok == 0)); then
      # --one-file-system: never follow into a mount that could not be removed.
      rm -rf --one-file-system "$DIR"
    else
      log "warning: $DIR kept because mounts remain under it"
    fi
  fi
  remove_host_folders
  return "$ok"
}

# dockerd and containerd make a few fixed host folders (plugin sockets, shim sockets) whatever their
# roots are. Drop them once empty, unless another Docker daemon runs and may still use them.
remove_host_folders() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == */dockerd ]] && return 0
  done
  rmdir /run/docker/plugins /run/docker /run/containerd/s /run/containerd 2>/dev/null || true
}

cmd_stop() {
  cleanup || die "stop of $NAME left something behind (see warnings above)"
  log "sandbox $NAME stopped"
}

# --- env / exec / image -----------------------------------------------------------------------------

print_env() {
  local mode=$MODE engine=$ENGINE backend=$BACKEND
  [[ -f $DIR/mode ]] && mode=$(cat "$DIR/mode")
  [[ -f $DIR/engine ]] && engine=$(cat "$DIR/engine")
  [[ -f $DIR/firewall-backend ]] && backend=$(cat "$DIR/firewall-backend")
  printf 'export DOCKER_HOST=%q\n' "unix://$SOCK"
  printf 'export SANDBOX_NETNS=%q\n' "$NAME"
  printf 'export SANDBOX_NETNS_PATH=%q\n' "$NETNS"
  printf 'export SANDBOX_DIR=%q\n' "$DIR"
  printf 'export SANDBOX_MODE=%q\n' "$mode"
  printf 'export SANDBOX_DOCKER=%q\n' "$DOCKER_CLI"
  printf 'export SANDBOX_IMAGE=%q\n' "$IMAGE"
  printf 'export SANDBOX_ENGINE=%q\n' "$engine"
  printf 'export SANDBOX_FIREWALL_BACKEND=%q\n' "$backend"
  printf 'export SANDBOX_ENGINE_ROOT=%q\n' "$(cat "$DIR/engine-root" 2>/dev/null || echo "$ENGINE_ROOT")"
}

cmd_env() {
  netns_exists || die "sandbox $NAME is not running"
  print_env
}

cmd_exec() {
  ((${#CMD[@]})) || die "exec needs a command after --"
  netns_exists || die "sandbox $NAME is not running"
  exec nsenter --net="$NETNS" "${CMD[@]}"
}

# The pid of this sandbox's dockerd, or nothing when it does not run.
sandbox_dockerd_pid() {
  local pid=
  [[ -f $DIR/docker.pid ]] && pid=$(cat "$DIR/docker.pid" 2>/dev/null || true)
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null &&
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "--exec-root $DIR/exec "; then
    echo "$pid"
  fi
  return 0
}

cmd_daemon_stop() {
  netns_exists || die "sandbox $NAME is not running"
  local pid
  pid=$(sandbox_dockerd_pid)
  [[ -n $pid ]] || die "dockerd of $NAME is not running"
  terminate "$STOP_TIMEOUT" "$pid"
  log "dockerd of $NAME stopped (namespace and $DIR kept)"
}

cmd_daemon_start() {
  netns_exists || die "sandbox $NAME is not running"
  [[ -z $(sandbox_dockerd_pid) ]] || die "dockerd of $NAME runs already"
  [[ -f $DIR/mode ]] && MODE=$(cat "$DIR/mode")
  [[ -f $DIR/engine ]] && ENGINE=$(cat "$DIR/engine")
  [[ -f $DIR/engine-root ]] && ENGINE_ROOT=$(cat "$DIR/engine-root")
  [[ -f $DIR/firewall-backend ]] && BACKEND=$(cat "$DIR/firewall-backend")
  local t0=$SECONDS
  start_daemon
  wait_daemon
  log "dockerd $ENGINE of $NAME ready again in $((SECONDS - t0))s (mode $MODE)"
}

cmd_image() {
  daemon_answers || die "sandbox $NAME does not answer on $SOCK"
  build_image
}

main() {
  (($#)) || usage
  local sub=$1
  shift
  parse_args "$@"
  finish_args
  [[ $(id -u) == 0 ]] || die "must run as root"
  case $sub in
    start) cmd_start ;;
    stop) cmd_stop ;;
    env) cmd_env ;;
    exec) cmd_exec ;;
    image) cmd_image ;;
    daemon-stop) cmd_daemon_stop ;;
    daemon-start) cmd_daemon_start ;;
    *) usage ;;
  esac
}

main "$@"
