#!/usr/bin/env bash
# Makes (once) a Debian root holding another generation of Docker Engine, for scripts/sandbox.sh
# --engine. Prints the root's folder. The roots live outside the repository and are reused by later
# runs on the same machine:
#
#   engine-root.sh 26.1|28.5      (26.1: Debian 13 "trixie", 28.5: Debian unstable "sid")
#   engine-root.sh --print-mirror [APT_DIR]   the package source it would use, and nothing else
#
# A root is built in a temporary folder beside its final place and renamed when complete, so that
# a run that was cut short leaves no half root that a later run would take. Two runs at once build
# one root: the second waits on a lock.
#
# Environment: CORVANE_ENGINE_CACHE (default /var/cache/corvane-engines) is the folder of the roots;
# CORVANE_DEBIAN_MIRROR the package source. Without it, the source is the host's own: the first
# http(s) URI of a `deb` source of a Debian release in apt's configuration (APT_DIR, default
# /etc/apt: sources.list, then sources.list.d/*.list and *.sources in name order), so that the
# roots come from where the host's own packages come from. Security sources are passed over
# (they hold only updates), and so is any source whose suite is no Debian release.
set -euo pipefail

readonly PROG=${0##*/}
readonly CACHE=${CORVANE_ENGINE_CACHE:-/var/cache/corvane-engines}
readonly BUILD_TIMEOUT=900 # seconds for one debootstrap run

log() { printf '%s: %s\n' "$PROG" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# debian_source_in FILE...: the first http(s) URI of a `deb` source of a Debian release in apt's
# source files, one-line (.list) or deb822 (.sources); nothing when there is none.
debian_source_in() {
  awk '
    # A release and its updates and backports; not its security suite, which holds only the
    # updates of the release.
    function release(suite, s) {
      s = suite
      sub(/-(updates|backports|backports-sloppy|proposed-updates)$/, "", s)
      return s ~ /^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldoldstable|oldstable|stable|testing|unstable|experimental)$/
    }
    function consider(uri, suite) {
      if (!found && uri ~ /^https?:\/\/[^\/]/ && release(suite)) {
        print uri
        found = 1
      }
    }
    # The deb822 stanza read so far: each URI with each suite, in order.
    function stanza(nu, ns, i, j, uris, suites) {
      if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
        nu = split(uri_field, uris, " ")
        ns = split(suite_field, suites, " ")
        for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) consider(uris[i], suites[j])
      }
      types = enabled = uri_field = suite_field = last = ""
    }
    FNR == 1 { stanza(); deb822 = FILENAME ~ /\.sources$/ }
    found { exit }
    /^[ \t]*#/ { next }
    !deb822 {
      line = $0
      gsub(/\[[^]]*\]/, " ", line) # the options of a one-line source
      if (split(line, w, " ") >= 3 && w[1] == "deb") consider(w[2], w[3])
      next
    }
    /^[ \t]*$/ { stanza(); next }
    /^[ \t]/ { # a folded value goes on the field before it
      if (last == "uris") uri_field = uri_field " " $0
      if (last == "suites") suite_field = suite_field " " $0
      next
    }
    {
      name = tolower($0); sub(/:.*/, "", name)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      last = name
      if (name == "types") types = value
      else if (name == "uris") uri_field = value
      else if (name == "suites") suite_field = value
      else if (name == "enabled") enabled = value
    }
    END { if (!found) stanza() }
  ' "$@"
}

# mirror [APT_DIR]: the package source, from CORVANE_DEBIAN_MIRROR or apt's configuration.
mirror() {
  if [[ -n ${CORVANE_DEBIAN_MIRROR:-} ]]; then
    echo "$CORVANE_DEBIAN_MIRROR"
    return
  fi
  local dir=${1:-/etc/apt} files=() f uri
  if [[ -f $dir/sources.list ]]; then files+=("$dir/sources.list"); fi
  # apt reads sources.list.d in name order, whatever the kind of each file.
  while IFS= read -r f; do
    if [[ -f $f ]]; then files+=("$f"); fi
  done < <(printf '%s\n' "$dir"/sources.list.d/*.list "$dir"/sources.list.d/*.sources | LC_ALL=C sort)
  uri=
  ((${#files[@]} == 0)) || uri=$(debian_source_in "${files[@]}")
  [[ -n $uri ]] ||
    die "no http(s) source of a Debian release in $dir/sources.list or $dir/sources.list.d; set CORVANE_DEBIAN_MIRROR"
  echo "$uri"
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
  local suite=$1 root=$2 tmp MIRROR
  MIRROR=$(mirror)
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
  if [[ ${1:-} == --print-mirror ]] && (($# <= 2)); then
    mirror "${2:-}"
    return
  fi
  (($# == 1)) || {
    echo "usage: $PROG 26.1|28.5 | --print-mirror [APT_DIR]" >&2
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
