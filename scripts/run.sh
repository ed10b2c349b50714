#!/usr/bin/env bash
# Builds Corvane and starts it: the desktop window when a display is there, else corvane-cli.
# Usage: scripts/run.sh [SAVE-FOLDER]          (the window)
#        scripts/run.sh listen|connect ...      (corvane-cli with these arguments)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
targets=(--target corvane-cli)
# The window is built where Qt 6 was found.
help=$(cmake --build build --target help 2>/dev/null || true)
if grep -qx '\.\.\. corvane' <<<"$help"; then targets+=(--target corvane); fi
cmake --build build -j"$(nproc)" "${targets[@]}" >&2
case "${1:-}" in
  listen|connect|--help|-h) exec build/corvane-cli "$@" ;;
esac
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/corvane ]; then
  exec build/corvane "$@"
fi
echo "No display: starting corvane-cli (see --help)." >&2
exec build/corvane-cli "${@:---help}"
