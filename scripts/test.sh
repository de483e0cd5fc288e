#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and component tests, the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the end-to-end suite against
# a real Docker Engine in a sandbox namespace. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

scripts/install-deps.sh

echo "== build (Debug)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON >/dev/null
ninja -C build -j "$jobs"

echo "== unit and component tests"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== the same tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
ninja -C build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j "$jobs" --output-on-failure

if [ -x e2e/run.sh ]; then
  echo "== end to end against a real Docker Engine"
  e2e/run.sh build/src/corvane-firewall
fi

echo "== the Debian package: build, install, one run against a sandboxed Engine, removal"
scripts/package-test.sh
PACKAGE_TEST_MODE=legacy scripts/package-test.sh

echo "== the container image: built from the host's files and run in a sandboxed Engine"
scripts/container-test.sh build-pkg/src/corvane-firewall

echo "== the systemd unit under a real systemd (systemd-nspawn of this host's /usr)"
scripts/systemd-test.sh build-pkg/src/corvane-firewall

echo "== the set-up script where no Docker Engine is installed (in an overlay of this host's root)"
scripts/install-deps-test.sh
