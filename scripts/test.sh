#!/usr/bin/env bash
# Builds tideload three ways (normal, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer) and runs every test against a throwaway MariaDB server that
# each test run starts and stops itself; the normal build also builds, unpacks,
# runs and lints the Debian package, and runs deploy/slurm/run.sbatch under a
# single-host Slurm cluster it starts (as root). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

ensure_packages "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

stop_sandboxes() {
  for d in build build-asan build-tsan; do
    [ -d "$d/sandbox" ] && scripts/mariadb-sandbox.sh stop "$d/sandbox" || true
  done
}
trap stop_sandboxes EXIT

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDELOAD_PACKAGE_TEST=ON -DTIDELOAD_PROMETHEUS_TEST=ON -DTIDELOAD_SLURM_TEST=ON -DTIDELOAD_WERROR=ON
CC=clang CXX=clang++ build build-asan -DCMAKE_BUILD_TYPE=Debug -DTIDELOAD_SANITIZE=address \
  -DTIDELOAD_FUZZ=ON -DTIDELOAD_BENCH=OFF
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDELOAD_SANITIZE=thread -DTIDELOAD_BENCH=OFF

status=0
echo "== tests: normal build"
ctest --test-dir build --output-on-failure -j 2 || status=1
echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer build (with the script fuzzer)"
ctest --test-dir build-asan --output-on-failure -j 2 || status=1
echo "== tests: ThreadSanitizer build (multi-worker runs, and the results and metrics read while workers write)"
ctest --test-dir build-tsan --output-on-failure -j 2 -R 'sandbox_|MultiWorker|Results|Metrics' || status=1
exit $status
