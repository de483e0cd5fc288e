#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with dpkg, runs the installed daemon once
# against a sandboxed Docker Engine (scripts/sandbox.sh) with only the rights its systemd unit
# grants, and removes the package again (dpkg -P), leaving the machine as it was.
#
#   scripts/package-test.sh [--build-dir DIR]     (as root on Debian 12; default DIR: build-pkg)
#
# Checks: lintian -I --pedantic finds no tag (the package's overrides give a reason each); the
# maintainer scripts are dh_installsystemd's and do what dpkg expects of them (run with stubs);
# the package's files and declared dependencies, its maintainer, a stripped binary, the manual
# page, the documents over 4 KB compressed, the settings file as a conffile that dpkg keeps over
# a reinstall, setting IPTABLES_OWN_CHAINS=1 and nothing else; no unit enabled or started by the install; `systemd-analyze verify` of the installed unit; --version and --check of the installed
# binary; one pass in the sandbox with the settings file's settings (a network created with the
# label, a container attached with its fixed address, a forward accept rule in the daemon's own
# chain of the sandbox's filter table and a DNAT rule in its own chain inside the container's
# network namespace, each reached by its jump) under the unit's capability bounding set and
# no_new_privs;
# SIGTERM and the stop lines; after dpkg -P, no file of the package left. Prints "ok - ..." or
# "not ok - ..." per check and "package-test: N passed, N failed"; exits 1 when a check failed.
#
# Environment: PACKAGE_TEST_MODE (nft, the default, or legacy) is the sandbox's iptables mode;
# PACKAGE_TEST_CAPS replaces the capability set the daemon runs with.
#
# Refuses to run when the package (or /usr/sbin/corvane-firewall) is already installed, so that
# it never removes an operator's installation.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT
readonly SANDBOX=$ROOT/scripts/sandbox.sh
readonly PKG=corvane-firewall
readonly BINARY=/usr/sbin/corvane-firewall
readonly UNIT=/lib/systemd/system/corvane-firewall.service
readonly DOC=/usr/share/doc/corvane-firewall
readonly SETTINGS=/etc/default/corvane-firewall
readonly MANPAGE=/usr/share/man/man8/corvane-firewall.8.gz
# The unit's CapabilityBoundingSet, as setpriv spells it; PACKAGE_TEST_CAPS overrides it, to see
# what fails without one of them (e.g. PACKAGE_TEST_CAPS=+net_admin,+net_raw,+sys_admin).
readonly UNIT_CAPS=${PACKAGE_TEST_CAPS:-+net_admin,+net_raw,+sys_admin,+sys_ptrace}
# shellcheck source=e2e/lib.sh
source "$ROOT/e2e/lib.sh"

