#!/usr/bin/env bash
# Measures corvane-cli on loopback against a reference for each case, in one run:
#   - 10,000 files of 1 KiB in 100 folders: against rsync -a into an rsync daemon;
#   - one 1 GiB file: against a raw TCP copy into a file (socat -b 262144);
#   - both directions at once, 512 MiB each way: against two raw copies side by side.
# The machine is noisy, so each case runs corvane-cli and its reference in turn (A B A B ...),
# REPEATS times (default 3, at least 3), and compares the medians: the ratio is the reference's
# median time over corvane-cli's (above 1: corvane-cli is faster). The peak memory (max resident
# set, GNU time) of each corvane-cli process is shown as its median and largest over the runs.
# Sets no pass/fail on any figure; it fails only when a copy comes out different.
# One end of corvane-cli runs with --classic when the program has that option (the original
# protocol, no greeting); the small files also go once more with Corvane on both ends (greeting,
# features agreed, pipelined opens), interleaved with the rest, so both ratios are printed.
# Each large copy (either program's) begins right after a scratch file of its size was written and
# deleted (back_pages in bench/lib.sh), so that both meet page cache that the host backs.
# Usage: bench/run.sh [build folder]   (default: build-bench, Release)
# Environment: REPEATS=N, JOBS=N (build jobs, default all CPUs), BENCH_TMP=DIR (where the data
# goes, default /tmp), ONLY_SMALL=1 (the small-files cases only), BENCH_QUIET=1 (each case of a
# round waits for a quiet host first, see quiet_wait in bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
build=${1:-$root/build-bench}
repeats=${REPEATS:-3}
[ "$repeats" -ge 3 ] || { echo "REPEATS must be at least 3" >&2; exit 2; }

bash scripts/deps.sh >&2
need=()
[ -x /usr/bin/time ] || need+=(time)
command -v rsync >/dev/null || need+=(rsync)
command -v socat >/dev/null || need+=(socat)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"
  $SUDO apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${need[@]}" >&2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_QT=OFF >&2
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target corvane-cli >&2
cli=$build/corvane-cli
classic=()
if "$cli" --help 2>&1 | grep -q -- '--classic'; then classic=(--classic); fi

bench_work bench

rate() { awk -v n="$1" -v s="$2" -v u="$3" 'BEGIN { printf "%.1f %s", n / s / (u == "MB/s" ? 1e6 : 1), u }'; }

# Peak resident memory in KiB from a GNU time -v report.
peak_kib() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
same_file() { cmp -s "$1" "$2" || { echo "DIFFERENT: $1 $2" >&2; exit 1; }; }
same_tree() { diff -r -q "$1" "$2" >&2 || { echo "DIFFERENT: $1 $2" >&2; exit 1; }; }

echo "Making the data in $work ..." >&2
mkdir -p "$work/one" "$work/small" "$work/both-l" "$work/both-c"
[ "${ONLY_SMALL:-0}" = 1 ] || head -c 1G /dev/urandom > "$work/one/big.bin"
for d in $(seq -w 0 99); do
  mkdir -p "$work/small/tree/d$d"
  for f in $(seq -w 0 99); do
    head -c 1024 /dev/urandom > "$work/small/tree/d$d/f$f"
  done
done
if [ "${ONLY_SMALL:-0}" != 1 ]; then
  head -c 512M "$work/one/big.bin" > "$work/both-l/half-l.bin"
  tail -c 512M "$work/one/big.bin" > "$work/both-c/half-c.bin"
fi
sync

GIB=$((1024 * 1024 * 1024))
HALF=$((GIB / 2))

# corvane NAME LISTEN-PATHS CONNECT-PATHS CONNECT-OPTIONS [both]: one transfer between two
# corvane-cli processes; sets SECS, PEAK_L, PEAK_C (KiB). The connecting end is the one with
# --classic, unless the fifth argument is "both" (Corvane on both ends).
corvane() {
  local name=$1 lpaths=$2 cpaths=$3 copts=$4 port t0 t1 lpid cpid
  local mode=(); [ "${5:-}" = both ] || mode=("${classic[@]}")
  port=$(free_port)
  rm -rf "$work/$name-ls" "$work/$name-cs"
  sync  # the previous run's writes go to disk now, not during this one
  back_pages "${PAGES_MIB:-0}"
  # shellcheck disable=SC2086
  /usr/bin/time -v -o "$work/$name-l.time" "$cli" listen "$port" $lpaths --bind 127.0.0.1 --save "$work/$name-ls" \
    > "$work/$name-l.log" 2>&1 &
  lpid=$!; pids+=("$lpid")
  wait_listening "$port"
  t0=$(now)
  # shellcheck disable=SC2086
  /usr/bin/time -v -o "$work/$name-c.time" "$cli" connect "127.0.0.1:$port" $cpaths "${mode[@]}" $copts \
    --save "$work/$name-cs" > "$work/$name-c.log" 2>&1 &
  cpid=$!; pids+=("$cpid")
  wait "$cpid" || echo "  corvane-cli connect ended with $? (log $work/$name-c.log)" >&2
  wait "$lpid" || echo "  corvane-cli listen ended with $? (log $work/$name-l.log)" >&2
  t1=$(now)
  SECS=$(elapsed "$t0" "$t1")
  PEAK_L=$(peak_kib "$work/$name-l.time")
  PEAK_C=$(peak_kib "$work/$name-c.time")
}

