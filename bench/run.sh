#!/usr/bin/env bash
# The side-by-side benchmark suite: the daemon of one build against what it is measured by (a
# script of docker CLI and iptables calls, one iptables-restore, docker inspect, curl, Python's
# json.load, md5sum), all in one run, ending in a table of ratios against the goals.
#
#   bench/run.sh BUILD_DIR        e.g. bench/run.sh build-rel (as root; a Release build is best)
#
# Uses BUILD_DIR/src/corvane-firewall and the helpers BUILD_DIR/bench/corvane_inspect_bench and
# corvane_load_bench. Networking stays in namespaces the suite makes: a sandbox Docker Engine
# (scripts/sandbox.sh, mode nft) for everything that needs the Engine, and one bare network
# namespace for the policy phase. Features the build lacks (container events, batch apply) are
# detected from the daemon's start-up lines; their rows read "n/a (not supported by this build)".
#
# Environment: BENCH_ROUNDS (default 3) rounds of the pass comparison, of which the median is
# shown; BENCH_IDLE_SECONDS (default 60); BENCH_INSPECTIONS (default 1000); BENCH_POLICY_CASES
# (default "10:0 100:0 1000:0 100:5000 1000:5000", policies:filler rules); BENCH_KEEP_WORK=1 keeps
# the logs and files (their folder is printed; they are kept on a failure too).
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly BENCH_DIR
readonly ROOT=${BENCH_DIR%/bench}
readonly SANDBOX=$ROOT/scripts/sandbox.sh
readonly GEN=$BENCH_DIR/make_configs.py
readonly ROUNDS=${BENCH_ROUNDS:-3}
readonly IDLE_SECONDS=${BENCH_IDLE_SECONDS:-60}
readonly INSPECTIONS=${BENCH_INSPECTIONS:-1000}
readonly POLICY_CASES=${BENCH_POLICY_CASES:-10:0 100:0 1000:0 100:5000 1000:5000}
# Policy counts of the own-chain passes alone, on an empty chain (the other ways take too long).
readonly OWN_CASES=${BENCH_OWN_CASES:-10000 100000}
readonly NA="n/a (not supported by this build)"
readonly PASS_CONTAINERS=20
readonly RS=bench-rs # the container of the restart measurement
# The restart-order measurement: how many named containers do not exist, and how many are stopped.
readonly RESTART_ABSENT=${BENCH_RESTART_ABSENT:-0}
readonly RESTART_STOPPED=${BENCH_RESTART_STOPPED:-0}
# How long a pass of the restart measurements may take (each absent or stopped container may
# cost the address phase's 10 s wait).
readonly RESTART_PASS_LIMIT=$((60 + 10 * (RESTART_ABSENT + RESTART_STOPPED)))

die() {
  echo "bench: $*" >&2
  exit 2
}

(($# == 1)) || die "usage: $0 BUILD_DIR"
[[ $(id -u) == 0 ]] || die "needs root (network namespaces, a Docker Engine, iptables)"
BUILD=$(realpath -e "$1" 2>/dev/null) || die "no such build folder: $1"
readonly BUILD
readonly BINARY=$BUILD/src/corvane-firewall
readonly INSPECT_BENCH=$BUILD/bench/corvane_inspect_bench
readonly LOAD_BENCH=$BUILD/bench/corvane_load_bench
for f in "$BINARY" "$INSPECT_BENCH" "$LOAD_BENCH"; do
  [[ -x $f ]] || die "not built: $f (ninja -C $1)"
done
for tool in python3 jq curl md5sum nsenter ip iptables-restore; do
  command -v "$tool" >/dev/null || die "missing $tool"
done

WORK=$(mktemp -d /tmp/corvane-bench.XXXXXX)
readonly WORK
readonly IPT_NS=corvane-bench-$$-ipt # the bare namespace of the policy phase
SANDBOX_NAME=
DAEMON_PID=
STAMPER_PID=
RESULTS=$WORK/results.tsv # "key value" lines, the figures the table is made of
: >"$RESULTS"

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  daemon_stop
  if [[ -n $SANDBOX_NAME ]]; then
    "$SANDBOX" stop --name "$SANDBOX_NAME" >>"$WORK/sandbox.log" 2>&1 ||
      echo "bench: warning: stopping sandbox $SANDBOX_NAME failed (see $WORK/sandbox.log)" >&2
  fi
  if ip netns list | awk '{print $1}' | grep -qx -- "$IPT_NS"; then
    ip netns del "$IPT_NS" || echo "bench: warning: could not remove namespace $IPT_NS" >&2
  fi
  if [[ ${BENCH_KEEP_WORK:-0} == 1 || $rc != 0 ]]; then
    echo "# logs and files kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "bench: interrupted" >&2; exit 130' INT
trap 'echo "bench: terminated" >&2; exit 143' TERM

say() { printf '# %s\n' "$*" >&2; }
now() { printf '%s' "$EPOCHREALTIME"; }
put() { printf '%s %s\n' "$1" "$2" >>"$RESULTS"; }
get() { awk -v k="$1" '$1 == k {v = $2} END {print v}' "$RESULTS"; }

# median NUMBER...: the middle value (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }
# calc EXPRESSION: awk arithmetic, 6 decimals.
calc() { awk "BEGIN {printf \"%.6f\", ($1)}"; }

# --- the daemon under test, its log stamped line by line ---------------------------------------

# Each line of the daemon's standard error gets the wall time at which it was read, so that phases
# can be timed to the millisecond (the log itself shows seconds only). The stamper opens the FIFO
# itself: the daemon's side of it opens only once the stamper runs, so no line waits for Python.
readonly STAMPER='
import sys, time
with open(sys.argv[1], "rb") as f:
    for line in f:
        sys.stdout.write("%.6f %s" % (time.time(), line.decode("utf-8", "replace")))
        sys.stdout.flush()
'

# daemon_start NETNS_PATH TAG CONFIG [NAME=VALUE...]: the daemon in the namespace, its stamped
# log in $WORK/TAG.log (DAEMON_LOG), its trace output in $WORK/TAG.out.
daemon_start() {
  local netns=$1 tag=$2 config=$3 fifo=$WORK/$2.fifo
  shift 3
  DAEMON_LOG=$WORK/$tag.log
  : >"$DAEMON_LOG"
  rm -f "$fifo"
  mkfifo "$fifo"
  python3 -u -c "$STAMPER" "$fifo" >"$DAEMON_LOG" &
  STAMPER_PID=$!
  nsenter --net="$netns" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST="$DOCKER_HOST" \
    NETWORKS_CONFIG_PATH="$config" WATCH_PERIOD_SECONDS=1 "$@" \
    "$BINARY" </dev/null >"$WORK/$tag.out" 2>"$fifo" &
  DAEMON_PID=$!
}

daemon_alive() { [[ -n $DAEMON_PID ]] && kill -0 "$DAEMON_PID" 2>/dev/null; }

# Stops the daemon (SIGTERM, then SIGKILL after 5 s) and waits for its stamper.
daemon_stop() {
  [[ -n $DAEMON_PID ]] || return 0
  kill -TERM "$DAEMON_PID" 2>/dev/null || true
  local deadline=$((SECONDS + 5))
  while daemon_alive && ((SECONDS < deadline)); do sleep 0.05; done
  daemon_alive && kill -KILL "$DAEMON_PID" 2>/dev/null
  wait "$DAEMON_PID" 2>/dev/null || true
  wait "$STAMPER_PID" 2>/dev/null || true
  DAEMON_PID=
}

# Messages of the stamped log as "STAMP MESSAGE" (date, time and source position dropped).
stamped() { sed -E 's#^([0-9.]+) [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} [A-Za-z0-9_.+-]+:[0-9]+: #\1 #' "$1"; }

# count_msg LOG MESSAGE: lines whose message is exactly MESSAGE.
count_msg() { stamped "$1" | awk -v m="$2" 'substr($0, index($0, " ") + 1) == m {n++} END {print n + 0}'; }

# stamp_of LOG MESSAGE N: the stamp of the Nth line whose message is MESSAGE (N from 1).
stamp_of() {
  stamped "$1" | awk -v m="$2" -v want="$3" \
    'substr($0, index($0, " ") + 1) == m && ++n == want {print $1}'
}

# stamp_before LOG MESSAGE STAMP: the stamp of the last MESSAGE line at or before STAMP.
stamp_before() {
  stamped "$1" | awk -v m="$2" -v t="$3" \
    '$1 + 0 <= t + 0 && substr($0, index($0, " ") + 1) == m {s = $1} END {print s}'
}

# stamp_first_prefix LOG PREFIX FROM: the stamp of the first message starting with PREFIX at or
# after the stamp FROM.
stamp_first_prefix() {
  stamped "$1" | awk -v p="$2" -v t="$3" \
    '$1 + 0 >= t + 0 && index(substr($0, index($0, " ") + 1), p) == 1 && !s {s = $1} END {print s}'
}

# wait_completed COUNT SECONDS: until the log holds COUNT completion lines; fails when the time
# runs out or the daemon ends.
readonly COMPLETED="FIREWALL: full reconciliation completed"
readonly BEGUN="FIREWALL: starting full reconciliation"
wait_completed() {
  local deadline=$((SECONDS + $2))
  while (($(count_msg "$DAEMON_LOG" "$COMPLETED") < $1)); do
    daemon_alive || return 1
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

# wait_quiet SECONDS: until the log has not grown for SECONDS (at most 20 s).
wait_quiet() {
  local size last=-1 since=$SECONDS limit=$((SECONDS + 20))
  while ((SECONDS < limit)); do
    size=$(stat -c %s "$DAEMON_LOG")
    if [[ $size != "$last" ]]; then
      last=$size
      since=$(now)
    elif (($(calc "$(now) - $since >= $1" | cut -d. -f1))); then
      return 0
    fi
    sleep 0.1
  done
}

# The CPU seconds of the daemon itself and of its waited-for children, "SELF CHILDREN".
daemon_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); printf "%.3f %.3f\n", ($12 + $13) / hz, ($14 + $15) / hz}' \
    "/proc/$DAEMON_PID/stat"
}

