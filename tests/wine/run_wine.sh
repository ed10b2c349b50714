#!/bin/sh
# run_wine.sh PREFIX PROGRAM.exe [ARGS...]: runs a Windows program under Wine on a virtual X
# display, in a Japanese locale (so the ANSI code page is 932), with its own Wine prefix.
set -u
prefix=$1
shift
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
  echo "run_wine.sh: the locale ja_JP.UTF-8 is missing (locale-gen ja_JP.UTF-8)" >&2
  exit 1
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset DISPLAY
mkdir -p "$(dirname "$prefix")"
# One first start of the prefix, even when several tests begin at once.
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
) 9>"$prefix.lock"
exec xvfb-run -a -s "-screen 0 1024x768x24" wine "$@"
