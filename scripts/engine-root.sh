#!/usr/bin/env bash
# Makes (once) a Debian root holding another generation of Docker Engine, for scripts/sandbox.sh
# --engine. Prints the root's folder. The roots live outside the repository and are reused by later
# runs on the same machine:
#
#   engine-root.sh 26.1|28.5      (26.1: Debian 13 "trixie", 28.5: Debian unstable "sid")
#
# A root is built in a temporary folder beside its final place and renamed when complete, so that
# a run that was cut short leaves no half root that a later run would take. Two runs at once build
# one root: the second waits on a lock.
#
# Environment: CORVANE_ENGINE_CACHE (default /var/cache/corvane-engines) is the folder of the roots;
# CORVANE_DEBIAN_MIRROR (default http://deb.debian.org/debian) the package source.
set -euo pipefail

readonly PROG=${0##*/}
readonly CACHE=${CORVANE_ENGINE_CACHE:-/var/cache/corvane-engines}
readonly MIRROR=${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
readonly BUILD_TIMEOUT=900 # seconds for one debootstrap run

log() { printf '%s: %s\n' "$PROG" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# suite_of ENGINE: the Debian suite whose docker.io is that Engine.
suite_of() {
  case $1 in
    26.1) echo trixie ;;
    28.5) echo sid ;;
    *) return 1 ;;
  esac
}

# A root is complete when its dockerd, containerd, runc, the init of containers and both iptables
# flavours are there; names what is missing.
complete() {
  local root=$1 f rc=0
  for f in dockerd containerd containerd-shim-runc-v2 runc docker-init iptables-nft \
    iptables-nft-save iptables-legacy iptables-legacy-save iptables-legacy-restore; do
    [[ -x $root/usr/sbin/$f || -x $root/usr/bin/$f ]] || {
      echo "$f"
      rc=1
    }
  done
  return "$rc"
}

build() {
  local suite=$1 root=$2 tmp
  tmp=$(mktemp -d "$CACHE/.$suite.XXXXXX")
  # --variant=minbase keeps the root small; docker.io brings containerd, runc and tini along.
  log "building the $suite root in $tmp (debootstrap from $MIRROR)"
  if ! timeout "$BUILD_TIMEOUT" debootstrap --variant=minbase --include=docker.io,iptables \
    "$suite" "$tmp" "$MIRROR" >"$tmp.log" 2>&1; then
    tail -n 20 "$tmp.log" >&2 || true
    rm -rf --one-file-system "$tmp"
    die "debootstrap of $suite failed (log: $tmp.log)"
  fi
  local missing
  missing=$(complete "$tmp") || {
    rm -rf --one-file-system "$tmp"
    die "the $suite root lacks: ${missing//$'\n'/ }"
  }
  # Nothing in the root may start services or keep the package cache.
  rm -rf "$tmp"/var/cache/apt/archives/*.deb
  mv -T "$tmp" "$root"
  rm -f "$tmp.log"
}

main() {
  (($# == 1)) || {
    echo "usage: $PROG 26.1|28.5" >&2
    exit 2
  }
  local suite root
  suite=$(suite_of "$1") || die "no Debian suite for Engine $1 (26.1 or 28.5)"
  [[ $(id -u) == 0 ]] || die "must run as root"
  root=$CACHE/$suite
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.$suite.lock"
  flock -w "$BUILD_TIMEOUT" 9 || die "another build of $suite holds $CACHE/.$suite.lock"
  # What a build cut short left behind; with the lock held no other build is under way.
  local stale
  for stale in "$CACHE/.$suite."??????; do
    [[ -d $stale ]] && rm -rf --one-file-system "$stale"
  done
  rm -f "$CACHE/.$suite."??????.log
  if ! complete "$root" >/dev/null; then
    command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
    [[ ! -e $root ]] || rm -rf --one-file-system "$root"
    build "$suite" "$root"
  fi
  echo "$root"
}

main "$@"
