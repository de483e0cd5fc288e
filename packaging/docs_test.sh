#!/usr/bin/env bash
# Holds what the operator reads to what the daemon does: every setting that the sources read is
# described in --help, in the manual page, in the settings file (commented out, but for the one
# the package sets: IPTABLES_OWN_CHAINS=1) and in the README; the signals and exit statuses are in --help and the manual page; the manual page
# renders without warnings and carries the version, as does the changelog; the unit reloads by
# SIGHUP.
#
#   packaging/docs_test.sh SOURCE_DIR BINARY MANPAGE      (run by ctest)
#
# Prints "ok - ..." or "not ok - ..." per check and exits 1 when one failed.
set -euo pipefail

readonly SRC=$1 BINARY=$2 MAN=$3
failed=0
pass() { echo "ok - $1"; }
fail() { echo "not ok - $1${2:+: $2}"; failed=1; }

# The variables that the daemon and its Docker client read, by the readers' own calls. Those of
# the service manager (JOURNAL_STREAM, NOTIFY_SOCKET) are systemd's to set, not the operator's.
mapfile -t settings < <(find "$SRC/src" -name '*.cpp' ! -name '*_test.cpp' ! -path '*/testing/*' -print0 |
  xargs -0 grep -ohE '\b((env|switchedOn|getenv)\(|firstSet\(getenv, )"[A-Z][A-Z0-9_]+"' |
  grep -oE '"[A-Z][A-Z0-9_]+"' | tr -d '"' | grep -vxE 'JOURNAL_STREAM|NOTIFY_SOCKET' | sort -u)
if ((${#settings[@]} >= 12)); then
  pass "the sources read ${#settings[@]} settings: ${settings[*]}"
else
  fail "the sources read at least the 12 known settings" "found ${settings[*]}"
fi

help=$("$BINARY" --help)
man_text=$(MANWIDTH=200 man -l "$MAN" 2>/dev/null)
env_file=$SRC/packaging/corvane-firewall.env
for s in "${settings[@]}"; do
  grep -qw -- "$s" <<<"$help" || fail "--help names $s"
  grep -qw -- "$s" <<<"$man_text" || fail "the manual page names $s"
  grep -qxE -- "#?$s=.*" "$env_file" || fail "the settings file lists $s="
  grep -q -- "\`$s\`" "$SRC/README.md" || fail "the README names \`$s\`"
done
((failed)) || pass "--help, the manual page, the settings file and the README name every setting"

set_lines=$(grep -vE '^(#.*)?$' "$env_file" || true)
if [[ $set_lines == "IPTABLES_OWN_CHAINS=1" ]]; then
  pass "every line of the settings file is a comment or empty, but IPTABLES_OWN_CHAINS=1"
else
  fail "the settings file sets IPTABLES_OWN_CHAINS=1 and nothing else" "${set_lines//$'\n'/ | }"
fi

for sig in SIGHUP SIGINT SIGTERM; do
  grep -qw "$sig" <<<"$help" || fail "--help names $sig"
  grep -qw "$sig" <<<"$man_text" || fail "the manual page names $sig"
done
pass "the signals are in --help and the manual page"

# The exit statuses: the tagged paragraphs of EXIT STATUS, in order.
statuses=$(awk '/^\.SH /{on = ($0 == ".SH EXIT STATUS")} on && prev == ".TP" {print} {prev = $0}' "$MAN" | tr '\n' ' ')
if [[ $statuses == ".B 0 .B 1 .B 2 .B 3 " ]]; then
  pass "the manual page's EXIT STATUS lists 0, 1, 2 and 3"
else
  fail "the manual page's EXIT STATUS lists 0, 1, 2 and 3" "got '$statuses'"
fi
help_statuses=$(sed -n '/^Exit status:/,/^$/p' <<<"$help" | grep -oE '^  [0-9]+' | tr -d ' ' | tr '\n' ' ')
if [[ $help_statuses == "0 1 2 3 " ]]; then
  pass "--help lists the exit statuses 0, 1, 2 and 3"
else
  fail "--help lists the exit statuses 0, 1, 2 and 3" "got '$help_statuses'"
fi

for section in NAME SYNOPSIS DESCRIPTION OPTIONS SIGNALS ENVIRONMENT FILES "EXIT STATUS" "SEE ALSO"; do
  grep -qx "\.SH $section" "$MAN" || fail "the manual page has the section $section"
done
pass "the manual page has its sections"
if warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$MAN" 2>&1 >/dev/null) &&
  [[ -z $warnings ]]; then
  pass "the manual page renders without warnings"
else
  fail "the manual page renders without warnings" "$warnings"
fi
version=$("$BINARY" --version)
if grep -q "^\.TH CORVANE-FIREWALL 8 \"[0-9-]*\" \"$version\"" "$MAN"; then
  pass "the manual page carries the version ($version)"
else
  fail "the manual page carries the version ($version)" "$(head -n 1 "$MAN")"
fi

changelog_version=$(dpkg-parsechangelog -l "$SRC/packaging/changelog" -S Version 2>&1)
if [[ "corvane-firewall $changelog_version" == "$version" ]]; then
  pass "the changelog's latest entry is this version ($changelog_version)"
else
  fail "the changelog's latest entry is this version" "changelog '$changelog_version', binary '$version'"
fi

changelog_date=$(date -u -d "$(dpkg-parsechangelog -l "$SRC/packaging/changelog" -S Date)" +%F)
if grep -q "^\.TH CORVANE-FIREWALL 8 \"$changelog_date\" " "$MAN"; then
  pass "the manual page carries the date of the changelog's latest entry ($changelog_date)"
else
  fail "the manual page carries the date of the changelog's latest entry ($changelog_date)" "$(head -n 1 "$MAN")"
fi

unit=$SRC/packaging/corvane-firewall.service
if grep -qx 'ExecReload=/bin/kill -HUP \$MAINPID' "$unit"; then
  pass "the unit reloads by SIGHUP"
else
  fail "the unit reloads by SIGHUP" "$(grep ExecReload "$unit" || echo 'no ExecReload=')"
fi

exit "$failed"