# raw_copies SRC OUT [SRC OUT]: raw TCP copies with socat, all at once; sets SECS.
raw_copies() {
  local t0 t1 port ps=() i
  sync
  back_pages "${PAGES_MIB:-0}"
  while [ $# -ge 2 ]; do
    port=$(free_port)
    rm -f "$2"
    socat -u -b 262144 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "OPEN:$2,creat,trunc" &
    ps+=("$!"); pids+=("$!")
    wait_listening "$port"
    ps+=("$1" "$port")
    shift 2
  done
  t0=$(now)
  local cs=()
  for ((i = 0; i < ${#ps[@]}; i += 3)); do
    socat -u -b 262144 "OPEN:${ps[i + 1]}" "TCP:127.0.0.1:${ps[i + 2]}" &
    cs+=("$!"); pids+=("$!")
  done
  for p in "${cs[@]}"; do wait "$p"; done
  for ((i = 0; i < ${#ps[@]}; i += 3)); do wait "${ps[i]}"; done
  t1=$(now)
  SECS=$(elapsed "$t0" "$t1")
}

# The rsync daemon, up for the whole run; each copy goes into an empty module folder.
rsync_port=$(free_port)
mkdir -p "$work/rsync-dst"
cat > "$work/rsyncd.conf" <<EOF
pid file = $work/rsyncd.pid
use chroot = no
[dst]
  path = $work/rsync-dst
  read only = no
  uid = $(id -u)
  gid = $(id -g)
EOF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" \
  --log-file="$work/rsyncd.log" &
pids+=("$!")
wait_listening "$rsync_port"
rsync_copy() {
  local t0 t1
  rm -rf "$work/rsync-dst" && mkdir -p "$work/rsync-dst"
  sync
  t0=$(now)
  rsync -a "$work/small/tree" "rsync://127.0.0.1:$rsync_port/dst/"
  t1=$(now)
  SECS=$(elapsed "$t0" "$t1")
}

small_a=(); small_b=(); small_pl=(); small_pc=(); pipe_a=(); pipe_pl=(); pipe_pc=()
one_a=(); one_b=(); one_pl=(); one_pc=()
both_a=(); both_b=(); both_pl=(); both_pc=()
ticks0=$(cpu_ticks)
for r in $(seq 1 "$repeats"); do
  echo "Run $r of $repeats: 10,000 files of 1 KiB ..." >&2
  quiet_wait
  PAGES_MIB=0
  corvane small "" "$work/small/tree" "--linger 0"
  small_a+=("$SECS"); small_pl+=("$PEAK_L"); small_pc+=("$PEAK_C")
  [ "$r" = 1 ] && same_tree "$work/small/tree" "$work/small-ls/tree"
  rsync_copy
  small_b+=("$SECS")
  [ "$r" = 1 ] && same_tree "$work/small/tree" "$work/rsync-dst/tree"
  corvane pipe "" "$work/small/tree" "--linger 0" both
  pipe_a+=("$SECS"); pipe_pl+=("$PEAK_L"); pipe_pc+=("$PEAK_C")
  [ "$r" = 1 ] && same_tree "$work/small/tree" "$work/pipe-ls/tree"
  [ "${ONLY_SMALL:-0}" = 1 ] && continue

  echo "Run $r of $repeats: one 1 GiB file ..." >&2
  quiet_wait
  PAGES_MIB=1100
  corvane one "" "$work/one/big.bin" "--linger 0"
  one_a+=("$SECS"); one_pl+=("$PEAK_L"); one_pc+=("$PEAK_C")
  [ "$r" = 1 ] && same_file "$work/one/big.bin" "$work/one-ls/big.bin"
  rm -rf "$work/one-ls"
  raw_copies "$work/one/big.bin" "$work/raw.out"
  one_b+=("$SECS")
  [ "$r" = 1 ] && same_file "$work/one/big.bin" "$work/raw.out"
  rm -f "$work/raw.out"

  echo "Run $r of $repeats: both directions at once, 512 MiB each way ..." >&2
  quiet_wait
  corvane both "$work/both-l/half-l.bin" "$work/both-c/half-c.bin" ""
  both_a+=("$SECS"); both_pl+=("$PEAK_L"); both_pc+=("$PEAK_C")
  if [ "$r" = 1 ]; then
    same_file "$work/both-c/half-c.bin" "$work/both-ls/half-c.bin"
    same_file "$work/both-l/half-l.bin" "$work/both-cs/half-l.bin"
  fi
  rm -rf "$work/both-ls" "$work/both-cs"
  raw_copies "$work/both-l/half-l.bin" "$work/raw-l.out" "$work/both-c/half-c.bin" "$work/raw-c.out"
  both_b+=("$SECS")
  if [ "$r" = 1 ]; then
    same_file "$work/both-l/half-l.bin" "$work/raw-l.out"
    same_file "$work/both-c/half-c.bin" "$work/raw-c.out"
  fi
  rm -f "$work/raw-l.out" "$work/raw-c.out"
done
ticks1=$(cpu_ticks)

# row CASE AMOUNT UNIT REFERENCE A... -- B...: one row of the table from corvane-cli's times (A)
# and the reference's (B).
row() {
  local name=$1 amount=$2 unit=$3 ref=$4; shift 4
  local a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  local ma mb
  ma=$(median "${a[@]}"); mb=$(median "${b[@]}")
  printf '%-34s %8s s %-15s %-18s | %-21s %8s s %-15s %-18s | %5s\n' "$name" \
    "$ma" "($(smallest "${a[@]}")-$(largest "${a[@]}"))" "$(rate "$amount" "$ma" "$unit")" \
    "$ref" "$mb" "($(smallest "${b[@]}")-$(largest "${b[@]}"))" "$(rate "$amount" "$mb" "$unit")" \
    "$(awk -v a="$ma" -v b="$mb" 'BEGIN { printf "%.2f", b / a }')"
}
# memrow CASE LISTEN-PEAKS... -- CONNECT-PEAKS...
memrow() {
  local name=$1; shift
  local l=() c=()
  while [ "$1" != "--" ]; do l+=("$1"); shift; done
  shift
  c=("$@")
  printf '%-36s listen %8s KiB (largest %8s)   connect %8s KiB (largest %8s)\n' "$name" \
    "$(median "${l[@]}")" "$(largest "${l[@]}")" "$(median "${c[@]}")" "$(largest "${c[@]}")"
}

echo
echo "corvane-cli on loopback: $(nproc) CPUs, $repeats runs of each, interleaved with its reference; medians"
echo "(MB = 10^6 bytes; a range is the fastest and the slowest run; ratio = reference time / corvane-cli time)"
echo "connecting end: ${classic[*]:-as is (this build has no --classic option)}; \"Corvane on both ends\": as is"
printf '%-34s %-44s | %-64s | %5s\n' "case" "corvane-cli: median (range), rate" "reference: median (range), rate" "ratio"
row "10,000 files of 1 KiB, 100 folders" 10000 files/s "rsync -a to daemon" "${small_a[@]}" -- "${small_b[@]}"
row "the same, Corvane on both ends" 10000 files/s "rsync -a to daemon" "${pipe_a[@]}" -- "${small_b[@]}"
if [ "${ONLY_SMALL:-0}" != 1 ]; then
  row "one 1 GiB file" "$GIB" MB/s "socat -b 262144" "${one_a[@]}" -- "${one_b[@]}"
  row "both ways at once, 512 MiB each" "$GIB" MB/s "2 socat side by side" "${both_a[@]}" -- "${both_b[@]}"
  echo "(both ways: the rate is the sum of the two directions)"
fi
echo
echo "peak memory of each corvane-cli process (max resident set, median of $repeats runs):"
memrow "10,000 files of 1 KiB" "${small_pl[@]}" -- "${small_pc[@]}"
memrow "the same, Corvane on both ends" "${pipe_pl[@]}" -- "${pipe_pc[@]}"
if [ "${ONLY_SMALL:-0}" != 1 ]; then
  memrow "one 1 GiB file (connect sends)" "${one_pl[@]}" -- "${one_pc[@]}"
  memrow "both ways at once" "${both_pl[@]}" -- "${both_pc[@]}"
fi
steal_line "$ticks0" "$ticks1"
