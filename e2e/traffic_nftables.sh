# The traffic suite's combination for an Engine on its nftables firewall backend (sourced by
# e2e/traffic.sh). The daemon does not serve that backend: Docker's drops live in its own nftables
# table, where no iptables accept reaches. So the combination checks what the daemon promises
# there: it starts, its every pass logs the ERROR about the backend right after the pass's first
# line, Docker's table stays as Docker made it, and in iptables the daemon writes nothing but its
# accepts in filter FORWARD (no drop, no chain policy, nothing in raw or nat, nothing in the
# legacy tables). What must stay shut is checked as everywhere; the allowed connections are only
# reported, as "# skip" lines when they do not flow and "# info" lines when they do.
# shellcheck shell=bash

readonly NFT_BACKEND_ERROR='FIREWALL: ERROR Docker uses its nftables firewall backend: rules in iptables cannot allow what it drops; start the Docker Engine with its iptables backend ("firewall-backend": "iptables" in daemon.json, or dockerd --firewall-backend=iptables)'

# Docker's table in the sandbox, without its counters, read with the nft of the Engine's root.
docker_nft_table() {
  { nsenter --net="$NETNS" chroot "$SANDBOX_ENGINE_ROOT" nft list table ip docker-bridges 2>&1 || true; } |
    sed -E 's/ counter packets [0-9]+ bytes [0-9]+//'
}

# passes_without_error: the passes begun so far whose next line is not the ERROR about the
# backend, then the passes begun (two numbers).
passes_without_error() {
  messages "$DAEMON_ERR" | awk -v e="$NFT_BACKEND_ERROR" '
    want { if ($0 != e) bad++; want = 0 }
    $0 == "FIREWALL: starting full reconciliation" { n++; want = 1 }
    END { print bad + 0, n + 0 }'
}

# check_error_lines PASSES: at least that many passes began, each followed at once by the ERROR.
check_error_lines() {
  local bad n
  read -r bad n <<<"$(passes_without_error)"
  if ((n >= $1)); then pass "$n pass(es) began"; else fail "$1 pass(es) began" "$n began" "$DAEMON_ERR"; fi
  expect_eq "each pass logs the ERROR about the nftables backend right after its first line" 0 "$bad" \
    "$DAEMON_ERR"
}

