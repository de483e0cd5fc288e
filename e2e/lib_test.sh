#!/usr/bin/env bash
# Tests of the suite's own reporting (e2e/lib.sh), without root or an Engine: a listing that
# finds nothing is reported by the check that uses it and ends nothing, a scenario that leaves
# its daemon running is reported and the daemon ended, and an early end still prints a failing
# check and the summary.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=0

# expect_output DESCRIPTION WANT-ERE GOT: GOT holds a line matching WANT.
expect_output() {
  if grep -Eq -- "$2" <<<"$3"; then
    echo "ok - $1"
  else
    echo "not ok - $1: no line matching '$2' in:"
    while IFS= read -r line; do printf '#   %s\n' "$line"; done <<<"$3"
    failures=$((failures + 1))
  fi
}

# A suite of two scenarios under the same options as e2e/run.sh.
suite() {
  bash -c '
    set -euo pipefail
    source "$1/lib.sh"
    WORK=$(mktemp -d)
    trap "rm -rf \"\$WORK\"" EXIT
    MODE=test
    NETNS=/nonexistent/netns
    DOCKER=false
    empty_listing() {
      local save pid
      save=$(ns_save)
      pid=$(container_pid dx)
      expect_eq "a rule is listed" 1 "$(rules filter FORWARD <<<"$save" | count_rule "-A FORWARD -j ACCEPT")"
      expect_eq "dx has a pid" yes "${pid:+yes}"
      n=$(grep -c nothing <<<"" | grep -v 0) # a failing command inside a scenario
      pass "the scenario goes on after a failing command"
    }
    leaves_daemon() {
      sleep 60 &
      DAEMON_PID=$!
      pass "a daemon started"
    }
    run_scenario empty_listing
    run_scenario leaves_daemon
    expect_eq "the daemon is gone" gone "$(kill -0 "$DAEMON_PID" 2>/dev/null || echo gone)"
    summary
  ' suite "$E2E_DIR" 2>&1 || true
}

# A suite that ends on an unset variable, with the exit trap of e2e/run.sh.
early_end() {
  bash -c '
    set -euo pipefail
    source "$1/lib.sh"
    MODE=test
    trap "rc=\$?; early_end_report \$rc || exit 1" EXIT
    pass "first check"
    echo "$UNSET_VARIABLE"
    summary
  ' suite "$E2E_DIR" 2>&1 || true
}

out=$(suite)
expect_output "an empty listing fails its check" "^not ok - test: a rule is listed: expected '1', got '0'$" "$out"
expect_output "a missing container fails its check" "^not ok - test: dx has a pid: expected 'yes', got ''$" "$out"
expect_output "the scenario goes on after a failing command" "^ok - test: the scenario goes on after a failing command$" "$out"
expect_output "a daemon left running is reported" "^not ok - test: leaves_daemon stops its daemon: the daemon \(pid [0-9]+\) still runs after the scenario; killed$" "$out"
expect_output "the daemon left running is ended" "^ok - test: the daemon is gone$" "$out"
expect_output "the suite reaches its summary" "^e2e: 3 passed, 3 failed$" "$out"

out=$(early_end)
expect_output "an early end is a failing check" "^not ok - test: the suite runs to its end: it ended early with status 1$" "$out"
expect_output "an early end prints the summary" "^e2e: 1 passed, 1 failed$" "$out"

echo "lib_test: $failures failed"
((failures == 0))
