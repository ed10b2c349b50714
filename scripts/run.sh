#!/usr/bin/env bash
# Builds Corvane and starts it: the desktop window when a display is there, else corvane-cli
# listening for a peer.
# Usage: scripts/run.sh [SAVE-FOLDER]          (the window; without a display corvane-cli listen)
#        scripts/run.sh listen|connect ...      (corvane-cli with these arguments)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run >&2
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF >build-run.log 2>&1 ||
  { cat build-run.log >&2; exit 1; }
targets=(--target corvane-cli)
# The window is built where Qt 6 was found.
help=$(cmake --build build-run --target help 2>/dev/null || true)
if grep -qx '\.\.\. corvane' <<<"$help"; then targets+=(--target corvane); fi
echo "Building (log: build-run.log)..." >&2
cmake --build build-run -j"$(nproc)" "${targets[@]}" >>build-run.log 2>&1 ||
  { tail -n 40 build-run.log >&2; exit 1; }
case "${1:-}" in
  listen|connect|--*|-h) exec build-run/corvane-cli "$@" ;;
esac
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build-run/corvane ]; then
  exec build-run/corvane "$@"
fi
save=${1:-Received Files}
cat >&2 <<EOT
No display: corvane-cli listens on port 10000 and saves what arrives in "$save".
On the other computer run:   corvane-cli connect THIS-COMPUTER [FILES...]
(THIS-COMPUTER: its name or address, for example $(hostname -I 2>/dev/null | awk '{print $1}')).
Ctrl-C ends it. More: build-run/corvane-cli --help
EOT
exec build-run/corvane-cli listen --stay --save "$save"
