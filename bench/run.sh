#!/usr/bin/env bash
# Measures corvane-cli on loopback: one 1 GiB file, 10,000 files of 1 KiB in 100 folders, both
# directions at once (512 MiB each way), and the same 1 GiB through a raw TCP copy with socat as
# the reference. Prints MB/s, files/s, the ratio to the raw copy and each process's peak memory.
# Sets no pass/fail. Usage: bench/run.sh [build folder]   (default: build-bench, Release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-$root/build-bench}

bash scripts/deps.sh >&2
if [ ! -x /usr/bin/time ]; then
  SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"
  $SUDO apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends time >&2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_QT=OFF >&2
cmake --build "$build" -j"$(nproc)" --target corvane-cli >&2
cli=$build/corvane-cli

work=$(mktemp -d /tmp/corvane-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
# seconds between two readings, and MB/s (10^6 bytes) for a byte count over them
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mbps() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

# True once something listens on the TCP port (read from /proc/net/tcp).
listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' /proc/net/tcp
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    listening "$p" || { echo "$p"; return; }
  done
}
wait_listening() {
  local i
  for i in $(seq 1 1000); do
    listening "$1" && return 0
    sleep 0.01
  done
  echo "nothing listens on port $1" >&2
  return 1
}
# Peak resident memory in KiB from a /usr/bin/time -v report.
peak_kib() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

echo "Making the data in $work ..." >&2
mkdir -p "$work/one" "$work/small" "$work/both-l" "$work/both-c"
head -c 1G /dev/urandom > "$work/one/big.bin"
for d in $(seq -w 0 99); do
  mkdir -p "$work/small/tree/d$d"
  for f in $(seq -w 0 99); do
    head -c 1024 /dev/urandom > "$work/small/tree/d$d/f$f"
  done
done
head -c 512M "$work/one/big.bin" > "$work/both-l/half-l.bin"
tail -c 512M "$work/one/big.bin" > "$work/both-c/half-c.bin"
sync

# run_pair NAME LISTEN-PATHS CONNECT-PATHS CONNECT-OPTIONS: one transfer; sets SECS, PEAK_L, PEAK_C.
run_pair() {
  local name=$1 lpaths=$2 cpaths=$3 copts=$4 port t0 t1 lpid cpid
  port=$(free_port)
  rm -rf "$work/$name-ls" "$work/$name-cs"
  sync  # the previous case's writes go to disk now, not during this one
  # shellcheck disable=SC2086
  /usr/bin/time -v -o "$work/$name-l.time" "$cli" listen "$port" $lpaths --save "$work/$name-ls" \
    > "$work/$name-l.log" 2>&1 &
  lpid=$!; pids+=("$lpid")
  wait_listening "$port"
  t0=$(now)
  # shellcheck disable=SC2086
  /usr/bin/time -v -o "$work/$name-c.time" "$cli" connect "127.0.0.1:$port" $cpaths $copts \
    --save "$work/$name-cs" > "$work/$name-c.log" 2>&1 &
  cpid=$!; pids+=("$cpid")
  wait "$cpid" || echo "  connect ended with $?" >&2
  wait "$lpid" || echo "  listen ended with $?" >&2
  t1=$(now)
  SECS=$(elapsed "$t0" "$t1")
  PEAK_L=$(peak_kib "$work/$name-l.time")
  PEAK_C=$(peak_kib "$work/$name-c.time")
}
check() { if cmp -s "$1" "$2"; then echo "same"; else echo "DIFFERS"; fi; }

GIB=$((1024 * 1024 * 1024))
HALF=$((GIB / 2))

echo "Raw TCP copy (socat) ..." >&2
port=$(free_port)
/usr/bin/time -v -o "$work/raw-l.time" socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" \
  "OPEN:$work/raw.out,creat,trunc" &
rl=$!; pids+=("$rl")
wait_listening "$port"
t0=$(now)
/usr/bin/time -v -o "$work/raw-c.time" socat -u "OPEN:$work/one/big.bin" "TCP:127.0.0.1:$port" &
rc=$!; pids+=("$rc")
wait "$rc"; wait "$rl"
t1=$(now)
raw_s=$(elapsed "$t0" "$t1")
raw_mbps=$(mbps "$GIB" "$raw_s")
raw_check=$(check "$work/one/big.bin" "$work/raw.out")
rm -f "$work/raw.out"