# --- features of the build ------------------------------------------------------------------

# One daemon run on an empty file with batch apply asked for: a build that has the setting logs it
# at start; a build that follows container events logs its subscription (EVENTS: lines).
detect_features() {
  local cfg=$WORK/empty.json
  echo '{"networks": {}, "ips": {}, "policies": []}' >"$cfg"
  daemon_start "$SANDBOX_NETNS_PATH" probe "$cfg" IPTABLES_BATCH=1
  wait_completed 1 30 || die "the daemon did not complete a pass on an empty file (see $DAEMON_LOG)"
  sleep 1
  daemon_stop
  HAS_BATCH=0
  HAS_EVENTS=0
  HAS_OWN=0
  stamped "$DAEMON_LOG" | grep -Eq '^[0-9.]+ MAIN: iptables own chains = ' && HAS_OWN=1
  stamped "$DAEMON_LOG" | grep -Eqi '^[0-9.]+ MAIN: .*batch' && HAS_BATCH=1
  stamped "$DAEMON_LOG" | grep -Eq '^[0-9.]+ (EVENTS:|MAIN: watch docker events = true$)' && HAS_EVENTS=1
  say "features: batch apply $([[ $HAS_BATCH == 1 ]] && echo yes || echo no)," \
    "container events $([[ $HAS_EVENTS == 1 ]] && echo yes || echo no)"
  put has_batch "$HAS_BATCH"
  put has_own "$HAS_OWN"
  put has_events "$HAS_EVENTS"
}

# --- the sandbox and its containers -----------------------------------------------------------

