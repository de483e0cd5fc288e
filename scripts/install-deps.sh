#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need, if any is missing.
#
# What it changes on the machine: it installs the missing packages below with apt-get, nothing
# else. Debian's Docker Engine (docker.io) is among them only where no Docker Engine is installed
# (no dockerd on the machine and no other Engine package such as docker-ce): the two conflict,
# and the tests run their own Engine in a sandbox anyway. While the packages install, a
# policy-rc.d forbids starting services, so installing docker.io or containerd starts neither;
# any unit that the install enabled (Debian enables docker.service, docker.socket and
# containerd.service on install) is disabled again, so the host's Engine does not start at the
# next boot either. An existing /usr/sbin/policy-rc.d is put back as it was.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang-format pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev libsystemd-dev openssl ca-certificates
  clang-16 libclang-rt-16-dev
  iptables conntrack busybox-static iproute2 util-linux procps systemd systemd-container debootstrap
  lintian python3-jsonschema man-db gzip curl
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Any Docker Engine: a dockerd on the machine, or a package that ships one.
engine_installed() {
  local p
  command -v dockerd >/dev/null 2>&1 && return 0
  [[ -x /usr/bin/dockerd || -x /usr/sbin/dockerd || -x /usr/local/bin/dockerd ]] && return 0
  for p in docker.io docker-ce docker-ee moby-engine podman-docker; do
    installed "$p" && return 0
  done
  return 1
}
engine_installed || packages+=(docker.io)

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
((${#missing[@]})) || exit 0

readonly POLICY=/usr/sbin/policy-rc.d
readonly SAVED=/usr/sbin/policy-rc.d.corvane-saved
restore_policy() {
  rm -f "$POLICY"
  [[ -e $SAVED ]] && mv -f "$SAVED" "$POLICY"
  return 0
}
trap restore_policy EXIT
[[ -e $POLICY ]] && mv -f "$POLICY" "$SAVED"
printf '#!/bin/sh\n# corvane-firewall install-deps: no service starts during this install\nexit 101\n' >"$POLICY"
chmod 755 "$POLICY"

wants() { find /etc/systemd/system -path '*.wants/*' -o -path '*.requires/*' 2>/dev/null | sort; }
wants_before=$(wants)

echo "== installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# Units that the install enabled: disabled again, and remembered as disabled by Debian's helper.
while read -r link; do
  [[ -n $link ]] || continue
  unit=${link##*/}
  echo "== install-deps: disabling $unit, which the install enabled"
  deb-systemd-helper disable "$unit" >/dev/null 2>&1 || rm -f "$link"
done < <(comm -13 <(printf '%s\n' "$wants_before") <(wants))