# The same with socat's buffer at 128 KiB (its default is 8 KiB): a second, stronger reference.
port=$(free_port)
socat -u -b 131072 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "OPEN:$work/raw.out,creat,trunc" &
rl=$!; pids+=("$rl")
wait_listening "$port"
t0=$(now)
socat -u -b 131072 "OPEN:$work/one/big.bin" "TCP:127.0.0.1:$port"
wait "$rl"
t1=$(now)
raw128_s=$(elapsed "$t0" "$t1")
raw128_mbps=$(mbps "$GIB" "$raw128_s")
rm -f "$work/raw.out"

echo "One 1 GiB file ..." >&2
run_pair one "" "$work/one/big.bin" "--linger 0"
one_s=$SECS; one_l=$PEAK_L; one_c=$PEAK_C
one_mbps=$(mbps "$GIB" "$one_s")
one_check=$(check "$work/one/big.bin" "$work/one-ls/big.bin")
rm -rf "$work/one-ls"

echo "10,000 files of 1 KiB ..." >&2
run_pair small "" "$work/small/tree" "--linger 0"
small_s=$SECS; small_l=$PEAK_L; small_c=$PEAK_C
small_fps=$(awk -v s="$small_s" 'BEGIN { printf "%.0f", 10000 / s }')
small_check=$(diff -r -q "$work/small/tree" "$work/small-ls/tree" > /dev/null && echo same || echo DIFFERS)

echo "Both directions at once, 512 MiB each way ..." >&2
run_pair both "$work/both-l/half-l.bin" "$work/both-c/half-c.bin" ""
both_s=$SECS; both_l=$PEAK_L; both_c=$PEAK_C
both_each=$(mbps "$HALF" "$both_s")
both_total=$(mbps "$GIB" "$both_s")
both_check="$(check "$work/both-c/half-c.bin" "$work/both-ls/half-c.bin")/$(check "$work/both-l/half-l.bin" "$work/both-cs/half-l.bin")"

ratio=$(awk -v a="$one_mbps" -v b="$raw_mbps" 'BEGIN { printf "%.2f", a / b }')
both_ratio=$(awk -v a="$both_total" -v b="$raw_mbps" 'BEGIN { printf "%.2f", a / b }')

echo
echo "corvane-cli on loopback ($(nproc) CPUs; MB = 10^6 bytes; peak memory = max resident set)"
printf '%-34s %10s %12s %8s %14s %14s %s\n' "case" "seconds" "rate" "vs raw" "peak listen" "peak connect" "data"
printf '%-34s %10s %12s %8s %14s %14s %s\n' "raw TCP copy, socat, 1 GiB" "$raw_s" "$raw_mbps MB/s" "1.00" \
  "$(peak_kib "$work/raw-l.time") KiB" "$(peak_kib "$work/raw-c.time") KiB" "$raw_check"
printf '%-34s %10s %12s %8s %14s %14s %s\n' "one 1 GiB file" "$one_s" "$one_mbps MB/s" "$ratio" \
  "$one_l KiB" "$one_c KiB" "$one_check"
printf '%-34s %10s %12s %8s %14s %14s %s\n' "10,000 files of 1 KiB, 100 folders" "$small_s" "$small_fps files/s" "-" \
  "$small_l KiB" "$small_c KiB" "$small_check"
printf '%-34s %10s %12s %8s %14s %14s %s\n' "both ways, 512 MiB each" "$both_s" "$both_each MB/s each" "$both_ratio" \
  "$both_l KiB" "$both_c KiB" "$both_check"
printf '%-34s %10s %12s %8s\n' "raw TCP copy, socat -b 131072" "$raw128_s" "$raw128_mbps MB/s" \
  "$(awk -v a="$raw128_mbps" -v b="$raw_mbps" 'BEGIN { printf "%.2f", a / b }')"
echo "(one 1 GiB file against socat -b 131072: $(awk -v a="$one_mbps" -v b="$raw128_mbps" 'BEGIN { printf "%.2f", a / b }'))"
echo "(both ways: 'vs raw' compares the sum of both directions, $both_total MB/s, with the raw copy)"
