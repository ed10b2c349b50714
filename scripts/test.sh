#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (with the Qt window's tests and the
# Windows program's tests under Wine), then the whole suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, under ThreadSanitizer, and with the portable fallbacks.
# Usage: scripts/test.sh [--quick]      (--quick: the normal build only)
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh || exit 1
jobs=$(nproc)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

failed=0
echo "=== includes point down the layers ==="
bash scripts/check_includes.sh || failed=1
# run_suite NAME BUILD-DIR CMAKE-ARGS...: configure, build, ctest.
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name ==="
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; failed=1; return
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"; echo "$name: build failed"; failed=1; return
  fi
  grep -E 'warning:' "$dir/build.log" | sort -u | head -n 20 || true
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 "${CTEST_ARGS[@]}") || failed=1
}

if [ $quick = 0 ]; then
  CTEST_ARGS=(-LE "fuzz|big")
  run_suite "address and undefined-behaviour sanitizers" build-asan -DCMAKE_BUILD_TYPE=Debug \
    -DCORVANE_SANITIZE=address,undefined -DCORVANE_QT=OFF -DCORVANE_WINE_TESTS=OFF
  # The fuzzer runs in the normal build only.
  CTEST_ARGS=(-LE "fuzz|big")
  run_suite "thread sanitizer" build-tsan -DCMAKE_BUILD_TYPE=Debug \
    -DCORVANE_SANITIZE=thread -DCORVANE_QT=OFF -DCORVANE_WINE_TESTS=OFF
  # The portable fallbacks in place of every Linux-only call that the build would find.
  CTEST_ARGS=(-LE "fuzz|big")
  run_suite "portable fallbacks" build-portable -DCORVANE_PORTABLE_FALLBACKS=ON -DCORVANE_QT=OFF \
    -DCORVANE_WINE_TESTS=OFF
fi
CTEST_ARGS=()
run_suite "all tests" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $failed != 0 ]; then echo "Some suite failed: see above."; fi
exit $failed
