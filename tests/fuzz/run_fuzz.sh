#!/usr/bin/env bash
# Builds the fuzzer of the receiving side with clang++ and runs it.
# Usage: run_fuzz.sh SECONDS BUILD-DIR [CLANG++] [libFuzzer options...]
# Environment: JOBS=N builds with N jobs (default all CPUs). FUZZ_JOBS=N runs N fuzzers at once
# on the one corpus (libFuzzer's -jobs and -workers; their logs in BUILD-DIR/fuzz-*.log, the
# inputs run by all of them summed at the end).
# The corpus grows in BUILD-DIR/corpus (seeded with the streams of make_corpus, and the kept
# inputs of tests/fuzz/regressions); a crashing input lands in BUILD-DIR/artifacts/. Exit code 0
# when the time ran out with no finding.
set -euo pipefail
seconds=${1:?seconds}
build=${2:?build folder}
cxx=${3:-clang++}
shift $(($# < 3 ? $# : 3))
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$build" && build=$(cd "$build" && pwd)

cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"${JOBS:-$(nproc)}" >"$build.build.log" 2>&1 || { tail -50 "$build.build.log"; exit 1; }

mkdir -p "$build/corpus" "$build/artifacts"
"$build/make_corpus" "$build/corpus"
regressions=()
[ -d "$root/tests/fuzz/regressions" ] && regressions=("$root/tests/fuzz/regressions")
args=(-max_total_time="$seconds" -max_len=200000 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$build/artifacts/" "$@" "$build/corpus" "${regressions[@]}")
jobs=${FUZZ_JOBS:-1}
echo "fuzzing the receiving side for $seconds s in $jobs process(es) (corpus $build/corpus)"
if [ "$jobs" = 1 ]; then
  exec "$build/fuzz_receive" "${args[@]}"
fi
rm -f "$build"/fuzz-*.log
status=0
(cd "$build" && ./fuzz_receive -jobs="$jobs" -workers="$jobs" "${args[@]}") || status=$?
total=$(cat "$build"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s+=$1} END {print s+0}')
echo "inputs run by all $jobs fuzzers: $total"
if ls "$build"/artifacts/crash-* "$build"/artifacts/leak-* "$build"/artifacts/timeout-* >/dev/null 2>&1; then
  echo "findings in $build/artifacts/"; status=1
fi
exit $status