start_sandbox() {
  local env_text
  SANDBOX_NAME=corvane-bench-$$
  env_text=$("$SANDBOX" start --mode nft --name "$SANDBOX_NAME" 2>>"$WORK/sandbox.log") ||
    die "scripts/sandbox.sh start failed (see $WORK/sandbox.log)"
  eval "$env_text"
  DOCKER=$SANDBOX_DOCKER
  SOCK=${DOCKER_HOST#unix://}
  say "$(tail -n 1 "$WORK/sandbox.log")"
}

start_containers() {
  local i
  for ((i = 0; i < PASS_CONTAINERS; i++)); do
    printf -v name 'bench-c%02d' "$i"
    "$DOCKER" run -d --name "$name" --stop-timeout 1 "$SANDBOX_IMAGE" sleep 3600 >>"$WORK/containers.log"
  done
  "$DOCKER" run -d --name "$RS" --stop-timeout 1 "$SANDBOX_IMAGE" sleep 3600 >>"$WORK/containers.log"
  for ((i = 0; i < RESTART_STOPPED; i++)); do
    "$DOCKER" create --name "bench-stopped$i" "$SANDBOX_IMAGE" sleep 3600 >>"$WORK/containers.log"
  done
}

in_sandbox() { nsenter --net="$SANDBOX_NETNS_PATH" "$@"; }

# Takes away what a pass made: the bench rules in FORWARD, the attachments and the networks.
reset_pass_state() {
  local n c rules
  rules=$(in_sandbox iptables -S FORWARD 2>/dev/null |
    grep -E -e '--comment "?bench-p[0-9]+' -e '^-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT$' |
    sed 's/^-A /-D /' || true)
  [[ -z $rules ]] || printf '*filter\n%s\nCOMMIT\n' "$rules" | in_sandbox iptables-restore --noflush
  for n in 0 1 2 3; do
    "$DOCKER" network inspect "bench-n$n" >/dev/null 2>&1 || continue
    for c in $("$DOCKER" network inspect -f '{{range .Containers}}{{.Name}} {{end}}' "bench-n$n"); do
      "$DOCKER" network disconnect -f "bench-n$n" "$c"
    done
    "$DOCKER" network rm "bench-n$n" >/dev/null
  done
}

# The bench rules and attachments that a pass left, as one text (to compare the three ways).
pass_outcome() {
  in_sandbox iptables -S FORWARD 2>/dev/null | grep -E -e 'bench-p' -e '^-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT$' | sort
  local i
  for ((i = 0; i < PASS_CONTAINERS; i++)); do
    # shellcheck disable=SC2016 # a Go template, not shell
    "$DOCKER" inspect -f '{{.Name}}{{range $k, $v := .NetworkSettings.Networks}} {{$k}}={{$v.IPAddress}}{{end}}' \
      "$(printf 'bench-c%02d' "$i")"
  done
}

# --- 1. a pass on the real Engine, beside the script -----------------------------------------

# daemon_pass TAG [NAME=VALUE...]: first pass and repeat pass (after a whitespace edit); puts
# TAG.first, TAG.repeat and the first pass's phases and CPU.
daemon_pass() {
  local tag=$1 cfg=$WORK/$1.json t_start t_done t_rep n
  shift
  python3 "$GEN" pass >"$cfg"
  daemon_start "$SANDBOX_NETNS_PATH" "$tag" "$cfg" "$@"
  wait_completed 1 180 || die "$tag: no first pass within 180 s (see $DAEMON_LOG)"
  read -r cpu_self cpu_children < <(daemon_cpu)
  t_start=$(stamp_of "$DAEMON_LOG" "MAIN: starting corvane firewall container manager" 1)
  t_done=$(stamp_of "$DAEMON_LOG" "$COMPLETED" 1)
  put "$tag.first" "$(calc "$t_done - $t_start")"
  put "$tag.cpu_self" "$cpu_self"
  put "$tag.cpu_children" "$cpu_children"
  phases "$tag.first" "$(stamp_before "$DAEMON_LOG" "FIREWALL: starting full reconciliation" "$t_done")" "$t_done"
  # Whatever else the daemon does at start (an event subscription's pass, say) ends first.
  wait_quiet 1.5
  n=$(count_msg "$DAEMON_LOG" "$COMPLETED")
  printf '\n  \n' >>"$cfg"
  wait_completed $((n + 1)) 180 || die "$tag: no repeat pass within 180 s (see $DAEMON_LOG)"
  t_done=$(stamp_of "$DAEMON_LOG" "$COMPLETED" $((n + 1)))
  t_rep=$(stamp_before "$DAEMON_LOG" "FIREWALL: starting full reconciliation" "$t_done")
  put "$tag.repeat" "$(calc "$t_done - $t_rep")"
  phases "$tag.repeat" "$t_rep" "$t_done"
  put "$tag.errors" "$(stamped "$DAEMON_LOG" | grep -c ' [A-Z]*: ERROR' || true)"
  daemon_stop
}

# phases KEY START DONE: networks, addresses and policies phase of the pass between the stamps.
phases() {
  local t_addr t_pol
  t_addr=$(stamp_first_prefix "$DAEMON_LOG" "FIREWALL: connecting container " "$2")
  t_pol=$(stamp_first_prefix "$DAEMON_LOG" "FIREWALL: processing policy[0]" "$2")
  put "$1.networks" "$(calc "$t_addr - $2")"
  put "$1.addresses" "$(calc "$t_pol - $t_addr")"
  put "$1.policies" "$(calc "$3 - $t_pol")"
}

script_pass() {
  local cfg=$WORK/script.json t0
  python3 "$GEN" pass >"$cfg"
  local phases=$WORK/script-phases.txt
  rm -f "$phases"
  t0=$(now)
  in_sandbox env DOCKER="$DOCKER" PHASE_LOG="$phases" "$BENCH_DIR/script.sh" "$cfg" >>"$WORK/script.log" 2>&1 ||
    die "bench/script.sh failed (see $WORK/script.log)"
  put script.first "$(calc "$(now) - $t0")"
  local p prev
  prev=$(awk '$1 == "start" {print $2}' "$phases")
  for p in networks addresses policies; do
    put "script.first.$p" "$(calc "$(awk -v p="$p" '$1 == p {print $2}' "$phases") - $prev")"
    prev=$(awk -v p="$p" '$1 == p {print $2}' "$phases")
  done
  t0=$(now)
  in_sandbox env DOCKER="$DOCKER" "$BENCH_DIR/script.sh" "$cfg" >>"$WORK/script.log" 2>&1 ||
    die "bench/script.sh failed on the repeat run (see $WORK/script.log)"
  put script.repeat "$(calc "$(now) - $t0")"
}

bench_pass() {
  local r variants=(default) v
  [[ $HAS_BATCH == 1 ]] && variants+=(batch)
  for ((r = 1; r <= ROUNDS; r++)); do
    for v in "${variants[@]}" script; do
      say "pass, round $r of $ROUNDS: $v"
      reset_pass_state
      case $v in
        default) daemon_pass default ;;
        batch) daemon_pass batch IPTABLES_BATCH=1 ;;
        script) script_pass ;;
      esac
      pass_outcome >"$WORK/outcome-$v.txt"
    done
  done
  reset_pass_state
  for v in "${variants[@]}"; do
    cmp -s "$WORK/outcome-$v.txt" "$WORK/outcome-script.txt" ||
      say "warning: the $v pass left other rules or attachments than the script (see $WORK/outcome-*.txt)"
  done
  put pass.outcome_rules "$(grep -c '^-A' "$WORK/outcome-script.txt" || true)"
}

# --- 2. the policy phase, beside one iptables-restore --------------------------------------

ipt() { nsenter --net="/run/netns/$IPT_NS" "$@"; }

