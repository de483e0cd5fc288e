#!/usr/bin/env bash
# Installs what is missing, builds, and runs every check, each step bounded in time and under a
# heading: the unit, component and process tests; the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then under ThreadSanitizer; the fuzz targets for a minute each;
# the end-to-end suites against a real Docker Engine in a sandbox namespace and against real
# iptables in namespaces of their own; the traffic suite on four Engine generations, then the
# reachability matrix. A failed build stops the run; a failed check step does not, and the run
# fails at the end, naming each failed step. Run as root on Debian 12.
#
# Engine 29.7's root is built from source (minutes on two cores when not cached): that step starts
# in the background right after the dependencies, under its own time limit, and is waited for
# before the traffic suite; if it failed, the traffic suite runs without Engine 29.7.
#
# Environment: FUZZ_SECONDS (default 60, 30 on a machine of fewer than 4 processors) per fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
started=$SECONDS

failed_steps=()

# step HEADING SECONDS COMMAND...: runs one step under a time limit and says how long it took.
step() {
  local heading=$1 limit=$2 t0=$SECONDS rc=0
  shift 2
  echo "== $heading"
  timeout -k 30 "$limit" "$@" || rc=$?
  if ((rc == 0)); then
    echo "== $heading: done in $((SECONDS - t0)) s"
    return 0
  fi
  if ((rc == 124 || rc == 137)); then
    echo "== $heading: FAILED, still running after $limit s"
  else
    echo "== $heading: FAILED (exit status $rc) after $((SECONDS - t0)) s"
  fi
  failed_steps+=("$heading")
  return 1
}

# build HEADING COMMAND...: a step that the later ones need.
build() {
  step "$1" 1800 "${@:2}" && return 0
  echo "== test.sh: FAILED after $((SECONDS - started)) s: $1"
  exit 1
}

configure() { # configure DIR CMAKE-OPTION...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON "$@" >/dev/null
}

build "dependencies" scripts/install-deps.sh

# In the background while the builds and the first tests run; its output is shown when waited for.
root29_log=$(mktemp /tmp/corvane-root-29.7.XXXXXX)
step "Engine 29.7's root (built from source once, then cached)" 3600 scripts/engine-root.sh 29.7 \
  >"$root29_log" 2>&1 &
root29_pid=$!

build "build (Debug)" bash -c "$(declare -f configure); configure build && ninja -C build -j $jobs"

step "unit, component and process tests" 1800 ctest --test-dir build -j "$jobs" --output-on-failure || true

build "build under ASan and UBSan" \
  bash -c "$(declare -f configure); configure build-asan -DCORVANE_SANITIZE=ON && ninja -C build-asan -j $jobs"
step "the same tests under ASan and UBSan" 1800 \
  env ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j "$jobs" --output-on-failure || true

build "build under TSan" \
  bash -c "$(declare -f configure); configure build-tsan -DCORVANE_SANITIZE_THREAD=ON && ninja -C build-tsan -j $jobs"
# Not the 15 MB file: one thread decodes it, which takes minutes under TSan and meets no other.
step "the same tests under TSan" 1800 \
  env TSAN_OPTIONS=second_deadlock_stack=1 ctest --test-dir build-tsan -j "$jobs" --output-on-failure \
  -E '^FaultTest\.AFileUpToTheSizeLimitLoadsAndALargerOneIsRefused$' || true

# On a small machine the suites' combinations spend most of their time waiting for probes that
# must time out, so two run at once; the fuzz targets get half the time. That keeps the whole run
# inside 90 minutes on two processors.
fuzz_seconds=${FUZZ_SECONDS:-60}
if (($(nproc) < 4)); then
  fuzz_seconds=${FUZZ_SECONDS:-30}
  export TRAFFIC_JOBS=${TRAFFIC_JOBS:-2} MATRIX_JOBS=${MATRIX_JOBS:-2}
fi
step "fuzz targets, $fuzz_seconds s each" 1200 scripts/fuzz.sh "$fuzz_seconds" || true

# The background step's lines, and its result in failed_steps (its subshell's copy is lost).
wait_root29() {
  local rc=0
  wait "$root29_pid" || rc=$?
  cat "$root29_log"
  rm -f "$root29_log"
  if ((rc != 0)); then
    failed_steps+=("Engine 29.7's root (built from source once, then cached)")
    return 1
  fi
}
engines="20.10 26.1 28.5 29.7"
if ! wait_root29; then
  engines="20.10 26.1 28.5"
  echo "== not ok: Engine 29.7 is left out of the traffic suite: its root could not be built (see above)"
fi

if [ -x e2e/run.sh ]; then
  step "end to end: the xtables lock held by another process" 300 \
    e2e/xtables_lock.sh build/src/corvane-firewall || true
  step "end to end against a real Docker Engine" 1800 e2e/run.sh build/src/corvane-firewall || true
  # Engines 20.10, 26.1, 28.5 and 29.7 (a Debian root each, made once and cached), nft and
  # legacy, the rules in the shared chains and in own chains, side by side; 29.7 also on its
  # nftables backend.
  step "end to end: traffic across the policies on Docker Engines $engines, nft and legacy, shared and own chains" 1800 \
    env TRAFFIC_ENGINES="$engines" e2e/traffic.sh build/src/corvane-firewall || true
  # Every container and a LAN host against every address and policy port, on the three Engines,
  # both flavours and the three rule paths, through Docker's, the file's and the daemon's changes.
  step "end to end: the reachability matrix on three Docker Engines, nft and legacy, three rule paths" 2400 \
    e2e/matrix.sh build/src/corvane-firewall || true
fi

step "the Debian package: build, install, one run against a sandboxed Engine, removal" 900 \
  scripts/package-test.sh || true
step "the Debian package in a legacy-iptables sandbox" 900 \
  env PACKAGE_TEST_MODE=legacy scripts/package-test.sh || true
step "the container image: built from the host's files and run in a sandboxed Engine" 900 \
  scripts/container-test.sh build-pkg/src/corvane-firewall || true

step "the systemd unit under a real systemd (systemd-nspawn of this host's /usr)" 900 \
  env SYSTEMD_TEST_EXPECT_READY=1 scripts/systemd-test.sh build-pkg/src/corvane-firewall || true
step "the set-up script where no Docker Engine is installed (in an overlay of this host's root)" 900 \
  scripts/install-deps-test.sh || true

if ((${#failed_steps[@]})); then
  printf '== test.sh: FAILED after %d s: %s\n' "$((SECONDS - started))" "${failed_steps[*]}"
  exit 1
fi
echo "== test.sh: every step passed in $((SECONDS - started)) s"
