#!/usr/bin/env bash
# Fuzzes the receiving side (every packet a peer may send, down to the files written) for a set
# time. Usage: bench/fuzz.sh [SECONDS] (default 600) [libFuzzer options...]
# Builds into build-fuzz with clang++. FUZZ_FORK=N runs N processes at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift $(($# > 0 ? 1 : 0))
exec bash "$root/tests/fuzz/run_fuzz.sh" "$seconds" "$root/build-fuzz" clang++ "$@"
