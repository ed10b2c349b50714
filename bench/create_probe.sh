#!/usr/bin/env bash
# Builds bench/create_probe.cpp and runs a table of its ways in turn (A B C ... A B C ...), so that
# the machine's noise falls on all alike, and prints the median seconds of each and its ratio to the
# first (above 1: faster than the first).
# Usage: bench/create_probe.sh [ROUNDS] [-- "options of one way" ...]
#   Without ways, a default table: the temporary name + rename, the anonymous file + link (both
#   forms), each with the close or the whole finishing step on a second thread, pwrite, the time
#   set by name, a look at (or removal of) the temporary name beside the anonymous file, and the
#   folder reached for each file in several ways (opened by its path, O_PATH, a duplicate of a
#   held descriptor, a look by its path).
# Environment: PROBE_DIR (where the files go, default a new folder under TMPDIR or /tmp),
#   PROBE_FILES (default 10000), PROBE_FOLDERS (default 100), PROBE_SIZE (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
out=$(mktemp -d "${TMPDIR:-/tmp}/create-probe-XXXXXX")
trap 'rm -rf "$out"' EXIT
g++ -O2 -std=c++17 -Wall -Wextra -pthread bench/create_probe.cpp -o "$out/create_probe"
dir=${PROBE_DIR:-$out/files}

settings=("$@")
if [ ${#settings[@]} -eq 0 ]; then
  settings=(
    "--way rename"
    "--way tmpfile"
    "--way tmpempty"
    "--way rename --write pwrite"
    "--way rename --timeset utimensat"
    "--way rename --split close"
    "--way rename --split finish"
    "--way tmpfile --split finish"
    "--way tmpempty --split close"
    "--way tmpempty --split finish"
    "--way tmpempty --split finish --examinetemp 1"
    "--way tmpempty --split finish --unlinktemp 1"
    "--way rename --split finish --folderopen 1"
    "--way tmpempty --split finish --folderopen 1"
    "--way tmpempty --split finish --folderopen 2"
    "--way tmpempty --split finish --folderopen 3"
    "--way tmpempty --split finish --folderopen 4"
  )
fi
common="--files ${PROBE_FILES:-10000} --folders ${PROBE_FOLDERS:-100} --size ${PROBE_SIZE:-1024} --dir $dir --repeat 1"
for r in $(seq 1 "$rounds"); do
  for i in "${!settings[@]}"; do
    # shellcheck disable=SC2086
    "$out/create_probe" ${settings[$i]} $common 2>"$out/err" |
      sed -E 's/.*median ([0-9.]+) s.*/\1/' >> "$out/r$i" || { echo "failed: ${settings[$i]}: $(cat "$out/err")" >&2; echo 0 >> "$out/r$i"; }
  done
done
echo "${PROBE_FILES:-10000} files of ${PROBE_SIZE:-1024} bytes in ${PROBE_FOLDERS:-100} folders on $(df -T "$out" | awk 'NR == 2 { print $2 }'); $(nproc) CPUs; $rounds rounds, medians"
echo "(ratio: the first way's median over this one's; above 1: faster)"
ref=""
for i in "${!settings[@]}"; do
  med=$(sort -g "$out/r$i" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  [ -z "$ref" ] && ref=$med
  printf '%7s s  %5s  %s   (%s)\n' "$med" "$(awk -v a="$ref" -v b="$med" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
    "${settings[$i]}" "$(tr '\n' ' ' < "$out/r$i" | sed 's/ $//')"
done
