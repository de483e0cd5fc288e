#!/usr/bin/env bash
# Tests scripts/install-deps.sh where no Docker Engine is installed, without changing this machine:
# in a container of this host's own root file system under an overlay whose upper layer is in
# memory (every write of the test goes there) and with a network namespace of its own, docker.io and containerd are purged, the packages
# come from a local repository made of apt's cached .deb files, and install-deps.sh runs. Checks:
# docker.io installed, no dockerd or containerd started, no unit left enabled by the install, the
# existing /usr/sbin/policy-rc.d put back as it was. Then, on the host itself, install-deps.sh with
# an Engine present installs no docker.io (it changes nothing here: everything is installed).
#
#   scripts/install-deps-test.sh      (as root; needs the cached docker.io and containerd .debs)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT
readonly CACHE=/var/cache/apt/archives
PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); echo "ok - install-deps: $1"; }
fail() { FAILED=$((FAILED + 1)); echo "not ok - install-deps: $1: $2"; }
expect_eq() { if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1" "expected '$2', got '$3'"; fi; }

if [[ $(id -u) != 0 ]]; then
  echo "install-deps-test: skipped: needs root"
  exit 0
fi
debs=$(ls "$CACHE"/docker.io_*.deb "$CACHE"/containerd_*.deb 2>/dev/null || true)
if [[ $(wc -w <<<"$debs") != 2 ]] || ! command -v systemd-nspawn >/dev/null; then
  echo "install-deps-test: skipped: needs systemd-nspawn and apt's cached docker.io and containerd .debs"
  exit 0
fi

WORK=$(mktemp -d /tmp/corvane-deps.XXXXXX)
readonly WORK
cleanup() {
  umount "$WORK/ov/merged" 2>/dev/null || true
  umount "$WORK/ov" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The host's root file system, writable in memory only.
mkdir -p "$WORK/ov"
mount -t tmpfs tmpfs "$WORK/ov"
mkdir -p "$WORK/ov/upper" "$WORK/ov/work" "$WORK/ov/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/ov/upper,workdir=$WORK/ov/work" "$WORK/ov/merged"

# The local repository: the two packages and their index; nothing else is reachable.
mkdir -p "$WORK/repo" "$WORK/sources"
cp $debs "$WORK/repo/"
(cd "$WORK/repo" && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
echo 'deb [trusted=yes] file:/corvane-repo ./' >"$WORK/sources/local.list"

cat >"$WORK/inside.sh" <<'EOF'
set -eu
policy_before=$(sha256sum /usr/sbin/policy-rc.d 2>/dev/null || echo none)
dpkg -P docker.io containerd >/dev/null 2>&1
rm -f /etc/apt/sources.list
command -v dockerd >/dev/null && { echo "dockerd still there"; exit 1; }
links_before=$(find /etc/systemd/system -path '*.wants/*' | sort)
bash /corvane/scripts/install-deps.sh >/tmp/deps.log 2>&1 || { cat /tmp/deps.log; exit 1; }
echo "installed=$(dpkg-query -W -f='${Status}' docker.io)"
echo "running=$(pgrep -x -c dockerd || true)/$(pgrep -x -c containerd || true)"
echo "new-links=$(comm -13 <(echo "$links_before") <(find /etc/systemd/system -path '*.wants/*' | sort) | tr '\n' ' ')"
echo "policy=$([ "$(sha256sum /usr/sbin/policy-rc.d 2>/dev/null || echo none)" = "$policy_before" ] && echo same || echo changed)"
echo "saved-left=$(ls /usr/sbin/policy-rc.d.corvane-saved 2>/dev/null | wc -l)"
grep '^== install-deps: disabling' /tmp/deps.log | sed 's/^/log: /' || true
EOF

timeout 600 systemd-nspawn -q -D "$WORK/ov/merged" --register=no --keep-unit --private-network \
  --bind-ro="$ROOT:/corvane" --bind-ro="$WORK/repo:/corvane-repo" \
  --bind-ro="$WORK/sources:/etc/apt/sources.list.d" --bind-ro="$WORK/inside.sh:/corvane-inside.sh" \
  /bin/bash /corvane-inside.sh >"$WORK/out" 2>&1 || true
value() { tr -d '\r' <"$WORK/out" | sed -n "s/^$1=//p"; }
expect_eq "without an Engine, docker.io is installed" "install ok installed" "$(value installed)"
expect_eq "the install started neither dockerd nor containerd" "0/0" "$(value running)"
expect_eq "the install left no unit enabled" "" "$(value new-links | sed 's/ *$//')"
expect_eq "the existing policy-rc.d is put back as it was" "same" "$(value policy)"
expect_eq "no saved copy of policy-rc.d is left" "0" "$(value saved-left)"
if ((FAILED)); then sed 's/^/#   /' "$WORK/out" | tail -25; fi
tr -d '\r' <"$WORK/out" | sed -n 's/^log: /# /p'

# On this machine an Engine is installed: docker.io must not be among what it would install.
if out=$(bash -x "$ROOT/scripts/install-deps.sh" 2>&1) && ! grep -q "^+ packages+=(docker.io)" <<<"$out"; then
  pass "with an Engine installed, docker.io is not added"
else
  fail "with an Engine installed, docker.io is not added" "$(tail -5 <<<"$out")"
fi

echo "install-deps-test: $PASSED passed, $FAILED failed"
((FAILED == 0))