BUILD_DIR=$ROOT/build-pkg
while (($#)); do
  case $1 in
    --build-dir)
      (($# >= 2)) || { echo "usage: $0 [--build-dir DIR]" >&2; exit 2; }
      BUILD_DIR=$2
      shift 2
      ;;
    *) echo "usage: $0 [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

if [[ $(id -u) != 0 ]]; then
  echo "package-test: skipped: needs root (dpkg, a sandboxed Docker Engine)"
  exit 0
fi
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q 'installed' || [[ -e $BINARY ]]; then
  echo "package-test: $PKG is already installed on this machine; not touching it" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/corvane-pkg.XXXXXX)
readonly WORK
SANDBOX_NAME=
INSTALLED=0
MODE=${PACKAGE_TEST_MODE:-nft}
[[ $MODE == nft || $MODE == legacy ]] || { echo "PACKAGE_TEST_MODE must be nft or legacy" >&2; exit 2; }
FLAVOUR=$MODE
FWD_CHAIN=FORWARD
[[ $MODE == legacy ]] && FWD_CHAIN=DOCKER-USER

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if daemon_alive; then
    kill -KILL "$DAEMON_PID" 2>/dev/null || true
    wait "$DAEMON_PID" 2>/dev/null || true
  fi
  if [[ -n $SANDBOX_NAME ]]; then
    "$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 ||
      echo "package-test: warning: stopping sandbox $SANDBOX_NAME failed" >&2
  fi
  if ((INSTALLED)); then
    dpkg -P "$PKG" >>"$WORK/dpkg.log" 2>&1 || echo "package-test: warning: dpkg -P $PKG failed" >&2
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- build ------------------------------------------------------------------------------------

jobs=$(nproc)
((jobs > 4)) && jobs=4
echo "== package: build ($BUILD_DIR) and cpack"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null
ninja -C "$BUILD_DIR" -j "$jobs" >/dev/null
rm -f "$BUILD_DIR"/corvane-firewall_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || {
  cat "$WORK/cpack.log" >&2
  exit 1
}
DEB=$(ls "$BUILD_DIR"/corvane-firewall_*.deb)
VERSION=$(dpkg-deb -f "$DEB" Version)

expect_eq "the package declares its runtime dependencies" \
  "iptables, conntrack, procps, libcurl4, libfmt9, libssl3, libsystemd0, libc6, libstdc++6, libgcc-s1" \
  "$(dpkg-deb -f "$DEB" Depends)"

# lintian at its most talkative: informational and pedantic tags shown, and any tag fails; the
# package's overrides (each with its reason) are listed.
if lintian -I --pedantic --tag-display-limit 0 --fail-on error,warning,info,pedantic "$DEB" \
  >"$WORK/lintian.log" 2>&1 && ! grep -Eq '^[EWIPX]: ' "$WORK/lintian.log"; then
  pass "lintian -I --pedantic: no tag"
else
  fail "lintian -I --pedantic: no tag" "lintian reported" "$WORK/lintian.log"
fi
lintian -I --pedantic --show-overrides "$DEB" 2>/dev/null | grep -E '^O: ' | sed 's/^/# overridden: /' || true
overrides=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/lintian/overrides/corvane-firewall)
expect_eq "every lintian override follows its reason" "" \
  "$(awk '/^#/ {why = 1; next} NF && !why {print} {why = 0}' <<<"$overrides")"
maintainer=$(dpkg-deb -f "$DEB" Maintainer)
if [[ $maintainer =~ ^[^\<\>@]+\ \<[^@\ ]+@[a-z0-9.-]+\.[a-z]+\>$ && $maintainer != *localhost* ]]; then
  pass "the Maintainer field is a name and an address: $maintainer"
else
  fail "the Maintainer field is a name and an address" "got '$maintainer'"
fi
expect_eq "the settings file is the package's one conffile" "$SETTINGS" \
  "$(dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles)"
# The maintainer scripts: dh_installsystemd's for a unit neither enabled nor started on install.
mkdir "$WORK/control"
dpkg-deb -e "$DEB" "$WORK/control"
expect_eq "the control archive: conffiles, control, md5sums, postinst, postrm" \
  "conffiles control md5sums postinst postrm" "$(cd "$WORK/control" && echo *)"
for script in postinst postrm; do
  expect_eq "$script is the shipped one, executable" "" \
    "$(diff "$WORK/control/$script" "$ROOT/packaging/debian/$script" 2>&1; test -x "$WORK/control/$script" || echo "not executable")"
done
# Each script as dpkg calls it, on a host booted with systemd (a /run/systemd/system, only in a
# mount namespace of its own) and without it, with systemctl, deb-systemd-invoke and
# deb-systemd-helper replaced by stubs that record their words; deb-systemd-helper says the unit
# was never installed nor enabled before. Nothing of the machine's is touched.
mkdir "$WORK/stubs"
for stub in systemctl deb-systemd-invoke deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\ncase "$1" in debian-installed | --quiet) exit 1 ;; esac\n' \
    "$stub" "$WORK/stubs.log" >"$WORK/stubs/$stub"
  chmod 755 "$WORK/stubs/$stub"
