#!/usr/bin/env bash
# Measures the secure channel's cost on loopback: one 1 GiB file from connect to listen, first
# plain, then with the same passphrase on both ends (the exchange, Argon2id included, and every
# byte sealed and opened), each run three times; prints the best MB/s of each and their ratio.
# Sets no pass/fail. Usage: bench/secure.sh [build folder] [MiB]   (default: build-bench, 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-$root/build-bench}
mib=${2:-1024}
jobs=${CORVANE_BENCH_JOBS:-6}

if [ ! -x "$build/corvane-cli" ] || [ -n "${CORVANE_BENCH_REBUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_QT=OFF >&2
  cmake --build "$build" -j"$jobs" --target corvane-cli >&2
fi
cli=$build/corvane-cli

work=$(mktemp -d /tmp/corvane-secure-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/big.bin"
printf 'x' > "$work/tiny.bin"
printf 'bench passphrase words\n' > "$work/secret.txt"
port=$((20000 + RANDOM % 20000))

# One run: prints the seconds from the connect's start to its end.
run() {
  local mode=$1 file=${2:-big.bin} extra=()
  [ "$mode" = secure ] && extra=(--secret-file "$work/secret.txt")
  rm -rf "$work/in"
  port=$((port + 1))
  "$cli" listen "$port" --save "$work/in" "${extra[@]}" > "$work/listen.log" 2>&1 &
  local lpid=$!
  pids+=("$lpid")
  for _ in $(seq 200); do
    grep -q "接続を待っています" "$work/listen.log" 2>/dev/null && break
    sleep 0.01
  done
  local t0 t1
  t0=$(date +%s.%N)
  "$cli" connect "127.0.0.1:$port" "$work/$file" --linger 0 "${extra[@]}" > "$work/connect.log" 2>&1
  t1=$(date +%s.%N)
  wait "$lpid"
  cmp -s "$work/$file" "$work/in/$file" || { echo "the $mode copy differs" >&2; exit 1; }
  echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}'
}

best() { sort -n | head -1; }
# The fixed cost of a secure connection (Argon2id at each end, the exchange): a 1-byte file.
tinyPlain=$(for _ in 1 2 3; do run plain tiny.bin; done | best)
tinySecure=$(for _ in 1 2 3; do run secure tiny.bin; done | best)
plain=$(for _ in 1 2 3; do run plain; done | best)
secure=$(for _ in 1 2 3; do run secure; done | best)
awk -v p="$plain" -v s="$secure" -v m="$mib" -v tp="$tinyPlain" -v ts="$tinySecure" 'BEGIN {
  fixed = ts - tp
  printf "plain:  %d MiB in %.3f s, %.0f MB/s\n", m, p, m * 1048576 / p / 1e6
  printf "secure: %d MiB in %.3f s, %.0f MB/s (whole run)\n", m, s, m * 1048576 / s / 1e6
  printf "secure connection set-up (1-byte file, secure minus plain): %.3f s\n", fixed
  printf "secure / plain rate, whole run: %.2f\n", p / s
  printf "secure / plain rate, data only (set-up taken off): %.2f\n", p / (s - fixed)
}'