# Empties FORWARD in the bare namespace and fills it with FILLER unrelated rules.
reset_chain() {
  ipt iptables -w -F FORWARD
  # The daemon's own chain, once FORWARD's jump to it is gone.
  if ipt iptables -w -n -L CORVANE-FORWARD >/dev/null 2>&1; then
    ipt iptables -w -F CORVANE-FORWARD
    ipt iptables -w -X CORVANE-FORWARD
  fi
  if (($1 > 0)); then python3 "$GEN" filler "$1" | ipt iptables-restore --noflush; fi
}

# policy_run KEY N FILLER [NAME=VALUE...]: the daemon's policy phase over N forward policies,
# no Engine work at all (no networks, no addresses): from the forwarding line to the completion.
# The median of 3 runs up to 100 policies, one run above.
policy_run() {
  local key=$1 n=$2 filler=$3 cfg=$WORK/policies-$2.json t0 t1 runs=1 i times=()
  shift 3
  ((n > 100)) || runs=3
  [[ -f $cfg ]] || python3 "$GEN" policies "$n" >"$cfg"
  for ((i = 1; i <= runs; i++)); do
    reset_chain "$filler"
    daemon_start "/run/netns/$IPT_NS" "$key" "$cfg" "$@"
    wait_completed 1 600 || die "$key: no pass within 600 s (see $DAEMON_LOG)"
    t0=$(stamp_of "$DAEMON_LOG" "FIREWALL: enabling IP forwarding" 1)
    t1=$(stamp_of "$DAEMON_LOG" "$COMPLETED" 1)
    times+=("$(calc "$t1 - $t0")")
    put "$key.errors" "$(stamped "$DAEMON_LOG" | grep -c ' [A-Z]*: ERROR' || true)"
    daemon_stop
  done
  put "$key" "$(median "${times[@]}")"
  # A second daemon over what the last run left: the converged repeat.
  daemon_start "/run/netns/$IPT_NS" "$key.repeat" "$cfg" "$@"
  wait_completed 1 600 || die "$key.repeat: no pass within 600 s (see $DAEMON_LOG)"
  t0=$(stamp_of "$DAEMON_LOG" "FIREWALL: enabling IP forwarding" 1)
  t1=$(stamp_of "$DAEMON_LOG" "$COMPLETED" 1)
  put "$key.repeat" "$(calc "$t1 - $t0")"
  daemon_stop
  ipt iptables -S FORWARD | grep -v '^-P' >"$WORK/$key.rules" || true
}

# What ends the sweep of the running containers that follows an own-chain daemon's first pass.
readonly SWEPT="FIREWALL: swept chain CORVANE-PREROUTING from the running containers: "

# own_pass KEY CFG: one own-chain daemon's first pass over CFG, then the sweep after it; sets
# OWN_PASS (from the forwarding line to the completion line), OWN_SWEEP (from the completion
# line to the sweep's line) and OWN_SWEPT (how many containers the sweep listed).
own_pass() {
  local key=$1 t0 t1 t2 i
  daemon_start "/run/netns/$IPT_NS" "$key" "$2" IPTABLES_OWN_CHAINS=1
  wait_completed 1 600 || die "$key: no pass within 600 s (see $DAEMON_LOG)"
  t0=$(stamp_of "$DAEMON_LOG" "FIREWALL: enabling IP forwarding" 1)
  t1=$(stamp_of "$DAEMON_LOG" "$COMPLETED" 1)
  for ((i = 0; i < 600; i++)); do
    t2=$(stamp_first_prefix "$DAEMON_LOG" "$SWEPT" "$t1")
    [[ -z $t2 ]] || break
    daemon_alive || break
    sleep 0.05
  done
  [[ -n $t2 ]] || die "$key: no sweep after the pass (see $DAEMON_LOG)"
  OWN_PASS=$(calc "$t1 - $t0")
  OWN_SWEEP=$(calc "$t2 - $t1")
  OWN_SWEPT=$(stamped "$DAEMON_LOG" | sed -nE "s/^[0-9.]+ ${SWEPT}([0-9]+) listed.*/\1/p" | head -n 1)
  put "$key.errors" "$(stamped "$DAEMON_LOG" | grep -c ' [A-Z]*: ERROR' || true)"
  daemon_stop
}

# own_run KEY N FILLER: own chains (IPTABLES_OWN_CHAINS=1), the first pass over a chain without
# them, then a second daemon's pass over what the first left (converged: listings only). KEY.first
# and KEY.repeat, and for each the sweep after it (KEY.ROUND.sweep, and KEY.ROUND.swept, how
# many containers it listed); the median of 3 daemons each up to 1000 policies, as the limit's,
# one above. A build without the setting gets none.
own_run() {
  local key=$1 n=$2 filler=$3 cfg=$WORK/policies-$2.json round i runs=1 times sweeps
  [[ -f $cfg ]] || python3 "$GEN" policies "$n" >"$cfg"
  ((n > 1000)) || runs=3
  for round in first repeat; do
    times=() sweeps=()
    for ((i = 1; i <= runs; i++)); do
      # Each first pass starts from the chain without them; each repeat from what it left.
      [[ $round == repeat ]] || reset_chain "$filler"
      own_pass "$key.$round" "$cfg"
      times+=("$OWN_PASS")
      sweeps+=("$OWN_SWEEP")
    done
    put "$key.$round" "$(median "${times[@]}")"
    put "$key.$round.sweep" "$(median "${sweeps[@]}")"
    put "$key.$round.swept" "$OWN_SWEPT"
  done
}

# timed_restore KEY N FILLER SAVE: the median of 3 iptables-restore --noflush runs of N policies'
# rules over FILLER rules, each after an iptables-save of the table when SAVE is 1.
timed_restore() {
  local key=$1 n=$2 filler=$3 save=$4 text=$WORK/restore-$2.txt times=() i t0
  [[ -f $text ]] || python3 "$GEN" restore "$n" >"$text"
  for i in 1 2 3; do
    reset_chain "$filler"
    t0=$(now)
    ((save == 0)) || ipt iptables-save -t filter >/dev/null
    ipt iptables-restore --noflush <"$text"
    times+=("$(calc "$(now) - $t0")")
  done
  put "$key" "$(median "${times[@]}")"
}

# limit_run KEY N FILLER: the least work that reaches the policy phase's end state, an
# iptables-save of the table and one iptables-restore --noflush of the rules (median of 3).
limit_run() { timed_restore "$1" "$2" "$3" 1; }

restore_run() {
  timed_restore "$1" "$2" "$3" 0
  ipt iptables -S FORWARD | grep -v '^-P' >"$WORK/$1.rules" || true
}

