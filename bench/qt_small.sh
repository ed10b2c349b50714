#!/usr/bin/env bash
# The Qt window against corvane-cli: the program's main window on the Qt face (offscreen) against
# corvane-cli on the same machine, and corvane-cli against corvane-cli as the reference, over
# 127.0.0.1, for FILES files of 1 KiB (in folders of 100) and for one file of BIG_MIB MiB.
#   into the window:  corvane-cli connect sends to the listening window;
#   out of it:        the window sends (queued by a drop) and corvane-cli connect pulls.
# The reference runs the same with corvane-cli listen in the window's place. Each run's time is
# corvane-cli connect's, from its start to its end (the listening end is up before; --linger 0,
# so a peer with nothing to send does not keep it waiting). The runs interleave (window, reference,
# window, ...) REPEATS times (default 5, at least 3); the medians give each rate and the ratio
# window/reference. Sets no pass/fail on a figure; fails only when a copy comes out different.
# Usage: bench/qt_small.sh [build folder]   (default: build-qt-bench; Release)
# Environment: REPEATS=N, FILES=N (default 1000), BIG_MIB=N (default 1024; 0 leaves the case out),
#              CASES="small big", JOBS=N (build jobs, default 6), BENCH_TMP=DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
build=${1:-$root/build-qt-bench}
repeats=${REPEATS:-5}
files=${FILES:-1000}
big_mib=${BIG_MIB:-1024}
cases=${CASES:-small big}
jobs=${JOBS:-6}
[ "$repeats" -ge 3 ] || { echo "REPEATS must be at least 3" >&2; exit 2; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_WINE_TESTS=OFF >&2
cmake --build "$build" -j"$jobs" --target corvane-cli qt_small_win >&2
cli=$build/corvane-cli
win=$build/qt_small_win
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

bench_work qt-bench TERM


# The sources: FILES files of 1 KiB in folders of 100 (folder "small"), one big file (folder "big").
for c in $cases; do
  case $c in
    small)
      for ((i = 0; i < files; i++)); do
        d=$work/src/small/d$((i / 100))
        [ -d "$d" ] || mkdir -p "$d"
        head -c 1024 /dev/urandom >"$d/f$i.bin"
      done ;;
    big)
      [ "$big_mib" -gt 0 ] || continue
      mkdir -p "$work/src/big"
      head -c $((big_mib << 20)) /dev/urandom >"$work/src/big/big.bin" ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done

# check SRC COPY LABEL: fails the bench when the copy differs.
check() { diff -r "$1" "$2" >&2 || { echo "$3: the copy differs" >&2; exit 1; }; }

# run_window CASE DIRECTION: one timed run against the window; prints the seconds.
run_window() {
  local c=$1 dir=$2 run=$work/run port t0 t1 rc src=$work/src/$1
  rm -rf "$run"; mkdir -p "$run/cli_save"
  sync
  local args=("$run/")
  [ "$dir" = out ] && args+=("$src")
  "$win" "${args[@]}" >"$run/win.log" 2>&1 &
  local win_pid=$!
  pids+=("$win_pid")
  for _ in $(seq 1 600); do
    [ -s "$run/port.txt" ] && break
    kill -0 "$win_pid" 2>/dev/null || break
    sleep 0.02
  done
  [ -s "$run/port.txt" ] || { echo "the window did not start listening" >&2; cat "$run/win.log" >&2; exit 1; }
  port=$(tr -d '\r\n' <"$run/port.txt")
  t0=$(now)
  if [ "$dir" = in ]; then
    "$cli" connect "127.0.0.1:$port" "$src" --linger 0 --save "$run/cli_save" >"$run/cli.log" 2>"$run/cli.err" || rc=$?
  else
    "$cli" connect "127.0.0.1:$port" --save "$run/cli_save" >"$run/cli.log" 2>"$run/cli.err" || rc=$?
  fi
  t1=$(now)
  wait "$win_pid" || { echo "the window ended badly" >&2; cat "$run/win.log" >&2; exit 1; }
  [ "${rc:-0}" -eq 0 ] || { echo "corvane-cli failed (${rc})" >&2; cat "$run/cli.err" >&2; exit 1; }
  if [ "$dir" = in ]; then check "$src" "$run/win_save/$c" "into the window"; else check "$src" "$run/cli_save/$c" "out of the window"; fi
  elapsed "$t0" "$t1"
}

# run_cli CASE DIRECTION: the same with corvane-cli listen in the window's place.
run_cli() {
  local c=$1 dir=$2 run=$work/run port t0 t1 rc src=$work/src/$1
  rm -rf "$run"; mkdir -p "$run/cli_save" "$run/lsave"
  sync
  port=$(free_port)
  if [ "$dir" = out ]; then
    "$cli" listen "$port" "$src" --bind 127.0.0.1 --save "$run/lsave" >"$run/l.log" 2>&1 &
  else
    "$cli" listen "$port" --bind 127.0.0.1 --save "$run/lsave" >"$run/l.log" 2>&1 &
  fi
  local l_pid=$!
  pids+=("$l_pid")
  wait_listening "$port" || { echo "corvane-cli listen did not start" >&2; exit 1; }
  t0=$(now)
  if [ "$dir" = in ]; then
    "$cli" connect "127.0.0.1:$port" "$src" --linger 0 --save "$run/cli_save" >"$run/cli.log" 2>"$run/cli.err" || rc=$?
  else
    "$cli" connect "127.0.0.1:$port" --save "$run/cli_save" >"$run/cli.log" 2>"$run/cli.err" || rc=$?
  fi
  t1=$(now)
  wait "$l_pid" || { echo "corvane-cli listen ended badly" >&2; exit 1; }
  [ "${rc:-0}" -eq 0 ] || { echo "corvane-cli failed (${rc})" >&2; cat "$run/cli.err" >&2; exit 1; }
  if [ "$dir" = in ]; then check "$src" "$run/lsave/$c" "reference in"; else check "$src" "$run/cli_save/$c" "reference out"; fi
  elapsed "$t0" "$t1"
}

echo "Qt window ($QT_QPA_PLATFORM) against corvane-cli, $repeats runs each, interleaved; nproc $(nproc)"
for c in $cases; do
  [ "$c" = big ] && [ "$big_mib" -le 0 ] && continue
  if [ "$c" = small ]; then what="$files files of 1 KiB"; unit=files; amount=$files; else what="1 file of $big_mib MiB"; unit=MiB; amount=$big_mib; fi
  for dir in in out; do
    wt=(); ct=()
    for ((r = 0; r < repeats; r++)); do
      wt+=("$(run_window "$c" "$dir")")
      ct+=("$(run_cli "$c" "$dir")")
    done
    wm=$(median "${wt[@]}"); cm=$(median "${ct[@]}")
    label="$what, into the window"; [ "$dir" = out ] && label="$what, out of the window"
    printf '%s:\n  window      %8s %s/s (median %ss of %s)\n  corvane-cli %8s %s/s (median %ss of %s)\n  ratio %s\n' \
      "$label" "$(awk -v n="$amount" -v s="$wm" 'BEGIN { printf "%.0f", n / s }')" "$unit" "$wm" "${wt[*]}" \
      "$(awk -v n="$amount" -v s="$cm" 'BEGIN { printf "%.0f", n / s }')" "$unit" "$cm" "${ct[*]}" \
      "$(awk -v a="$cm" -v b="$wm" 'BEGIN { printf "%.3f", a / b }')"
  done
done
