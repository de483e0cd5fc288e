#!/usr/bin/env bash
# Makes (once) a Debian root holding another generation of Docker Engine, for scripts/sandbox.sh
# --engine. Prints the root's folder. The roots live outside the repository and are reused by later
# runs on the same machine:
#
#   engine-root.sh 26.1|28.5|29.7 (26.1: Debian 13 "trixie", 28.5: Debian unstable "sid",
#                                  29.7: built from its source in a "sid" root of its own)
#   engine-root.sh --print-mirror [APT_DIR]   the package source it would use, and nothing else
#   engine-root.sh --check-source            the Engine 29.7 source archive, once its sha256 matches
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
# CORVANE_ENGINE_SOURCES is the folder of Engine source archives (default: shared/engines beside
# the repository's top folder).
#
# No Debian suite packages Engine 29 yet: its root is a sid root with docker.io (for containerd,
# runc and docker-init), nftables and Go, in which the upstream source archive, checked against the
# checksum below, is built with that root's Go. The root remembers the checksum of the source it
# was built from, so that a new archive (and checksum here) builds it again.
set -euo pipefail

readonly PROG=${0##*/}
readonly CACHE=${CORVANE_ENGINE_CACHE:-/var/cache/corvane-engines}
readonly BUILD_TIMEOUT=900     # seconds for one debootstrap run
readonly GO_BUILD_TIMEOUT=3600 # seconds for building an Engine from source (two slow cores)
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SCRIPT_DIR
readonly MOBY_VERSION=29.7.2
readonly MOBY_ARCHIVE=moby-$MOBY_VERSION.tar.xz
readonly MOBY_SHA256=05e1d55de5452ce57fcf5e131a9d301d1453d3fa8930a37634365bbdf639c08a
readonly SOURCE_STAMP=etc/corvane-engine-source # in a root built from source: the archive's sha256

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

# suite_of ENGINE: the Debian suite whose docker.io is that Engine, or that its build starts from.
suite_of() {
  case $1 in
    26.1) echo trixie ;;
    28.5 | 29.7) echo sid ;;
    *) return 1 ;;
  esac
}

# root_name_of ENGINE: the root's folder in the cache.
root_name_of() {
  case $1 in
    29.7) echo "sid-engine-$1" ;;
    *) suite_of "$1" ;;
  esac
}

# sources_dir: where the Engine source archives are.
sources_dir() {
  if [[ -n ${CORVANE_ENGINE_SOURCES:-} ]]; then
    echo "$CORVANE_ENGINE_SOURCES"
    return
  fi
  # Beside the checkout; for a git worktree, beside the main checkout whose .git it shares.
  local top common
  top=$(git -C "$SCRIPT_DIR" rev-parse --show-toplevel 2>/dev/null) || top=$(cd "$SCRIPT_DIR/.." && pwd)
  if [[ ! -d $top/../shared/engines ]] &&
    common=$(git -C "$SCRIPT_DIR" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) &&
    [[ -d ${common%/.git}/../shared/engines ]]; then
    top=${common%/.git}
  fi
  echo "$top/../shared/engines"
}

# checked_archive: the path of the Engine's source archive once its sha256 is the expected one.
checked_archive() {
  local archive sum
  archive=$(sources_dir)/$MOBY_ARCHIVE
  [[ -f $archive ]] || die "the Engine source $archive is missing (set CORVANE_ENGINE_SOURCES)"
  sum=$(sha256sum "$archive" | awk '{print $1}')
  [[ $sum == "$MOBY_SHA256" ]] ||
    die "the Engine source $archive has sha256 $sum, expected $MOBY_SHA256"
  echo "$archive"
}

# A root is complete when its dockerd, containerd, runc, the init of containers and both iptables
# flavours are there; names what is missing. An Engine built from source needs its own dockerd and
# docker-proxy, nft for its nftables backend, and the stamp of the archive it was built from.
complete() {
  local engine=$1 root=$2 f rc=0
  for f in dockerd containerd containerd-shim-runc-v2 runc docker-init iptables-nft \
    iptables-nft-save iptables-legacy iptables-legacy-save iptables-legacy-restore; do
    [[ -x $root/usr/sbin/$f || -x $root/usr/bin/$f ]] || {
      echo "$f"
      rc=1
    }
  done
  if [[ $engine == 29.7 ]]; then
    for f in usr/local/sbin/dockerd usr/local/sbin/docker-proxy usr/sbin/nft; do
      [[ -x $root/$f ]] || {
        echo "/$f"
        rc=1
      }
    done
    [[ $(cat "$root/$SOURCE_STAMP" 2>/dev/null) == "$MOBY_SHA256" ]] || {
      echo "a build of the source with sha256 $MOBY_SHA256"
      rc=1
    }
  fi
  return "$rc"
}