bench_policies() {
  ip netns add "$IPT_NS"
  ip -n "$IPT_NS" link set lo up
  policy_run policy.base 0 0
  local c n filler
  for c in $POLICY_CASES; do
    n=${c%:*}
    filler=${c#*:}
    say "policy phase: $n policies, $filler rules in the chain"
    policy_run "policy.rule.$c" "$n" "$filler"
    if [[ $HAS_BATCH == 1 ]]; then policy_run "policy.batch.$c" "$n" "$filler" IPTABLES_BATCH=1; fi
    if [[ $HAS_OWN == 1 ]]; then own_run "policy.own.$c" "$n" "$filler"; fi
    restore_run "policy.restore.$c" "$n" "$filler"
    limit_run "policy.limit.$c" "$n" "$filler"
    local way
    for way in rule batch; do
      [[ -f $WORK/policy.$way.$c.rules ]] || continue
      cmp -s "$WORK/policy.$way.$c.rules" "$WORK/policy.restore.$c.rules" ||
        say "warning: $way path at $c left other rules than the restore (see $WORK/policy.*.$c.rules)"
    done
  done
  if [[ $HAS_OWN == 1 ]]; then
    for n in $OWN_CASES; do
      say "policy phase: $n policies, own chains only"
      own_run "policy.own.$n:0" "$n" 0
      limit_run "policy.limit.$n:0" "$n" 0
    done
  fi
  reset_chain 0
}

# --- 3. inspections ----------------------------------------------------------------------------

bench_inspect() {
  local t0 i url="http://localhost/containers/bench-c00/json"
  say "inspections: $INSPECTIONS by the daemon's client, docker inspect and curl"
  put inspect.corvane "$(DOCKER_HOST=$DOCKER_HOST "$INSPECT_BENCH" bench-c00 "$INSPECTIONS")"
  t0=$(now)
  for ((i = 0; i < INSPECTIONS; i++)); do "$DOCKER" inspect bench-c00 >/dev/null; done
  put inspect.docker "$(calc "$(now) - $t0")"
  t0=$(now)
  for ((i = 0; i < INSPECTIONS; i++)); do curl -sf --unix-socket "$SOCK" "$url" >/dev/null; done
  put inspect.curl "$(calc "$(now) - $t0")"
}

# --- 4. the idle daemon, 5. a container restart ---------------------------------------------

# One daemon on the 4/20/100 file plus a DNAT policy into bench-rs: first idle, then restarts:
# the time from the end of "docker restart" to the rule in the new namespace, and to the end of
# the pass that put it there.
bench_idle_and_restart() {
  local cfg=$WORK/idle.json
  reset_pass_state
  python3 "$GEN" pass >"$WORK/pass-only.json"
  python3 "$GEN" dnat "$RS" >"$WORK/dnat-only.json"
  # The DNAT policy comes first, so that the rule's return does not wait for the other policies.
  jq -s '{networks: (.[0].networks + .[1].networks), ips: (.[0].ips + .[1].ips),
          policies: (.[1].policies + .[0].policies)}' "$WORK/pass-only.json" "$WORK/dnat-only.json" >"$cfg"
  daemon_start "$SANDBOX_NETNS_PATH" idle "$cfg"
  wait_completed 1 180 || die "idle: no first pass within 180 s (see $DAEMON_LOG)"
  wait_quiet 2
  say "idle daemon: $IDLE_SECONDS s at a 1 s poll period"
  local hz i rss max_rss=0 sum_rss=0 t_a t_b c_a c_b
  hz=$(getconf CLK_TCK)
  ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$DAEMON_PID/stat"; }
  t_a=$(now)
  c_a=$(ticks)
  for ((i = 0; i < IDLE_SECONDS; i++)); do
    sleep 1
    rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$DAEMON_PID/status")
    ((rss > max_rss)) && max_rss=$rss
    sum_rss=$((sum_rss + rss))
  done
  c_b=$(ticks)
  t_b=$(now)
  put idle.rss_max_kb "$max_rss"
  put idle.rss_mean_kb "$((sum_rss / IDLE_SECONDS))"
  put idle.cpu_percent "$(calc "100 * ($c_b - $c_a) / $hz / ($t_b - $t_a)")"
  put idle.threads "$(awk '$1 == "Threads:" {print $2}' "/proc/$DAEMON_PID/status")"
  put idle.rss_anon_kb "$(awk '$1 == "RssAnon:" {print $2}' "/proc/$DAEMON_PID/status")"
  put idle.rss_file_kb "$(awk '$1 == "RssFile:" {print $2}' "/proc/$DAEMON_PID/status")"
  # The proportional share: pages shared with other processes (libraries) counted in part.
  put idle.pss_kb "$(awk '$1 == "Pss:" {print $2}' "/proc/$DAEMON_PID/smaps_rollup")"
  # Resident memory by mapping (a library, the heap, thread stacks), largest first.
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6) ? $6 : "[anonymous]"} $1 == "Rss:" {rss[name] += $2}
       END {for (n in rss) if (rss[n] > 0) printf "%d %s\n", rss[n], n}' "/proc/$DAEMON_PID/smaps" |
    sort -rn | awk 'NR <= 8' >"$WORK/idle-maps.txt"

  if [[ $HAS_EVENTS != 1 ]]; then
    daemon_stop
    return
  fi
  say "restart: 10 times docker restart $RS, until its DNAT rule is back"
  restart_rounds restart
  daemon_stop
}

# wait_no_pass SECONDS: until every pass that began has ended and none begins for SECONDS.
wait_no_pass() {
  local limit=$((SECONDS + 3 * RESTART_PASS_LIMIT))
  while ((SECONDS < limit)); do
    if (($(count_msg "$DAEMON_LOG" "$BEGUN") == $(count_msg "$DAEMON_LOG" "$COMPLETED"))); then
      sleep "$1"
      (($(count_msg "$DAEMON_LOG" "$BEGUN") == $(count_msg "$DAEMON_LOG" "$COMPLETED"))) && return 0
    fi
    sleep 0.2
  done
  return 1
}

