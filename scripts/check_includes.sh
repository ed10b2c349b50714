#!/usr/bin/env bash
# Checks that every include of the program's own headers points down the layers:
#   platform < ui < framework < link (the wire units) < app/mywnd.h
#     < receive, send, status, link/connection (the window's subsystems) < app < programs
# A file may include its own folder and any layer below its own; the window's subsystems do not
# include one another. tests/ and bench/ may include anything. Prints each include that points
# up or sideways and exits 1 if there is one.
set -uo pipefail
cd "$(dirname "$0")/.."

rank() {  # rank PATH: the layer of a file or header
  case "$1" in
    platform/*) echo 0 ;;
    ui/*) echo 1 ;;
    framework/*) echo 2 ;;
    link/connection.*) echo 5 ;;
    link/*) echo 3 ;;
    app/mywnd.h) echo 4 ;;
    receive/* | send/* | status/*) echo 5 ;;
    app/*) echo 6 ;;
    programs/*) echo 7 ;;
    *) echo -1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=$(rank "$file")
  [ "$from" -lt 0 ] && continue
  dir=${file%/*}
  while IFS= read -r inc; do
    to=$(rank "$inc")
    [ "$to" -lt 0 ] && continue
    [ "${inc%/*}" = "$dir" ] && [ "$to" -le "$from" ] && continue
    case "$dir/" in "${inc%/*}/"*) continue ;; esac       # a folder's own subfolders (platform/posix)
    case "${inc%/*}/" in "$dir/"*) continue ;; esac
    if [ "$to" -ge "$from" ]; then
      echo "$file includes $inc, which is not below it"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.h' '*.cpp' | grep -v -E '^(tests|bench|resources)/')
exit $bad
