#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-16 in build-fuzz and runs each for a while on
# a copy of its seed corpus (fuzz/corpus/TARGET), a few at a time. Fails when a target finds a
# crash, a sanitizer report, a leak, a time-out or an input that takes too much memory; the
# input is kept in build-fuzz/findings/ (add it to fuzz/corpus/TARGET once it is fixed).
#
#   scripts/fuzz.sh [SECONDS-PER-TARGET [TARGET...]]     default: 60 s, every target
#
# Environment: FUZZ_JOBS (default: the number of cores, at most 5) targets at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(config_decode duration address iptables_listing iptables_save engine_answers validate event_stream)
jobs=${FUZZ_JOBS:-$(nproc)}
((jobs > ${#targets[@]})) && jobs=${#targets[@]}
((jobs > 5)) && jobs=5
((jobs < 1)) && jobs=1

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS=-O1 -DCORVANE_FUZZ=ON >/dev/null
ninja -C build-fuzz -j "$(($(nproc) > 4 ? 4 : $(nproc)))" fuzzers >build-fuzz/build.log 2>&1 || {
  tail -n 40 build-fuzz/build.log
  exit 1
}

out=build-fuzz/runs
findings=build-fuzz/findings
rm -rf "$out"
mkdir -p "$out" "$findings"

# run TARGET: one bounded run. New inputs go to a scratch corpus, never into the repository.
run() {
  local t=$1 scratch=$out/$1.corpus
  mkdir -p "$scratch"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
    timeout -k 10 $((seconds + 120)) "build-fuzz/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" \
    "$scratch" "fuzz/corpus/$t" >"$out/$t.log" 2>&1
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
declare -A pids=()
failed=0
report() { # report TARGET STATUS
  local runs
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$out/$1.log")
  if (($2 == 0)); then
    echo "ok - fuzz $1: ${runs:-?} inputs, no finding"
  else
    failed=$((failed + 1))
    echo "not ok - fuzz $1: exit status $2"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|does not|not a matching' "$out/$1.log" |
      head -n 20 | sed 's/^/#   /' || true
  fi
}
for t in "${targets[@]}"; do
  while ((${#pids[@]} >= jobs)); do
    wait -n || true
    for p in "${!pids[@]}"; do
      kill -0 "$p" 2>/dev/null && continue
      rc=0
      wait "$p" || rc=$?
      report "${pids[$p]}" "$rc"
      unset "pids[$p]"
    done
  done
  run "$t" &
  pids[$!]=$t
done
for p in "${!pids[@]}"; do
  rc=0
  wait "$p" || rc=$?
  report "${pids[$p]}" "$rc"
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