# restart_rounds KEY: ten times docker restart of bench-rs under the running daemon, each until
# its DNAT rule is in the new namespace and the pass that placed it has ended; puts KEY.median,
# KEY.min, KEY.max, KEY.pass_median and KEY.passes.
restart_rounds() {
  local key=$1 times=() passes=() i pid t0 got n0 first
  first=$(count_msg "$DAEMON_LOG" "$COMPLETED")
  for i in $(seq 10); do
    n0=$(count_msg "$DAEMON_LOG" "$COMPLETED")
    "$DOCKER" restart -t 0 "$RS" >/dev/null
    t0=$(now)
    pid=$("$DOCKER" inspect -f '{{.State.Pid}}' "$RS")
    got=
    while [[ -z $got ]] && (($(calc "$(now) - $t0 < 30" | cut -d. -f1))); do
      if nsenter -t "$pid" -n iptables -w -t nat -S PREROUTING 2>/dev/null | grep -q -- '--comment "\?bench-rs'; then
        got=$(calc "$(now) - $t0")
      else
        sleep 0.01
      fi
    done
    [[ -n $got ]] || die "restart $i: the DNAT rule did not come back within 30 s (see $DAEMON_LOG)"
    times+=("$got")
    wait_completed $((n0 + 1)) "$RESTART_PASS_LIMIT" ||
      die "restart $i: no pass within $RESTART_PASS_LIMIT s (see $DAEMON_LOG)"
    passes+=("$(calc "$(stamp_of "$DAEMON_LOG" "$COMPLETED" $((n0 + 1))) - $t0")")
    wait_quiet 1
  done
  put "$key.pass_median" "$(median "${passes[@]}")"
  put "$key.passes" "$(($(count_msg "$DAEMON_LOG" "$COMPLETED") - first))"
  put "$key.median" "$(median "${times[@]}")"
  put "$key.min" "$(printf '%s\n' "${times[@]}" | sort -g | awk 'NR == 1')"
  put "$key.max" "$(printf '%s\n' "${times[@]}" | sort -g | awk 'END {print}')"
}

# --- 5b. a container restart with its DNAT policy last, then first ----------------------------

# The 4/20/100 file with the DNAT policy into bench-rs last and then first, with the address
# entries of RESTART_ABSENT containers that do not exist and RESTART_STOPPED stopped ones.
bench_restart_order() {
  [[ $HAS_EVENTS == 1 ]] || return 0
  local pos cfg
  for pos in last first; do
    cfg=$WORK/restart-$pos.json
    reset_pass_state
    python3 "$GEN" restart "$pos" "$RS" "$RESTART_ABSENT" "$RESTART_STOPPED" >"$cfg"
    daemon_start "$SANDBOX_NETNS_PATH" "restart-$pos" "$cfg"
    wait_completed 1 "$RESTART_PASS_LIMIT" || die "restart-$pos: no first pass (see $DAEMON_LOG)"
    # The networks that the first pass made bring one more pass (their events); let it end.
    wait_no_pass 2 || die "restart-$pos: the passes did not end (see $DAEMON_LOG)"
    say "restart, DNAT policy $pos of 101, $RESTART_ABSENT absent and $RESTART_STOPPED stopped containers"
    restart_rounds "restart_$pos"
    daemon_stop
  done
}

# --- 6. loading a 10 MB file, its digest -------------------------------------------------------

readonly PY_LOAD='
import json, resource, sys, time
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
before = hwm()
t0 = time.monotonic()
with open(sys.argv[1]) as f:
    json.load(f)
print("%.6f %d %d" % (time.monotonic() - t0, hwm(), before))
'

bench_load() {
  local big=$WORK/big.json i c_t=() c_peak=() c_base=() p_t=() p_peak=() p_base=() t peak base
  python3 "$GEN" big 10 >"$big"
  put load.bytes "$(stat -c %s "$big")"
  say "load: $(stat -c %s "$big") bytes, 3 loads each; digest: median of 5 each"
  for i in 1 2 3; do
    read -r t peak base < <("$LOAD_BENCH" load "$big")
    c_t+=("$t") c_peak+=("$peak") c_base+=("$base")
    read -r t peak base < <(python3 -c "$PY_LOAD" "$big")
    p_t+=("$t") p_peak+=("$peak") p_base+=("$base")
  done
  put load.corvane "$(median "${c_t[@]}")"
  put load.corvane_peak_kb "$(median "${c_peak[@]}")"
  put load.corvane_base_kb "$(median "${c_base[@]}")"
  put load.python "$(median "${p_t[@]}")"
  put load.python_peak_kb "$(median "${p_peak[@]}")"
  put load.python_base_kb "$(median "${p_base[@]}")"
  "$LOAD_BENCH" stages "$big" >"$WORK/load-stages.txt"
  put digest.corvane "$("$LOAD_BENCH" digest "$big" 5)"
  local m=() t0
  for i in 1 2 3 4 5; do
    t0=$(now)
    md5sum "$big" >/dev/null
    m+=("$(calc "$(now) - $t0")")
  done
  put digest.md5sum "$(median "${m[@]}")"
}

# --- the table ---------------------------------------------------------------------------------

# row WHAT CORVANE OTHER RATIO GOAL MET
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
ms() { if [[ -n $1 ]]; then awk -v v="$1" 'BEGIN {printf "%.1f ms", v * 1000}'; fi; }
sec() { if [[ -n $1 ]]; then awk -v v="$1" 'BEGIN {printf "%.2f s", v}'; fi; }
# The ratio of A to B, to two places: a goal is judged on what the table shows.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
# met RATIO OP LIMIT: "yes" or "no".
met() {
  awk -v r="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (r == "-" || r == "") { print "-"; exit }
    ok = (op == ">=") ? r >= l : r <= l; print ok ? "yes" : "no" }'
}

