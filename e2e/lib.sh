# Helpers of the end-to-end suite (sourced by e2e/run.sh): reporting, the daemon under test, its
# log, iptables inside the sandbox and container namespaces, and traffic between containers.
# Everything that touches networking runs inside the sandbox's namespace or a container's.
#
# The listing helpers succeed with an empty output when there is nothing to list (or the command
# behind them fails), so that the check that uses the value reports it; scenarios run through
# run_scenario, where no failing command ends the suite.
# shellcheck shell=bash
# shellcheck disable=SC2034 # the state below is read by run.sh

PASSED=0
FAILED=0
MODE=-          # the iptables mode of the sandbox in use, shown in every check line
NETNS=          # /run/netns/NAME of the sandbox in use
DOCKER=/usr/bin/docker
FLAVOUR=nft     # the iptables flavour that holds Docker's chains in the sandbox
FWD_CHAIN=FORWARD
DAEMON_PID=     # the daemon under test while it runs
DAEMON_OUT=     # its standard output
DAEMON_ERR=     # its standard error (the log)
SUMMARY_DONE=0  # set once the summary line is printed

# --- reporting --------------------------------------------------------------------------------

pass() {
  PASSED=$((PASSED + 1))
  printf 'ok - %s: %s\n' "$MODE" "$1"
}

# fail DESCRIPTION REASON [FILE...]: the reason, then the last lines of each file given.
fail() {
  FAILED=$((FAILED + 1))
  printf 'not ok - %s: %s: %s\n' "$MODE" "$1" "$2"
  shift 2
  local f
  for f in "$@"; do
    [[ -s $f ]] || continue
    printf '#   --- last lines of %s\n' "${f##*/}"
    tail -n 25 "$f" | sed 's/^/#   /'
  done
}

# check DESCRIPTION CONDITION-COMMAND...: passes when the command succeeds; the command's own
# output (if any) is the reason otherwise.
check() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what" "${out:-command failed: $*}"; fi
}

# expect_eq DESCRIPTION EXPECTED ACTUAL [FILE...]
expect_eq() {
  if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1" "expected '$2', got '$3'" "${@:4}"; fi
}

# The summary line; the exit trap prints it when the suite ends before its end.
summary() {
  SUMMARY_DONE=1
  echo "e2e: $PASSED passed, $FAILED failed"
}

# early_end_report STATUS [LAST-ERROR]: for the exit trap. When the suite ends before its
# summary, a failing check says so, then the summary follows; returns 1 then.
early_end_report() {
  ((!SUMMARY_DONE)) || return 0
  fail "the suite runs to its end" "it ended early with status $1${2:+ after $2}"
  summary
  return 1
}

# run_scenario FUNCTION [ARG...]: runs one scenario to its end. Inside it no failing command
# ends the suite (errexit does not apply within a function called as part of "||"): a value
# that could not be read is empty, and the check that uses it fails with its own line. A
# scenario must stop the daemons it starts.
run_scenario() {
  "$@" || true
  if daemon_alive; then
    fail "$1 stops its daemon" "the daemon (pid $DAEMON_PID) still runs after the scenario; killed" \
      "$DAEMON_ERR"
    daemon_stop KILL
  fi
}