done
# maint_calls BOOTED SCRIPT ARGS...: the stubs' calls, one a line, joined by "; ".
maint_calls() {
  local booted=$1
  shift
  : >"$WORK/stubs.log"
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m --propagation private sh -c '
    if [ "$1" = yes ]; then mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system; fi
    shift
    exec env -i PATH="$STUBS:/usr/sbin:/usr/bin:/sbin:/bin" sh "$@"' sh "$booted" "$@" \
    >"$WORK/maint.out" 2>&1 || echo "exit status $?"
  paste -sd ';' "$WORK/stubs.log" | sed 's/;/; /g'
}
export STUBS=$WORK/stubs
readonly U=corvane-firewall.service
while IFS='|' read -r booted what args want; do
  # shellcheck disable=SC2086 # the script and its arguments
  expect_eq "maintainer scripts: $what" "$want" "$(maint_calls "$booted" $args)" "$WORK/maint.out"
done <<EOF_CASES
yes|install (postinst configure): reload the units, enable and start nothing|$WORK/control/postinst configure|deb-systemd-helper debian-installed $U; deb-systemd-helper update-state $U; systemctl --system daemon-reload
yes|upgrade (postinst configure OLD): reload the units, restart only a running daemon|$WORK/control/postinst configure 0.0.1|deb-systemd-helper debian-installed $U; deb-systemd-helper update-state $U; systemctl --system daemon-reload; deb-systemd-invoke try-restart $U
yes|removal (postrm remove): reload the units|$WORK/control/postrm remove|systemctl --system daemon-reload
yes|purge (postrm purge): forget the unit's state|$WORK/control/postrm purge|deb-systemd-helper purge $U
yes|upgrade's postrm: nothing|$WORK/control/postrm upgrade 0.2.0|
no|upgrade without systemd: no systemctl|$WORK/control/postinst configure 0.0.1|deb-systemd-helper debian-installed $U; deb-systemd-helper update-state $U
no|removal without systemd: nothing|$WORK/control/postrm remove|
EOF_CASES

# --- install ----------------------------------------------------------------------------------

wants_before=$(ls /etc/systemd/system/multi-user.target.wants 2>/dev/null || true)
if dpkg -i "$DEB" >"$WORK/dpkg.log" 2>&1; then
  INSTALLED=1
  pass "dpkg -i $(basename "$DEB")"
else
  fail "dpkg -i $(basename "$DEB")" "dpkg failed" "$WORK/dpkg.log"
  exit 1
fi
for f in "$BINARY" "$UNIT" "$SETTINGS" "$MANPAGE" "$DOC/corvane-firewall.service" "$DOC/copyright" \
  "$DOC/changelog.gz" "$DOC/networks.schema.json.gz" "$DOC/examples/networks.json" "$DOC/README.md.gz" \
  /usr/share/lintian/overrides/corvane-firewall; do
  check "installed $f" test -f "$f"
done
expect_eq "every document over 4 KB is compressed" "" \
  "$(find "$DOC" -type f -size +4096c ! -name '*.gz')"
expect_eq "the compressed README is the repository's" "" "$(zcat "$DOC/README.md.gz" | diff - "$ROOT/README.md" 2>&1)"
if readelf -S "$BINARY" | grep -Eq '\.(symtab|debug_)'; then
  fail "the installed binary is stripped" "$(readelf -S "$BINARY" | grep -E '\.(symtab|debug_)')"
else
  pass "the installed binary is stripped (no .symtab, no debug sections)"
fi
expect_eq "man finds corvane-firewall(8)" "$MANPAGE" "$(man -w 8 corvane-firewall 2>&1)"
# The manual page's FILES name what the package installs for the operator.
man_files=$(MANWIDTH=200 man 8 corvane-firewall 2>/dev/null | sed -n '/^FILES/,/^[A-Z]/p')
missing=
for f in "$SETTINGS" "$UNIT" "$DOC/networks.schema.json.gz" "$DOC/examples/networks.json"; do
  grep -qF -- "$f" <<<"$man_files" || missing+=" $f"
done
expect_eq "the manual page's FILES name the installed files" "" "$missing"
expect_eq "the installed manual page is the built one" "" \
  "$(zcat "$MANPAGE" | diff - "$BUILD_DIR/packaging/corvane-firewall.8" 2>&1)"