print_table() {
  local k v
  # Medians over the rounds of the pass comparison.
  for k in default.first default.repeat batch.first batch.repeat script.first script.repeat \
    default.cpu_self default.cpu_children default.errors \
    default.first.networks default.first.addresses default.first.policies \
    default.repeat.networks default.repeat.addresses default.repeat.policies \
    batch.repeat.networks batch.repeat.addresses batch.repeat.policies \
    script.first.networks script.first.addresses script.first.policies; do
    mapfile -t vals < <(awk -v k="$k" '$1 == k {print $2}' "$RESULTS")
    ((${#vals[@]})) && put "med.$k" "$(median "${vals[@]}")"
  done

  echo
  echo "| measurement | corvane | compared with | ratio | goal | met |"
  echo "|---|---|---|---|---|---|"
  local df dr bf br sf sr r
  df=$(get med.default.first) dr=$(get med.default.repeat) sf=$(get med.script.first) sr=$(get med.script.repeat)
  r=$(ratio "$sf" "$df")
  row "first pass, 4 networks / 20 containers / 100 policies (median of $ROUNDS)" "$(sec "$df")" \
    "script $(sec "$sf")" "$r x faster" ">= 2.5 x" "$(met "$r" ">=" 2.5)"
  r=$(ratio "$sr" "$dr")
  row "repeat pass, default" "$(sec "$dr")" "script $(sec "$sr")" "$r x faster" ">= 10 x" "$(met "$r" ">=" 10)"
  if [[ $HAS_BATCH == 1 ]]; then
    bf=$(get med.batch.first) br=$(get med.batch.repeat)
    r=$(ratio "$sf" "$bf")
    row "first pass, IPTABLES_BATCH=1" "$(sec "$bf")" "script $(sec "$sf")" "$r x faster" "-" "-"
    r=$(ratio "$sr" "$br")
    row "repeat pass, IPTABLES_BATCH=1" "$(sec "$br")" "script $(sec "$sr")" "$r x faster" ">= 40 x" "$(met "$r" ">=" 40)"
  else
    row "first pass, IPTABLES_BATCH=1" "$NA" "" "" "-" "-"
    row "repeat pass, IPTABLES_BATCH=1" "$NA" "" "" ">= 40 x" "n/a"
  fi

  local c rule batch rest goal
  for c in $POLICY_CASES; do
    rule=$(get "policy.rule.$c") batch=$(get "policy.batch.$c") rest=$(get "policy.restore.$c")
    local what="policy phase, ${c%:*} policies"
    [[ ${c#*:} == 0 ]] || what+=" on a ${c#*:}-rule chain"
    row "$what, per-rule path" "$(ms "$rule")" "restore $(ms "$rest")" "$(ratio "$rule" "$rest") x slower" "-" "-"
    if [[ $HAS_BATCH == 1 ]]; then
      r=$(ratio "$batch" "$rest")
      goal="-" v="-"
      if [[ $c == 1000:5000 ]]; then goal="<= 10 x" v=$(met "$r" "<=" 10); fi
      row "$what, batch path" "$(ms "$batch")" "restore $(ms "$rest")" "$r x slower" "$goal" "$v"
    else
      row "$what, batch path" "$NA" "restore $(ms "$rest")" "" "$([[ $c == 1000:5000 ]] && echo "<= 10 x" || echo -)" "$([[ $c == 1000:5000 ]] && echo n/a || echo -)"
    fi
    if [[ $HAS_OWN == 1 ]]; then
      local of orp
      of=$(get "policy.own.$c.first") orp=$(get "policy.own.$c.repeat")
      r=$(ratio "$of" "$rest")
      row "$what, own chains, first pass" "$(ms "$of")" "restore $(ms "$rest")" "$r x slower" "<= 1.2 x" "$(met "$r" "<=" 1.2)"
      r=$(ratio "$orp" "$rest")
      row "$what, own chains, converged repeat" "$(ms "$orp")" "restore $(ms "$rest")" "$r x slower" "<= 2 x" "$(met "$r" "<=" 2)"
    else
      row "$what, own chains" "$NA" "restore $(ms "$rest")" "" "-" "-"
    fi
  done

  local ic id iu
  ic=$(get inspect.corvane) id=$(get inspect.docker) iu=$(get inspect.curl)
  r=$(ratio "$id" "$ic")
  row "$INSPECTIONS inspections, kept-alive connection" "$(sec "$ic")" "docker inspect $(sec "$id")" "$r x faster" ">= 20 x" "$(met "$r" ">=" 20)"
  row "$INSPECTIONS inspections, kept-alive connection" "$(sec "$ic")" "curl --unix-socket $(sec "$iu")" "$(ratio "$iu" "$ic") x faster" "-" "-"

  local rss cpu
  rss=$(get idle.rss_max_kb) cpu=$(get idle.cpu_percent)
  row "idle daemon, resident memory (max over ${IDLE_SECONDS} s)" "$(awk -v k="$rss" 'BEGIN {printf "%.1f MB", k / 1024}')" \
    "" "" "< 8 MB" "$(met "$rss" "<=" 8191)"
  row "idle daemon, CPU over ${IDLE_SECONDS} s (WATCH_PERIOD_SECONDS=1)" "$(awk -v c="$cpu" 'BEGIN {printf "%.3f %%", c}')" \
    "" "" "< 0.5 %" "$(met "$cpu" "<=" 0.4999)"

  local lc lp pc pp
  lc=$(get load.corvane) lp=$(get load.python) pc=$(get load.corvane_peak_kb) pp=$(get load.python_peak_kb)
  r=$(ratio "$lp" "$lc")
  row "load $(awk -v b="$(get load.bytes)" 'BEGIN {printf "%.1f MB", b / 1048576}') networks.json, time" "$(ms "$lc")" \
    "json.load $(ms "$lp")" "$r x faster" "> 1 x" "$(met "$r" ">=" 1.0001)"
  r=$(ratio "$pc" "$pp")
  row "load, peak resident memory of the process" "$(awk -v k="$pc" 'BEGIN {printf "%.1f MB", k / 1024}')" \
    "json.load $(awk -v k="$pp" 'BEGIN {printf "%.1f MB", k / 1024}')" "$r x as much" "< 1 x" "$(met "$r" "<=" 0.9999)"
  local dc dm
  dc=$(get digest.corvane) dm=$(get digest.md5sum)
  r=$(ratio "$dc" "$dm")
  row "digest of the file (watcher's MD5)" "$(ms "$dc")" "md5sum $(ms "$dm")" "$r x as long" "<= 2 x" "$(met "$r" "<=" 2)"

  if [[ $HAS_EVENTS == 1 ]]; then
    row "DNAT rule back after docker restart (median of 10)" "$(ms "$(get restart.median)")" \
      "min $(ms "$(get restart.min)"), max $(ms "$(get restart.max)"); its pass done after $(ms "$(get restart.pass_median)")" \
      "" "a few seconds" "$(met "$(get restart.median)" "<=" 5)"
  else
    row "DNAT rule back after docker restart (median of 10)" "$NA" "" "" "a few seconds" "n/a"
  fi
  print_restart_order
  print_limit_rows
}

# The policy phase against its limit (an iptables-save and one iptables-restore): each way's
# first pass and converged repeat, and the own-chain passes at the large counts.
print_limit_rows() {
  local c n rest way key first repeat
  for c in $POLICY_CASES; do
    [[ ${c#*:} == 0 ]] || continue
    n=${c%:*}
    rest=$(get "policy.limit.$c")
    for way in rule batch own; do
      key=policy.$way.$c
      [[ $way == own ]] && first=$(get "$key.first") || first=$(get "$key")
      repeat=$(get "$key.repeat")
      if [[ -z $first ]]; then
        row "$n policies, $way, first pass" "$NA" "limit $(ms "$rest")" "" "-" "-"
        continue
      fi
      local g1="-" v1="-" g2="-" v2="-"
      if [[ $way == own ]]; then
        g1="<= 1.2 x" v1=$(met "$(ratio "$first" "$rest")" "<=" 1.2)
        if [[ $n == 100 || $n == 1000 ]]; then g2="<= 2 x" v2=$(met "$(ratio "$repeat" "$rest")" "<=" 2); fi
      fi
      row "$n policies, $way, first pass" "$(ms "$first")" "limit $(ms "$rest")" "$(ratio "$first" "$rest") x the limit" "$g1" "$v1"
      row "$n policies, $way, converged repeat" "$(ms "$repeat")" "limit $(ms "$rest")" "$(ratio "$repeat" "$rest") x the limit" "$g2" "$v2"
      [[ $way == own ]] && sweep_rows "$key" "$n"
    done
  done
  local small="" big=""
  for n in $OWN_CASES; do
    first=$(get "policy.own.$n:0.first") rest=$(get "policy.limit.$n:0")
    [[ -n $first ]] || continue
    [[ -n $small ]] || small=$first
    big=$first
    row "$n policies, own chains, first pass" "$(sec "$first")" "limit $(sec "$rest")" "$(ratio "$first" "$rest") x the limit" \
      "$([[ $n == 100000 ]] && echo "< 10 s" || echo -)" "$([[ $n == 100000 ]] && met "$first" "<=" 9.9999 || echo -)"
    repeat=$(get "policy.own.$n:0.repeat")
    row "$n policies, own chains, converged repeat" "$(sec "$repeat")" "limit $(sec "$rest")" "$(ratio "$repeat" "$rest") x the limit" "-" "-"
    sweep_rows "policy.own.$n:0" "$n"
  done
  if [[ -n $small && $small != "$big" ]]; then
    row "own-chain first pass, largest over smallest count" "$(ratio "$big" "$small") x" "" "" "about the count's ratio" "-"
  fi
}

# sweep_rows KEY N: the sweep after each of an own-chain case's two passes: it follows the
# completion line, so the passes' rows above do not hold it.
sweep_rows() {
  local round
  for round in first repeat; do
    [[ -n $(get "$1.$round.sweep") ]] || continue
    row "$2 policies, own chains, the sweep after the $round pass ($(get "$1.$round.swept") running containers listed)" \
      "$(ms "$(get "$1.$round.sweep")")" "" "" "-" "-"
  done
}

# The rows of the restart-order measurement (the table's header comes with print_table).
print_restart_order() {
  local pos
  for pos in last first; do
    if [[ $HAS_EVENTS == 1 ]]; then
      row "DNAT rule back after docker restart, policy $pos of 101, $RESTART_ABSENT absent and $RESTART_STOPPED stopped containers (median of 10)" \
        "$(ms "$(get "restart_$pos.median")")" \
        "min $(ms "$(get "restart_$pos.min")"), max $(ms "$(get "restart_$pos.max")"); its pass done after $(ms "$(get "restart_$pos.pass_median")")" \
        "" "< 1 s" "$(met "$(get "restart_$pos.median")" "<=" 0.9999)"
    else
      row "DNAT rule back after docker restart, policy $pos (median of 10)" "$NA" "" "" "< 1 s" "n/a"
    fi
  done
}

print_costs() {
  echo
  echo "Where the time of the passes goes (medians):"
  local w
  for w in default.first script.first default.repeat batch.repeat; do
    [[ -n $(get "med.$w.networks") ]] || continue
    printf '  %-15s networks %s, addresses %s, policies %s\n' "$w" "$(sec "$(get "med.$w.networks")")" \
      "$(sec "$(get "med.$w.addresses")")" "$(sec "$(get "med.$w.policies")")"
  done
  printf '  daemon CPU over first pass and start: own %s s, children (iptables, nsenter, sh) %s s\n' \
    "$(get med.default.cpu_self)" "$(get med.default.cpu_children)"
  printf '  ERROR lines in a default run (first and repeat pass): %s\n' "$(get med.default.errors)"
  printf '  policy phase with no policies (the ip_forward write alone): %s\n' "$(ms "$(get policy.base)")"
  if [[ $HAS_EVENTS == 1 ]]; then
    printf '  passes run for the 10 restarts: %s\n' "$(get restart.passes)"
  fi
  printf '  load: the process before loading %s MB (corvane), %s MB (python)\n' \
    "$(awk -v k="$(get load.corvane_base_kb)" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(awk -v k="$(get load.python_base_kb)" 'BEGIN {printf "%.1f", k / 1024}')"
  printf '  idle daemon: mean resident %s MB (anonymous %s MB, file-backed %s MB, proportional share %s MB), %s threads; largest mappings:\n' \
    "$(awk -v k="$(get idle.rss_mean_kb)" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(awk -v k="$(get idle.rss_anon_kb)" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(awk -v k="$(get idle.rss_file_kb)" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(awk -v k="$(get idle.pss_kb)" 'BEGIN {printf "%.1f", k / 1024}')" "$(get idle.threads)"
  awk '{printf "    %6d kB  %s\n", $1, $2}' "$WORK/idle-maps.txt"
  echo '  load, step by step (seconds, peak resident kB after the step):'
  awk '{printf "    %-12s %8.1f ms  %7d kB\n", $1, $2 * 1000, $3}' "$WORK/load-stages.txt"
}

machine() {
  printf 'Machine: %s CPUs (%s), %s MB memory, kernel %s; build %s\n' "$(nproc)" \
    "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)" \
    "$(awk '$1 == "MemTotal:" {printf "%d", $2 / 1024}' /proc/meminfo)" "$(uname -r)" \
    "$(awk -F= '$1 == "CMAKE_BUILD_TYPE:STRING" {print $2}' "$BUILD/CMakeCache.txt" 2>/dev/null)"
}

main() {
  local t0=$SECONDS
  say "work folder $WORK"
  start_sandbox
  start_containers
  detect_features
  if [[ ${BENCH_ONLY:-} == policies ]]; then
    bench_policies
    print_limit_rows
    echo
    echo "bench: done in $((SECONDS - t0)) s"
    return
  fi
  if [[ ${BENCH_ONLY:-} == restart ]]; then
    bench_restart_order
    print_restart_order
    echo
    echo "bench: done in $((SECONDS - t0)) s"
    return
  fi
  bench_pass
  bench_policies
  bench_inspect
  bench_idle_and_restart
  bench_restart_order
  bench_load
  machine
  print_table
  print_costs
  echo
  echo "bench: done in $((SECONDS - t0)) s"
}

main