now() { printf '%s' "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }

# --- the sandbox ------------------------------------------------------------------------------

# sandbox_up NAME [MODE [ENGINE [BACKEND]]]: starts a sandbox Docker Engine ($SANDBOX start, its
# log in $WORK/sandbox.log) in iptables mode MODE (default nft), of Engine ENGINE (default the
# host's), with firewall backend BACKEND (default the Engine's), and takes its environment:
# DOCKER_HOST, the SANDBOX_* variables, NETNS and DOCKER. On a failure it reports one and returns 1.
sandbox_up() {
  local env_text
  if ! env_text=$("$SANDBOX" start --mode "${2:-nft}" ${3:+--engine "$3"} ${4:+--firewall-backend "$4"} \
    --name "$1" 2>>"$WORK/sandbox.log"); then
    fail "sandbox starts" "scripts/sandbox.sh start failed" "$WORK/sandbox.log"
    return 1
  fi
  eval "$env_text"
  NETNS=$SANDBOX_NETNS_PATH
  DOCKER=$SANDBOX_DOCKER
}

# --- the daemon under test --------------------------------------------------------------------

# daemon_start TAG CONFIG [NAME=VALUE...]: runs BINARY inside the sandbox namespace with a clean
# environment (the sanitizers' options pass), in the background, its output in $WORK/MODE-TAG.out
# and $WORK/MODE-TAG.err.
daemon_start() {
  local tag=$1 config=$2
  shift 2
  DAEMON_OUT=$WORK/$MODE-$tag.out
  DAEMON_ERR=$WORK/$MODE-$tag.err
  # A background job of a script ignores SIGINT; the daemon must see it as the shell's user would.
  nsenter --net="$NETNS" env -i --default-signal=INT \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DOCKER_HOST="$DOCKER_HOST" \
    NETWORKS_CONFIG_PATH="$config" \
    WATCH_PERIOD_SECONDS=1 \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$@" "$BINARY" </dev/null >"$DAEMON_OUT" 2>"$DAEMON_ERR" &
  DAEMON_PID=$!
}

daemon_alive() { [[ -n $DAEMON_PID ]] && kill -0 "$DAEMON_PID" 2>/dev/null; }

# daemon_stop SIGNAL: sends the signal, waits up to 10 s, and sets DAEMON_RC (killed: 137).
daemon_stop() {
  local sig=$1 deadline
  DAEMON_RC=
  [[ -n $DAEMON_PID ]] || return 0
  kill -"$sig" "$DAEMON_PID" 2>/dev/null || true
  deadline=$((SECONDS + 10))
  while daemon_alive && ((SECONDS < deadline)); do sleep 0.1; done
  if daemon_alive; then
    kill -KILL "$DAEMON_PID" 2>/dev/null || true
  fi
  DAEMON_RC=0
  wait "$DAEMON_PID" 2>/dev/null || DAEMON_RC=$?
  DAEMON_PID=
}

# --- the log ----------------------------------------------------------------------------------

readonly LOG_PREFIX='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z0-9_.+-]+:[0-9]+: '

# The messages of a log, without date, time and source position (nothing for a missing log).
messages() { [[ ! -e $1 ]] || sed -E "s#${LOG_PREFIX}##" "$1"; }

# count_msg FILE MESSAGE: lines whose message is exactly MESSAGE.
count_msg() { messages "$1" | awk -v m="$2" '$0 == m {n++} END {print n + 0}'; }
# count_prefix FILE PREFIX: lines whose message begins with PREFIX.
count_prefix() { messages "$1" | awk -v m="$2" 'index($0, m) == 1 {n++} END {print n + 0}'; }

# wait_msg FILE MESSAGE COUNT SECONDS [prefix]: waits until the log holds COUNT such lines (or
# the daemon has ended). Succeeds when they came.
wait_msg() {
  local file=$1 msg=$2 want=$3 bound=$4 how=${5:-exact} start n
  start=$(now)
  while :; do
    if [[ $how == prefix ]]; then n=$(count_prefix "$file" "$msg"); else n=$(count_msg "$file" "$msg"); fi
    ((n >= want)) && return 0
    if ! daemon_alive || awk -v a="$start" -v b="$(now)" -v t="$bound" 'BEGIN {exit !(b - a > t)}'; then
      return 1
    fi
    sleep 0.1
  done
}

# Why a line did not come: the daemon ended, or the time ran out.
not_logged() {
  if daemon_alive; then
    echo "no \"$1\" within $2 s"
  else
    echo "no \"$1\": the daemon has ended"
  fi
}

# expect_count DESCRIPTION FILE FROM WANT exact|prefix MESSAGE
expect_count() {
  local n
  n=$(msgs_from "$2" "$3" | awk -v m="$6" -v how="$5" \
    '(how == "exact" && $0 == m) || (how == "prefix" && index($0, m) == 1) {n++} END {print n + 0}')
  expect_eq "$1" "$4" "$n" "$2"
}

# No line of the log from FROM on carries ERROR or WARNING except those matching ALLOWED (an ERE).
expect_no_other_failures() {
  local others
  others=$(msgs_from "$2" "$3" | grep -E '^[A-Z]+: (ERROR|WARNING)' | grep -Ev -- "${4:-^$}" || true)
  if [[ -z $others ]]; then pass "$1"; else fail "$1" "unexpected: ${others//$'\n'/ | }" "$2"; fi
}

wait_completed() { # wait_completed COUNT SECONDS
  wait_msg "$DAEMON_ERR" "FIREWALL: full reconciliation completed" "$1" "$2"
}

# How many passes of the daemon under test have completed.
passes_done() { count_msg "$DAEMON_ERR" "FIREWALL: full reconciliation completed"; }

# settle [QUIET] [LIMIT]: waits until every pass that began has completed and the log has had no
# new line for QUIET seconds (default 3, longer than the 2 s ceiling of the quiet spell for the
# Engine's events), at most LIMIT seconds (default 40). Docker's own events (the networks that the
# first pass creates, the detachments of an Engine that stops) bring passes of their own: a
# scenario settles before it counts the pass that its own change brings.
settle() {
  local quiet=${1:-3} limit=${2:-40} start=$SECONDS last n still=0
  last=$(log_mark "$DAEMON_ERR")
  while ((SECONDS - start < limit)); do
    sleep 0.5
    n=$(log_mark "$DAEMON_ERR")
    if [[ $n != "$last" ]]; then
      last=$n
      still=0
      continue
    fi
    still=$((still + 1))
    if ((still * 5 >= quiet * 10)) &&
      (($(count_msg "$DAEMON_ERR" "FIREWALL: starting full reconciliation") == $(passes_done))); then
      return 0
    fi
  done
  return 1
}

# Every line of the log has the date, time and file:line prefix.
log_lines_well_formed() {
  local bad
  bad=$(grep -Ev "${LOG_PREFIX}" "$1" | head -n 3)
  [[ -z $bad ]] || {
    echo "lines without the log prefix: $bad"
    return 1
  }
}

# in_order FILE FROM GROUP... : each GROUP is a list of messages separated by "|" that must all
# appear (in any order among themselves) after every message of the groups before it. Only lines
# from line FROM on are looked at. Prints what is out of place.
in_order() {
  local file=$1 from=$2
  shift 2
  messages "$file" | awk -v from="$from" -v groups="$(printf '%s\n' "$@")" '
    BEGIN { ng = split(groups, g, "\n") }
    NR >= from { line[++n] = $0 }
    END {
      last = 0
      for (i = 1; i <= ng; i++) {
        if (g[i] == "") continue
        k = split(g[i], m, "|")
        top = 0
        for (j = 1; j <= k; j++) {
          found = 0
          for (x = last + 1; x <= n; x++) if (line[x] == m[j]) { found = x; break }
          if (!found) { printf "missing after line %d: %s\n", last + from - 1, m[j]; exit 1 }
          if (found > top) top = found
        }
        last = top
      }
    }'
}

# The number of the line after the last line of the log, to look only at what comes next.
log_mark() {
  local n=0
  [[ ! -e $1 ]] || n=$(wc -l <"$1")
  echo $((n + 1))
}

# msgs_from FILE FROM: the messages from line FROM on.
msgs_from() { messages "$1" | tail -n +"$2"; }

# --- iptables ---------------------------------------------------------------------------------

# The rules of a save listing without comments, counters and chain policies' counters.
normalise_save() { sed -E -e '/^#/d' -e 's/ \[[0-9]+:[0-9]+\]$//'; }

# iptables-save of the sandbox namespace in a flavour (default: the one Docker uses). Reads only the
# tables that exist, so it creates none.
ns_save() { { nsenter --net="$NETNS" "iptables-${1:-$FLAVOUR}-save" 2>/dev/null || true; } | normalise_save; }

# iptables-save inside the network namespace of a process.
pid_save() {
  [[ -n $1 ]] || return 0 # no process, no listing
  { nsenter -t "$1" -n -- "iptables-${2:-$FLAVOUR}-save" 2>/dev/null || true; } | normalise_save
}

# rules TABLE CHAIN < save: the chain's rules, in order.
rules() { awk -v t="*$1" -v c="-A $2 " '/^\*/ {in_t = ($0 == t)} in_t && index($0, c) == 1'; }

# count_rule RULE < save: how many lines equal RULE.
count_rule() { awk -v r="$1" '$0 == r {n++} END {print n + 0}'; }

# Rules per chain of a save text: "filter/FORWARD 17" lines.
chain_sizes() {
  awk '/^\*/ {t = substr($0, 2)} /^-A / {n[t "/" $2]++} END {for (k in n) print k, n[k]}' | sort
}

container_pid() { "$DOCKER" inspect -f '{{.State.Pid}}' "$1" 2>/dev/null || true; }

# --- traffic ----------------------------------------------------------------------------------

readonly PAGE=corvane-sandbox # the text of the image's /www/index.html

# fetch CONTAINER ADDRESS PORT: what an HTTP GET from the container gets (nc's errors included).
fetch() {
  timeout 10 "$DOCKER" exec "$1" sh -c \
    "printf 'GET / HTTP/1.0\r\n\r\n' | nc -w 2 $2 $3" 2>&1 | tr -d '\r' | tail -n 3 || true
}

# expect_page DESCRIPTION CONTAINER ADDRESS PORT
expect_page() {
  local got
  got=$(fetch "$2" "$3" "$4")
  if grep -q "$PAGE" <<<"$got"; then
    pass "$1"
  else
    fail "$1" "no page from $3:$4 in $2, got: ${got:-nothing}"
  fi
}

# expect_no_page DESCRIPTION CONTAINER ADDRESS PORT [TEXT]: no page, and nc said TEXT if given.
expect_no_page() {
  local got
  got=$(fetch "$2" "$3" "$4")
  if grep -q "$PAGE" <<<"$got"; then
    fail "$1" "$2 got the page from $3:$4"
  elif [[ -n ${5:-} ]] && ! grep -q -- "$5" <<<"$got"; then
    fail "$1" "expected '$5' from nc, got: ${got:-nothing}"
  else
    pass "$1 (${got//$'\n'/ })"
  fi
}

# wait_true SECONDS COMMAND...: polls the command every 0.2 s.
wait_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# write_atomically FILE: stdin replaces FILE in one rename, so no poll sees half a file.
write_atomically() {
  cat >"$1.tmp"
  mv -f "$1.tmp" "$1"
}
