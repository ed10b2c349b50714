#!/usr/bin/env bash
# Measures what verification costs between two Corvane programs on loopback: one file (1 GiB by
# default) from connect to listen, both ends greeting (no --classic), once with every feature and
# once with CORVANE_NO_VERIFY=1 on both ends (no "verify" offered, so no hash on either end). The
# two kinds run in turn (A B A B ...), REPEATS times each (default 3, at least 3); prints the
# median MB/s of each and their ratio (verified over unverified). Sets no pass/fail on any
# figure; fails only when a copy comes out different.
# With a second build folder (a baseline, e.g. a build of an earlier commit, which must hold a
# corvane-cli already), every round runs both builds in turn (A verified, B verified, A
# unverified, B unverified), and the figures of both and their speed against each other are
# printed: the machine's noise then falls on both alike.
# Usage: bench/verify.sh [build folder] [MiB] [baseline build folder]   (default: build-bench, 1024)
# Environment: REPEATS=N, CORVANE_BENCH_JOBS=N (build jobs, default 6), CORVANE_BENCH_REBUILD=1,
# BENCH_TMP=DIR (where the data goes, default /tmp), BENCH_QUIET=1 (each round waits for a quiet
# host first, see quiet_wait in bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
build=${1:-$root/build-bench}
mib=${2:-1024}
base=${3:-}
repeats=${REPEATS:-3}
jobs=${CORVANE_BENCH_JOBS:-6}
[ "$repeats" -ge 3 ] || { echo "REPEATS must be at least 3" >&2; exit 2; }

if [ ! -x "$build/corvane-cli" ] || [ -n "${CORVANE_BENCH_REBUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_QT=OFF >&2
  cmake --build "$build" -j"$jobs" --target corvane-cli >&2
fi
cli=$build/corvane-cli
base_cli=
if [ -n "$base" ]; then
  base_cli=$base/corvane-cli
  [ -x "$base_cli" ] || { echo "no corvane-cli in $base" >&2; exit 2; }
fi

bench_work verify-bench


head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/big.bin"

# run MODE [CLI]: one copy (MODE verify or plain) by CLI (default: the build's); prints the
# seconds from the connect's start to its end.
run() {
  local mode=$1 prog=${2:-$cli} env=() port lpid t0 t1 i
  [ "$mode" = plain ] && env=(CORVANE_NO_VERIFY=1)
  rm -rf "$work/in"
  sync  # the previous run's writes go to disk now, not during this one
  back_pages $((mib + mib / 10))
  port=$(free_port)
  env "${env[@]}" "$prog" listen "$port" --bind 127.0.0.1 --save "$work/in" > "$work/listen.log" 2>&1 &
  lpid=$!
  pids+=("$lpid")
  wait_listening "$port"
  t0=$(date +%s.%N)
  env "${env[@]}" "$prog" connect "127.0.0.1:$port" "$work/big.bin" --linger 0 > "$work/connect.log" 2>&1
  t1=$(date +%s.%N)
  wait "$lpid" || true
  cmp -s "$work/big.bin" "$work/in/big.bin" || { echo "the $mode copy differs" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}


verified=(); plain=(); base_verified=(); base_plain=()
ticks0=$(cpu_ticks)
for r in $(seq 1 "$repeats"); do
  echo "Run $r of $repeats ..." >&2
  quiet_wait
  verified+=("$(run verify)")
  [ -z "$base_cli" ] || base_verified+=("$(run verify "$base_cli")")
  plain+=("$(run plain)")
  [ -z "$base_cli" ] || base_plain+=("$(run plain "$base_cli")")
done
ticks1=$(cpu_ticks)
# report LABEL VERIFIED PLAIN: the two lines of one build and its ratio.
report() {
  awk -v l="$1" -v v="$(median $2)" -v p="$(median $3)" -v m="$mib" -v vs="$2" -v ps="$3" 'BEGIN {
    printf "%sverified:   %d MiB, median %.3f s, %.0f MB/s (runs: %s)\n", l, m, v, m * 1048576 / v / 1e6, vs
    printf "%sunverified: %d MiB, median %.3f s, %.0f MB/s (runs: %s)\n", l, m, p, m * 1048576 / p / 1e6, ps
    printf "%sverified / unverified rate: %.2f\n", l, p / v
  }'
  # Each round's own ratio (its two runs are next to each other), and their median.
  local ratios=() vs=($2) ps=($3) i
  for i in "${!vs[@]}"; do ratios+=("$(awk -v v="${vs[i]}" -v p="${ps[i]}" 'BEGIN { printf "%.3f", p / v }')"); done
  echo "${1}verified / unverified rate, median of the rounds' own: $(median "${ratios[@]}")"
}
if [ -z "$base_cli" ]; then
  report "" "${verified[*]}" "${plain[*]}"
else
  report "build:    " "${verified[*]}" "${plain[*]}"
  report "baseline: " "${base_verified[*]}" "${base_plain[*]}"
  awk -v v="$(median "${verified[@]}")" -v p="$(median "${plain[@]}")" -v bv="$(median "${base_verified[@]}")" \
      -v bp="$(median "${base_plain[@]}")" 'BEGIN {
    printf "build / baseline rate: verified %.2f, unverified %.2f\n", bv / v, bp / p
  }'
fi
steal_line "$ticks0" "$ticks1"
