#!/usr/bin/env bash
# Measures the secure channel's cost on loopback: one 1 GiB file from connect to listen, plain
# and with the same passphrase on both ends (the exchange, Argon2id included, and every byte
# sealed and opened), REPEATS times each (default 3), in turn; prints the best and the median
# MB/s of each, their ratios, and the largest resident size of either end in the secure runs.
# The secure runs use the cipher that the two ends agree on (AES-256-GCM where the processor has
# AES in hardware); a third kind of run takes "aes-gcm" out of both greetings
# (CORVANE_NO_AES_GCM=1) and so measures ChaCha20-Poly1305.
# With a second build folder (a baseline, e.g. of an earlier commit) every round runs both
# builds one after the other, so that the load of the machine falls on both alike.
# Sets no pass/fail.
# Usage: bench/secure.sh [build folder] [MiB] [baseline build folder]   (default: build-bench, 1024)
# Environment: REPEATS=N, BENCH_QUIET=1 (each round waits for a quiet host first, see quiet_wait in
# bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
build=${1:-$root/build-bench}
mib=${2:-1024}
base=${3:-}
repeats=${REPEATS:-3}
jobs=${CORVANE_BENCH_JOBS:-6}

if [ ! -x "$build/corvane-cli" ] || [ -n "${CORVANE_BENCH_REBUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_QT=OFF >&2
  cmake --build "$build" -j"$jobs" --target corvane-cli >&2
fi
if [ -n "$base" ] && [ ! -x "$base/corvane-cli" ]; then
  echo "no corvane-cli in $base (build it there first)" >&2
  exit 2
fi

bench_work secure-bench

head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/big.bin"
printf 'x' > "$work/tiny.bin"
printf 'bench passphrase words\n' > "$work/secret.txt"
timer=()
[ -x /usr/bin/time ] && timer=(/usr/bin/time -f %M -o)

# One run: prints the seconds from the connect's start to its end, and the larger peak RSS (KiB)
# of the two ends (0 when it cannot be measured).
run() {
  local cli=$1/corvane-cli mode=$2 file=${3:-big.bin} extra=() env=()
  [ "$mode" != plain ] && extra=(--secret-file "$work/secret.txt")
  [ "$mode" = chacha ] && env=(CORVANE_NO_AES_GCM=1)
  rm -rf "$work/in" "$work/rss.l" "$work/rss.c"
  sync  # the previous run's writes go to disk now, not during this one
  [ "$file" = big.bin ] && back_pages $((mib + mib / 10))
  local port
  port=$(free_port)
  env "${env[@]}" ${timer[@]:+"${timer[@]}" "$work/rss.l"} "$cli" listen "$port" --save "$work/in" "${extra[@]}" > "$work/listen.log" 2>&1 &
  local lpid=$!
  pids+=("$lpid")
  wait_listening "$port"
  local t0 t1
  t0=$(date +%s.%N)
  env "${env[@]}" ${timer[@]:+"${timer[@]}" "$work/rss.c"} "$cli" connect "127.0.0.1:$port" "$work/$file" --linger 0 "${extra[@]}" > "$work/connect.log" 2>&1
  t1=$(date +%s.%N)
  wait "$lpid"
  cmp -s "$work/$file" "$work/in/$file" || { echo "the $mode copy differs" >&2; exit 1; }
  local rl rc
  rl=$(tail -1 "$work/rss.l" 2>/dev/null || echo 0)
  rc=$(tail -1 "$work/rss.c" 2>/dev/null || echo 0)
  echo "$t0 $t1 $rl $rc" | awk '{printf "%.3f %d\n", $2 - $1, ($3 > $4 ? $3 : $4)}'
}

# Figures of one build from its runs' seconds (one a line, set-up seconds as $2).
stats() { sort -n | awk '{a[NR] = $1} END {printf "%.3f %.3f\n", a[1], a[int((NR + 1) / 2)]}'; }

builds=("$build")
[ -n "$base" ] && builds+=("$base")
declare -A plainT secureT chachaT tinyP tinyS rss cipher
ticks0=$(cpu_ticks)
for r in $(seq "$repeats"); do
  quiet_wait
  for b in "${builds[@]}"; do
    tinyP[$b]+="$(run "$b" plain tiny.bin | cut -d' ' -f1) "
    tinyS[$b]+="$(run "$b" secure tiny.bin | cut -d' ' -f1) "
    plainT[$b]+="$(run "$b" plain | cut -d' ' -f1) "
    out=$(run "$b" secure)
    secureT[$b]+="${out% *} "
    rss[$b]+="${out#* } "
    cipher[$b]=ChaCha20-Poly1305
    grep -q ' secure aes-gcm)' "$work/listen.log" && grep -q ' secure aes-gcm)' "$work/connect.log" && cipher[$b]=AES-256-GCM
    out=$(run "$b" chacha)
    chachaT[$b]+="${out% *} "
  done
done
ticks1=$(cpu_ticks)

for b in "${builds[@]}"; do
  read -r pBest pMed < <(tr ' ' '\n' <<< "${plainT[$b]}" | grep . | stats)
  read -r sBest sMed < <(tr ' ' '\n' <<< "${secureT[$b]}" | grep . | stats)
  read -r cBest cMed < <(tr ' ' '\n' <<< "${chachaT[$b]}" | grep . | stats)
  read -r tpBest _ < <(tr ' ' '\n' <<< "${tinyP[$b]}" | grep . | stats)
  read -r tsBest _ < <(tr ' ' '\n' <<< "${tinyS[$b]}" | grep . | stats)
  maxRss=$(tr ' ' '\n' <<< "${rss[$b]}" | grep . | sort -n | tail -1)
  echo "== $b ($repeats runs each, in turn)"
  awk -v pb="$pBest" -v pm="$pMed" -v sb="$sBest" -v sm="$sMed" -v m="$mib" -v tp="$tpBest" -v ts="$tsBest" \
      -v rss="$maxRss" -v cb="$cBest" -v cm="$cMed" -v ci="${cipher[$b]}" 'BEGIN {
    fixed = ts - tp
    mb = m * 1048576 / 1e6
    printf "plain:  %d MiB best %.3f s (%.0f MB/s), median %.3f s (%.0f MB/s)\n", m, pb, mb / pb, pm, mb / pm
    printf "secure: %d MiB best %.3f s (%.0f MB/s), median %.3f s (%.0f MB/s) (whole run; records: %s)\n", m, sb, mb / sb, sm, mb / sm, ci
    printf "secure connection set-up (1-byte file, secure minus plain, best): %.3f s\n", fixed
    printf "secure / plain rate, whole run: best %.2f, median %.2f\n", pb / sb, pm / sm
    printf "secure / plain rate, data only (set-up taken off): best %.2f, median %.2f\n", pb / (sb - fixed), pm / (sm - fixed)
    printf "secure with ChaCha20-Poly1305 (no aes-gcm offered): best %.3f s, median %.3f s; rate against plain: best %.2f, median %.2f\n", cb, cm, pb / cb, pm / cm
    if (rss > 0) printf "largest resident size of an end, secure: %.1f MB\n", rss / 1024
  }'
done
steal_line "$ticks0" "$ticks1"