# check_iptables_writes: in iptables the daemon keeps to accepts in filter FORWARD.
check_iptables_writes() {
  local nft legacy other accepts
  nft=$(ns_save nft)
  legacy=$(ns_save legacy)
  other=$(awk '/^\*/ {t = substr($0, 2)}
    /^-A / && !(t == "filter" && $2 == "FORWARD" && $NF == "ACCEPT") {print t ": " $0}
    /^:/ && $2 != "ACCEPT" && $2 != "-" {print t ": " $0}' <<<"$nft")
  expect_eq "iptables (nft): nothing but accepts in filter FORWARD, every chain policy ACCEPT" "" "$other"
  expect_eq "iptables (legacy): no rule" 0 "$(grep -c '^-A ' <<<"$legacy" || true)"
  accepts=$(rules filter FORWARD <<<"$nft" | grep -c -- '--comment' || true)
  echo "# the daemon's accepts in filter FORWARD: $accepts (Docker's nftables drops come first for what they name)"
}

# report_allowed PHASE: each allowed connection tried (polled for FLOW_BOUND s), reported only.
report_allowed() {
  local phase=$1 since dir i what rest got
  shift
  local -a allowed=("${ALLOWED[@]}" "$@")
  since=$(now)
  PHASES=$((PHASES + 1))
  dir=$WORK/probes/$PHASES
  mkdir -p "$dir"
  local -a jobs=()
  for i in "${!allowed[@]}"; do
    IFS='|' read -r what rest <<<"${allowed[$i]}"
    # shellcheck disable=SC2086 # PROTO CONTAINER ADDRESS PORT
    probe_allowed "$dir/a$i" "$since" $rest &
    jobs+=($!)
  done
  wait "${jobs[@]}" 2>/dev/null || true
  for i in "${!allowed[@]}"; do
    IFS='|' read -r what rest <<<"${allowed[$i]}"
    got=$(cat "$dir/a$i" 2>/dev/null || echo "no result")
    if [[ $got == ok* ]]; then
      echo "# info - $MODE: $phase: $what: flows (${got#ok } s)"
    else
      echo "# skip - $MODE: $phase: $what: nothing within $FLOW_BOUND s (${got#no }); this backend's policies are not served"
    fi
  done
}

# check_shut PHASE ENTRY...: each of "WHAT|PROTO CONTAINER ADDRESS PORT|what the client says".
check_shut() {
  local phase=$1 entry what rest want got
  shift
  for entry in "$@"; do
    IFS='|' read -r what rest want <<<"$entry"
    # shellcheck disable=SC2086 # PROTO CONTAINER ADDRESS PORT
    got=$(probe_blocked /dev/stdout $rest)
    if [[ $got == *"$want"* ]]; then
      pass "$phase: $what ($want)"
    else
      fail "$phase: $what" "expected '$want', got '${got:-nothing}'"
    fi
  done
}

run_nftables_combo() {
  local engine=$1 flavour=$2 cfg before after
  MODE=$engine/$flavour/nftables
  # shellcheck disable=SC2034 # read by the listings of e2e/lib.sh
  FLAVOUR=$flavour
  mkdir -p "$(dirname "$WORK/$MODE")"
  SANDBOX_NAME=tf-$PARENT-${engine/./}-nftables-$flavour
  if ! sandbox_up "$SANDBOX_NAME" "$flavour" "$engine" nftables; then
    return
  fi
  pass "sandbox $SANDBOX_NAME: $(grep 'ready in' "$WORK/sandbox.log" | tail -n 1 | sed 's/^sandbox.sh: //')"
  if ! start_world; then
    fail "networks and containers are made" "see the log" "$WORK/containers.log"
    return
  fi
  pass "networks $NET_A, $NET_B, $NET_C and containers srv, cli, cli2, dx, third run"
  before=$(docker_nft_table)
  if [[ $before != *"table ip docker-bridges"* ]]; then
    fail "Docker's nftables table is there" "nft said: ${before:0:200}"
    return
  fi

  cfg=$WORK/$engine-$flavour-nftables.json
  config >"$cfg"
  daemon_start traffic "$cfg"
  if ! wait_completed 1 40; then
    fail "first pass completes" "$(not_logged "FIREWALL: full reconciliation completed" 40)" "$DAEMON_ERR"
    daemon_stop KILL
    return
  fi
  pass "first pass completes"
  check_error_lines 1
  after=$(docker_nft_table)
  expect_eq "Docker's table ip docker-bridges is as before the daemon" "$before" "$after"
  check_iptables_writes
  check_shut "after the first pass" "${BLOCKED[@]}" "$THIRD_BEFORE"
  report_allowed "after the first pass"

  config third | write_atomically "$cfg"
  if ! wait_completed 2 20; then
    fail "a pass after the file adds network $NET_C" \
      "$(not_logged "FIREWALL: full reconciliation completed" 20)" "$DAEMON_ERR"
  else
    pass "a pass after the file adds network $NET_C completes"
    check_error_lines 2
    expect_eq "Docker's table ip docker-bridges is as before the daemon, after that pass too" \
      "$before" "$(docker_nft_table)"
    check_iptables_writes
    check_shut "after the file adds network $NET_C" "${BLOCKED[@]}" "$THIRD_BLOCKED"
    report_allowed "after the file adds network $NET_C" "$THIRD_ALLOWED"
  fi

  if daemon_alive; then pass "the daemon ran throughout"; else fail "the daemon ran throughout" "it ended" "$DAEMON_ERR"; fi
  daemon_stop TERM
  expect_eq "the daemon stops on SIGTERM with status 0" 0 "$DAEMON_RC" "$DAEMON_ERR"
}