expect_eq "the installed settings file is the shipped one" "" \
  "$(diff "$SETTINGS" "$ROOT/packaging/corvane-firewall.env" 2>&1)"
expect_eq "it sets IPTABLES_OWN_CHAINS=1 and comments every other setting out" \
  "IPTABLES_OWN_CHAINS=1" "$(grep -vE '^(#.*)?$' "$SETTINGS" || true)"
expect_eq "dpkg lists it as a conffile" "$SETTINGS" \
  "$(dpkg-query -W -f='${Conffiles}\n' "$PKG" | awk 'NF {print $1}')"
# An operator's edit survives a reinstall: dpkg keeps a changed conffile.
echo '# edited by package-test' >>"$SETTINGS"
if dpkg -i "$DEB" >>"$WORK/dpkg.log" 2>&1 && tail -n 1 "$SETTINGS" | grep -qx '# edited by package-test'; then
  pass "dpkg keeps an edit of $SETTINGS over a reinstall"
else
  fail "dpkg keeps an edit of $SETTINGS over a reinstall" "$(tail -n 2 "$SETTINGS")" "$WORK/dpkg.log"
fi
expect_eq "the install enabled no unit" "$wants_before" \
  "$(ls /etc/systemd/system/multi-user.target.wants 2>/dev/null || true)"
# Processes of the installed binary (other builds of the daemon may run on this machine).
installed_running() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == "$BINARY" ]] && echo "${p#/proc/}"
  done
  return 0
}
expect_eq "the install started no daemon" "" "$(installed_running)"
if out=$(systemd-analyze verify "$UNIT" 2>&1) && [[ -z $out ]]; then
  pass "systemd-analyze verify $UNIT"
else
  fail "systemd-analyze verify $UNIT" "$out"
fi
expect_eq "the installed binary's --version" "corvane-firewall $VERSION" "$("$BINARY" --version)"
if "$BINARY" --check "$DOC/examples/networks.json" >"$WORK/check.out" 2>"$WORK/check.err" &&
  grep -q "^$DOC/examples/networks.json: loaded$" "$WORK/check.out"; then
  pass "the installed binary checks the example file"
else
  fail "the installed binary checks the example file" "--check failed" "$WORK/check.out" "$WORK/check.err"
fi

# --- one run against a sandboxed Engine, with the unit's rights --------------------------------

SANDBOX_NAME=corvane-pkg-$$
sandbox_up "$SANDBOX_NAME" "$MODE" || exit 1
pass "sandbox $SANDBOX_NAME started"

if "$DOCKER" run -d --name pkg-web --stop-timeout 1 "$SANDBOX_IMAGE" sleep 3600 >"$WORK/run.log" 2>&1; then
  pass "container pkg-web runs"
else
  fail "container pkg-web runs" "docker run failed" "$WORK/run.log"
fi

cat >"$WORK/networks.json" <<'EOF'
{
  "networks": {"pkg": {"network_name": "pkg-net", "subnet": "10.77.0.0/24", "gateway": "10.77.0.1"}},
  "ips": {"10.77.0.10": {"ip": "10.77.0.10", "container_name": "pkg-web", "selector": "web"}},
  "policies": [
    {"service_name": "http", "from": "10.77.0.0", "to": "pkg-web", "port": 80},
    {"service_name": "redirect", "nat": "dnat", "selector": "pkg-web", "to": "10.77.0.10", "port": 8080}
  ]
}
EOF

# dockerd switched forwarding on in the sandbox; off again, so that the daemon's own write shows.
nsenter --net="$NETNS" sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'
# The settings the unit would read from the installed file (as VAR=VALUE words for env).
mapfile -t unit_settings < <(grep -vE '^(#.*)?$' "$SETTINGS" || true)
daemon_start run "$WORK/networks.json" "${unit_settings[@]}" \
  setpriv "--bounding-set=-all,$UNIT_CAPS" --no-new-privs --
