#!/usr/bin/env bash
# Small files through the Windows window: corvane.exe's main window (the real Win32 dialog, shown,
# under Wine on a virtual display) against corvane-cli on Linux, and corvane-cli against
# corvane-cli as the reference, over 127.0.0.1.
#   into the window:  corvane-cli connect sends FILES files of 1 KiB to the listening window;
#   out of it:        the window sends them (queued by a drop) and corvane-cli connect pulls them.
# The reference runs the same with corvane-cli listen in the window's place. Each run's time is
# corvane-cli connect's, from its start to its end (the listening end is up before; --linger 0,
# so a peer with nothing to send does not keep it waiting). The runs interleave (window, reference,
# window, ...) REPEATS times (default 3, at least 3); the medians give each rate and the ratio
# window/reference. Sets no pass/fail on a figure; fails only when a copy comes out different.
# Usage: bench/wine_small.sh [build folder]   (default: build-wine-bench; Release)
# Environment: REPEATS=N, FILES=N (default 1000), JOBS=N (build jobs, default 6), BENCH_TMP=DIR.
set -euo pipefail
start=$PWD
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
build=${1:-$root/build-wine-bench}
# Wine takes only an absolute prefix: a relative build folder counts from where the script was started.
case $build in /*) ;; *) build=$start/$build ;; esac
repeats=${REPEATS:-3}
files=${FILES:-1000}
jobs=${JOBS:-6}
[ "$repeats" -ge 3 ] || { echo "REPEATS must be at least 3" >&2; exit 2; }

cmake -S "$root" -B "$build/linux" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_QT=OFF \
      -DCORVANE_WINE_TESTS=OFF >&2
cmake --build "$build/linux" -j"$jobs" --target corvane-cli >&2
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >&2
cmake --build "$build/win" -j"$jobs" --target wine_small_win >&2
cli=$build/linux/corvane-cli
win_exe=$build/win/wine_small_win.exe
run_wine=$root/tests/wine/run_wine.sh
prefix=$build/wineprefix

bench_work wine-bench TERM

rate() { awk -v n="$files" -v s="$1" 'BEGIN { printf "%.0f", n / s }'; }


# FILES files of 1 KiB in folders of 100.
src=$work/src/small
for ((i = 0; i < files; i++)); do
  d=$src/d$((i / 100))
  [ -d "$d" ] || mkdir -p "$d"
  head -c 1024 /dev/urandom >"$d/f$i.bin"
done
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# The first start of the Wine prefix is slow: do it once before any timing.
"$run_wine" "$prefix" cmd /c exit >/dev/null 2>&1 || true

# run_window DIRECTION: one timed run against the window; prints the seconds.
run_window() {
  local dir=$1 run=$work/run port t0 t1 rc
  rm -rf "$run"; mkdir -p "$run/cli_save"
  local args=("$(winpath "$run/")")
  [ "$dir" = out ] && args+=("$(winpath "$src")")
  "$run_wine" "$prefix" "$win_exe" "${args[@]}" >"$run/win.log" 2>&1 &
  local win_pid=$!
  pids+=("$win_pid")
  for _ in $(seq 1 600); do
    [ -s "$run/port.txt" ] && break
    kill -0 "$win_pid" 2>/dev/null || break
    sleep 0.05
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
  if [ "$dir" = in ]; then
    diff -r "$src" "$run/win_save/small" >&2 || { echo "into the window: the copy differs" >&2; exit 1; }
  else
    diff -r "$src" "$run/cli_save/small" >&2 || { echo "out of the window: the copy differs" >&2; exit 1; }
  fi
  elapsed "$t0" "$t1"
}

# run_cli DIRECTION: the same with corvane-cli listen in the window's place.
run_cli() {
  local dir=$1 run=$work/run port t0 t1 rc
  rm -rf "$run"; mkdir -p "$run/cli_save" "$run/lsave"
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
  if [ "$dir" = in ]; then
    diff -r "$src" "$run/lsave/small" >&2 || { echo "reference in: the copy differs" >&2; exit 1; }
  else
    diff -r "$src" "$run/cli_save/small" >&2 || { echo "reference out: the copy differs" >&2; exit 1; }
  fi
  elapsed "$t0" "$t1"
}

echo "$files files of 1 KiB, $repeats runs each, interleaved; nproc $(nproc)"
for dir in in out; do
  wt=(); ct=()
  for ((r = 0; r < repeats; r++)); do
    wt+=("$(run_window "$dir")")
    ct+=("$(run_cli "$dir")")
  done
  wm=$(median "${wt[@]}"); cm=$(median "${ct[@]}")
  label="into the window"; [ "$dir" = out ] && label="out of the window"
  printf '%-18s window %6s files/s (median %ss of %s)   corvane-cli %6s files/s (median %ss of %s)   ratio %s\n' \
    "$label:" "$(rate "$wm")" "$wm" "${wt[*]}" "$(rate "$cm")" "$cm" "${ct[*]}" \
    "$(awk -v a="$cm" -v b="$wm" 'BEGIN { printf "%.2f", a / b }')"
done
