#!/usr/bin/env bash
# Wine server requests per small file through the Windows window: the same runs as
# bench/wine_small.sh (corvane.exe's main window under Wine against corvane-cli, into and out of
# it), traced with WINEDEBUG=+server, once with LOW files and once with HIGH files of 1 KiB. The
# difference of the two counts, divided by HIGH - LOW, is what one more file costs: printed per
# request name (the largest first) and in total, for each direction. Only the window's own process
# is counted. Times mean nothing here (the trace slows every request down), and what the window
# does on a timer (its periodic refresh) shows as a cost per file when the traced run is longer.
# Usage: bench/wine_small_trace.sh BUILD   (a folder bench/wine_small.sh has built: BUILD/linux,
#        BUILD/win); environment: LOW=N (default 20), HIGH=N (default 60), TOP=N (rows, default 25),
#        KEEP=DIR (keeps each run's whole trace there, as DIR/in-N.log and DIR/out-N.log).
set -euo pipefail
start=$PWD
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
build=${1:?usage: bench/wine_small_trace.sh BUILD}
case $build in /*) ;; *) build=$start/$build ;; esac
low=${LOW:-20}
high=${HIGH:-60}
top=${TOP:-25}
cli=$build/linux/corvane-cli
win_exe=$build/win/wine_small_win.exe
prefix=$build/wineprefix
[ -x "$cli" ] && [ -f "$win_exe" ] || { echo "build $build first (bench/wine_small.sh $build)" >&2; exit 2; }

bench_work wine-trace TERM
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# make_src N DIR: N files of 1 KiB in folders of 100.
make_src() {
  local i d
  for ((i = 0; i < $1; i++)); do
    d=$2/small/d$((i / 100))
    [ -d "$d" ] || mkdir -p "$d"
    head -c 1024 /dev/urandom >"$d/f$i.bin"
  done
}

# trace DIRECTION N: one traced run; prints "name count" for every request the window's process made.
trace() {
  local dir=$1 n=$2 run=$work/run src=$work/src$2 port rc=0
  rm -rf "$run"; mkdir -p "$run/cli_save"
  [ -d "$src" ] || make_src "$n" "$src"
  local args=("$(winpath "$run/")")
  [ "$dir" = out ] && args+=("$(winpath "$src/small")")
  # The trace comes from the Wine server, on the stderr of the process that starts it: each run
  # waits until the server of the run before has gone, so that its own process starts one.
  WINEPREFIX="$prefix" wineserver -w
  # run_wine.sh sets WINEDEBUG=-all: the same start, with the trace on.
  (
    export WINEPREFIX="$prefix" WINEDEBUG=+server WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
    unset DISPLAY
    exec xvfb-run -a -s "-screen 0 1024x768x24" wine "$win_exe" "${args[@]}"
  ) >"$run/win.log" 2>"$run/trace.log" &
  local win_pid=$!
  pids+=("$win_pid")
  for _ in $(seq 1 1200); do
    [ -s "$run/port.txt" ] && break
    kill -0 "$win_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$run/port.txt" ] || { echo "the window did not start listening" >&2; exit 1; }
  port=$(tr -d '\r\n' <"$run/port.txt")
  if [ "$dir" = in ]; then
    "$cli" connect "127.0.0.1:$port" "$src/small" --linger 0 --save "$run/cli_save" >"$run/cli.log" 2>&1 || rc=$?
  else
    "$cli" connect "127.0.0.1:$port" --save "$run/cli_save" >"$run/cli.log" 2>&1 || rc=$?
  fi
  wait "$win_pid" || true
  [ "$rc" -eq 0 ] || { echo "corvane-cli failed ($rc)" >&2; cat "$run/cli.log" >&2; exit 1; }
  [ -z "${KEEP:-}" ] || { mkdir -p "$KEEP"; cp "$run/trace.log" "$KEEP/$dir-$n.log"; }
  # Request lines: "TID: name( args )"; the replies read "TID: name() = STATUS ...". Only the
  # window's process counts (Wine's own processes, started beside it, make requests of their own):
  # its first thread is the first one of the trace, and every thread that one of its threads made
  # in its own process (new_thread of the current process, ffffffff) belongs to it too.
  awk 'function tidof(l) { return substr(l, 1, index(l, ":") - 1) }
       /^[0-9a-f]+: init_first_thread\( / && first == "" { first = tidof($0); own[first] = 1 }
       /^[0-9a-f]+: [a-z_0-9]+\( / || /^[0-9a-f]+: [a-z_0-9]+\(\)$/ {
         t = tidof($0); if (!(t in own)) next
         name = $2; sub(/\(.*/, "", name); n[name]++
         if (name == "new_thread") mine[t] = ($3 == "process=ffffffff,")
         next
       }
       /^[0-9a-f]+: new_thread\(\) = 0 \{ tid=/ {
         t = tidof($0)
         if ((t in own) && mine[t]) { m = $0; sub(/.*tid=/, "", m); sub(/,.*/, "", m); own[m] = 1 }
         mine[t] = 0
       }
       END { for (k in n) print k, n[k] }' "$run/trace.log"
}

"$root/tests/wine/run_wine.sh" "$prefix" cmd /c exit >/dev/null 2>&1 || true
for dir in in out; do
  trace "$dir" "$low" >"$work/low.txt"
  trace "$dir" "$high" >"$work/high.txt"
  label="into the window"; [ "$dir" = out ] && label="out of the window"
  echo "$label: wine server requests per file ($low and $high files)"
  awk -v d=$((high - low)) 'NR == FNR { lo[$1] = $2; next } { hi[$1] = $2 }
       END { for (k in hi) { v = (hi[k] - lo[k]) / d; t += v; if (v >= 0.05) printf "%8.2f %s\n", v, k }
             for (k in lo) if (!(k in hi)) { v = -lo[k] / d; t += v }
             printf "%8.2f TOTAL\n", t }' "$work/low.txt" "$work/high.txt" | sort -rn | head -n "$((top + 1))"
done