if wait_msg "$DAEMON_ERR" "FIREWALL: full reconciliation completed" 1 60; then
  pass "the installed daemon ends its first pass"
else
  fail "the installed daemon ends its first pass" "$(not_logged "FIREWALL: full reconciliation completed" 60)" "$DAEMON_ERR"
fi
daemon_stop TERM
expect_eq "SIGTERM stops it with status 0" 0 "$DAEMON_RC" "$DAEMON_ERR"
expect_eq "the stop lines" $'MAIN: received signal terminated, shutting down\nMAIN: shutdown complete' \
  "$(messages "$DAEMON_ERR" | grep -E '^MAIN: (received signal|shutdown complete)')" "$DAEMON_ERR"
errors=$(messages "$DAEMON_ERR" | grep -E '^[A-Z]+: (ERROR|WARNING)' || true)
expect_eq "no ERROR or WARNING line under the unit's rights" "" "$errors" "$DAEMON_ERR"

expect_eq "network pkg-net created with the label" "10.77.0.0/24 firewall-corvane" \
  "$("$DOCKER" network inspect -f '{{(index .IPAM.Config 0).Subnet}} {{index .Labels "managed-by"}}' pkg-net 2>&1)"
expect_eq "pkg-web attached with its fixed address" "10.77.0.10" \
  "$("$DOCKER" inspect -f '{{(index .NetworkSettings.Networks "pkg-net").IPAMConfig.IPv4Address}}' pkg-web 2>&1)"
expect_eq "the forward accept rule in the daemon's chain CORVANE-FORWARD, none in $FWD_CHAIN" "1 0" \
  "$(ns_save | rules filter CORVANE-FORWARD |
    count_rule "-A CORVANE-FORWARD -s 10.77.0.0/24 -d 10.77.0.10/32 -p tcp -m tcp --dport 80 -m comment --comment http -j ACCEPT") $(ns_save | rules filter "$FWD_CHAIN" | grep -c -- '--comment http' || true)"
expect_eq "one jump to CORVANE-FORWARD in the sandbox's $FWD_CHAIN chain" 1 \
  "$(ns_save | rules filter "$FWD_CHAIN" | count_rule "-A $FWD_CHAIN -j CORVANE-FORWARD")"
pkg_web_nat=$(pid_save "$(container_pid pkg-web)")
expect_eq "the DNAT rule in CORVANE-PREROUTING inside pkg-web's network namespace (nsenter under the unit's rights)" 1 \
  "$(rules nat CORVANE-PREROUTING <<<"$pkg_web_nat" |
    count_rule '-A CORVANE-PREROUTING -p tcp -m tcp --dport 8080 -m comment --comment redirect -j DNAT --to-destination 10.77.0.10:8080')"
expect_eq "one jump to CORVANE-PREROUTING in pkg-web's PREROUTING" 1 \
  "$(rules nat PREROUTING <<<"$pkg_web_nat" | count_rule '-A PREROUTING -j CORVANE-PREROUTING')"
expect_eq "IPv4 forwarding switched on inside the sandbox (set off before the run)" 1 "$(nsenter --net="$NETNS" cat /proc/sys/net/ipv4/ip_forward)"

"$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 || fail "sandbox removed" "stop failed" "$WORK/sandbox.log"
SANDBOX_NAME=

# --- remove -----------------------------------------------------------------------------------

if dpkg -P "$PKG" >>"$WORK/dpkg.log" 2>&1; then
  INSTALLED=0
  pass "dpkg -P $PKG"
else
  fail "dpkg -P $PKG" "dpkg failed" "$WORK/dpkg.log"
fi
left=$(ls -d "$BINARY" "$UNIT" "$DOC" "$SETTINGS" "$MANPAGE" 2>/dev/null || true)
expect_eq "no file of the package is left" "" "$left"
expect_eq "dpkg knows no $PKG" "" "$(dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null || true)"
expect_eq "deb-systemd-helper keeps no state of the unit" "" \
  "$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name 'corvane-firewall*' 2>/dev/null)"

echo "package-test: $PASSED passed, $FAILED failed"
((FAILED == 0))
