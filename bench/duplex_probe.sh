#!/usr/bin/env bash
# Builds bench/duplex_probe.cpp and runs a table of its settings in turn (A B C ... A B C ...), so
# that the machine's noise falls on all alike, and prints the median total rate of each.
# Usage: bench/duplex_probe.sh [ROUNDS] [-- "options of one setting" ...]
#   Without settings, a default table: two one-way connections (the reference), one connection one
#   way, and one connection both ways with a range of call sizes, buffer sizes and ways of waiting.
# Environment: PROBE_BYTES (bytes each way, default 512 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
out=$(mktemp -d "${TMPDIR:-/tmp}/duplex-probe-XXXXXX")
trap 'rm -rf "$out"' EXIT
g++ -O2 -std=c++17 -Wall -Wextra -pthread bench/duplex_probe.cpp -o "$out/duplex_probe"

K=262144; M=1048576
settings=("$@")
if [ ${#settings[@]} -eq 0 ]; then
  settings=(
    "--mode two"
    "--mode one"
    "--mode duplex --send $K --recv 8192 --recv2 24576"
    "--mode duplex --send $K --recv 32768"
    "--mode duplex --send $K --recv $K"
    "--mode duplex --send $M --recv $M"
    "--mode duplex --send $M --recv $M --sndbuf 4194304 --rcvbuf 4194304"
    "--mode duplex --send $M --recv $M --nodelay 0"
    "--mode duplex --send $M --recv $M --lowat $M"
    "--mode duplex --send $M --recv $M --quickack 1"
    "--mode duplex --send $M --recv $M --busypoll 50"
    "--mode duplex --io poll --send $M --recv $M"
    "--mode duplex --io single --send $M --recv $M"
    "--mode duplex --io spin --send $K --recv 8192 --recv2 24576"
    "--mode duplex --io spin --send $K --recv $K"
    "--mode duplex --io spin --send 524288 --recv 524288"
    "--mode duplex --io spin --send $M --recv $M"
    "--mode duplex --procs 1 --send $M --recv $M"
    "--mode duplex --procs 1 --io spin --send $M --recv $M"
  )
fi
bytes=${PROBE_BYTES:-536870912}
for r in $(seq 1 "$rounds"); do
  for i in "${!settings[@]}"; do
    # shellcheck disable=SC2086
    "$out/duplex_probe" ${settings[$i]} --bytes "$bytes" --repeat 1 2>"$out/err" |
      sed -E 's/.* ([0-9]+) MB\/s.*/\1/' >> "$out/r$i" || { echo "failed: ${settings[$i]}: $(cat "$out/err")" >&2; echo 0 >> "$out/r$i"; }
  done
done
echo "one loopback TCP connection, $((bytes / 1048576)) MiB each way; $(nproc) CPUs; $rounds rounds, medians"
echo "(MB/s = 10^6 bytes a second, both directions summed; ratio: to two one-way connections)"
ref=""
for i in "${!settings[@]}"; do
  med=$(sort -g "$out/r$i" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  [ -z "$ref" ] && ref=$med
  printf '%6s MB/s  %5s  %s   (%s)\n' "$med" "$(awk -v a="$med" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')" \
    "${settings[$i]}" "$(tr '\n' ' ' < "$out/r$i" | sed 's/ $//')"
done