# in_root SECONDS ROOT COMMAND...: runs COMMAND chrooted in ROOT with /proc mounted, in a mount
# namespace of its own so that nothing stays mounted on the host, for at most SECONDS.
in_root() {
  local bound=$1 root=$2
  shift 2
  # shellcheck disable=SC2016 # expanded by the inner shell
  timeout "$bound" unshare --mount --propagation private -- \
    sh -c 'mount -t proc proc "$1/proc" && r=$1 && shift && exec chroot "$r" "$@"' sh "$root" \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# build_from_source ROOT ARCHIVE: installs the build's tools in ROOT, builds dockerd and
# docker-proxy there with the root's Go and removes the tools again. Logs to ROOT.log.
build_from_source() {
  local root=$1 archive=$2 src=/usr/src/moby
  local logf=$root.log
  [[ -n $root && $root != / && -d $root/etc ]] || return 1
  # Packages installed now must not start services.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  log "installing golang-go and nftables in the root"
  # The signatures are checked as always; only the expiry date of the suite's index is not, since
  # a mirror that is a snapshot keeps serving an index past it, as debootstrap takes it.
  in_root "$BUILD_TIMEOUT" "$root" apt-get -o Acquire::Check-Valid-Until=false update >>"$logf" 2>&1 ||
    return 1
  in_root "$BUILD_TIMEOUT" "$root" apt-get install -y golang-go nftables >>"$logf" 2>&1 || return 1
  mkdir -p "$root$src"
  # The archive holds one top folder, moby-VERSION.
  tar -C "$root$src" --strip-components=1 -xJf "$archive" || return 1
  printf '%s\n' 'set -e' "cd $src" \
    'export GOFLAGS=-mod=vendor GOTOOLCHAIN=local CGO_ENABLED=1 GOCACHE=/tmp/go-cache GOPATH=/tmp/go' \
    "go build -trimpath -ldflags '-X github.com/moby/moby/v2/dockerversion.Version=$MOBY_VERSION' -o /usr/local/sbin/dockerd ./cmd/dockerd" \
    'go build -trimpath -o /usr/local/sbin/docker-proxy ./cmd/docker-proxy' >"$root/tmp/build-engine.sh"
  log "building dockerd and docker-proxy $MOBY_VERSION with $(in_root 60 "$root" go version)"
  in_root "$GO_BUILD_TIMEOUT" "$root" sh /tmp/build-engine.sh >>"$logf" 2>&1 || return 1
  # The toolchain, the source and the build cache are of no use to the sandboxes.
  log "removing the build's tools from the root ($(du -sm "$root" | cut -f1) MiB now)"
  rm -rf "$root$src" "$root/tmp/build-engine.sh" "$root/tmp/go-cache" "$root/tmp/go" "$root/root/.cache"
  local go_pkgs
  # shellcheck disable=SC2016 # a dpkg-query format
  go_pkgs=$(in_root 60 "$root" dpkg-query -W -f '${Package}\n' 'golang-*') || return 1
  # shellcheck disable=SC2086 # one package a word
  in_root "$BUILD_TIMEOUT" "$root" apt-get purge -y --autoremove $go_pkgs >>"$logf" 2>&1 || return 1
  in_root "$BUILD_TIMEOUT" "$root" apt-get clean >>"$logf" 2>&1 || return 1
  rm -rf "$root/var/lib/apt/lists/"*_Packages* "$root/usr/sbin/policy-rc.d"
  echo "$MOBY_SHA256" >"$root/$SOURCE_STAMP"
  log "root of Engine $MOBY_VERSION: $(du -sm "$root" | cut -f1) MiB"
}

build() {
  local engine=$1 suite=$2 root=$3 name tmp MIRROR archive=
  MIRROR=$(mirror)
  [[ $engine != 29.7 ]] || archive=$(checked_archive)
  name=${root##*/}
  tmp=$(mktemp -d "$CACHE/.$name.XXXXXX")
  # --variant=minbase keeps the root small; docker.io brings containerd, runc and tini along.
  log "building the $suite root in $tmp (debootstrap from $MIRROR)"
  if ! timeout "$BUILD_TIMEOUT" debootstrap --variant=minbase --include=docker.io,iptables \
    "$suite" "$tmp" "$MIRROR" >"$tmp.log" 2>&1; then
    tail -n 20 "$tmp.log" >&2 || true
    rm -rf --one-file-system "$tmp"
    die "debootstrap of $suite failed (log: $tmp.log)"
  fi
  if [[ -n $archive ]] && ! build_from_source "$tmp" "$archive"; then
    tail -n 20 "$tmp.log" >&2 || true
    rm -rf --one-file-system "$tmp"
    die "the build of Engine $engine in the $suite root failed (log: $tmp.log)"
  fi
  local missing
  missing=$(complete "$engine" "$tmp") || {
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
  if [[ ${1:-} == --check-source ]] && (($# == 1)); then
    checked_archive
    return
  fi
  (($# == 1)) || {
    echo "usage: $PROG 26.1|28.5|29.7 | --print-mirror [APT_DIR] | --check-source" >&2
    exit 2
  }
  local engine=$1 suite name root wait=$BUILD_TIMEOUT
  suite=$(suite_of "$engine") || die "no Debian suite for Engine $engine (26.1, 28.5 or 29.7)"
  name=$(root_name_of "$engine")
  [[ $(id -u) == 0 ]] || die "must run as root"
  root=$CACHE/$name
  [[ $engine != 29.7 ]] || wait=$((BUILD_TIMEOUT + GO_BUILD_TIMEOUT))
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.$name.lock"
  flock -w "$wait" 9 || die "another build of $name holds $CACHE/.$name.lock"
  # What a build cut short left behind; with the lock held no other build is under way.
  local stale
  for stale in "$CACHE/.$name."??????; do
    [[ -d $stale ]] && rm -rf --one-file-system "$stale"
  done
  rm -f "$CACHE/.$name."??????.log
  if ! complete "$engine" "$root" >/dev/null; then
    command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
    [[ ! -e $root ]] || rm -rf --one-file-system "$root"
    build "$engine" "$suite" "$root"
  fi
  echo "$root"
}

main "$@"
