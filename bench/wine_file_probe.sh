#!/usr/bin/env bash
# The floor under corvane.exe's small-file rate under Wine: bench/wine_file_probe.cpp, a program of
# bare Win32 file calls, cross-built and run under Wine for each way (make: as a receiver makes a
# file, plain: the least that makes one, read: as a sender reads one) on 1 and 4 threads, one way
# after the other, ROUNDS times over (A B C ... A B C ...), so that the machine's noise falls on all
# alike. Each line gives the files a second of every run and their median; no pass/fail.
# Usage: bench/wine_file_probe.sh [ROUNDS]   (default 3)
# Environment: FILES=N (default 1000), FOLDERS=N (default 10), BENCH_TMP=DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
rounds=${1:-3}
files=${FILES:-1000}
folders=${FOLDERS:-10}
bench_work wine-file-probe TERM
x86_64-w64-mingw32-g++ -O2 -std=c++17 -Wall -Wextra -static bench/wine_file_probe.cpp -o "$work/probe.exe"
prefix=$work/wineprefix
run_wine=$root/tests/wine/run_wine.sh
"$run_wine" "$prefix" cmd /c exit >/dev/null 2>&1 || true
mkdir -p "$work/files"
dir=$(printf 'Z:%s' "$work/files" | tr / '\\')
ways=("make 1" "make 4" "plain 1" "plain 4" "read 1" "read 4")
declare -A runs
for ((r = 0; r < rounds; r++)); do
  for w in "${ways[@]}"; do
    set -- $w
    line=$("$run_wine" "$prefix" "$work/probe.exe" --dir "$dir" --way "$1" --threads "$2" --files "$files" \
             --folders "$folders" --repeat 1 2>&1 | grep "median" || true)
    rate=$(echo "$line" | sed -n 's/.*median \([0-9]*\) files\/s.*/\1/p')
    [ -n "$rate" ] || { echo "the probe failed: $line" >&2; exit 1; }
    runs[$w]="${runs[$w]:-} $rate"
  done
done
echo "$files files of 1 KiB in $folders folders under Wine, $rounds rounds; nproc $(nproc)"
for w in "${ways[@]}"; do
  set -- $w
  m=$(median ${runs[$w]})
  printf '%-6s %d thread(s): %6s files/s (median of%s)\n' "$1" "$2" "$m" "${runs[$w]}"
done
# The prefix goes with the work folder: its server first.
WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
