# What the bench scripts share: a work folder that goes at exit with the processes started into
# pids, times and medians, free ports and the wait for a listener. Sourced from the repository's
# root by each script: . bench/lib.sh

# bench_work NAME [SIGNAL]: makes the folder $work (under BENCH_TMP, default /tmp); at exit the
# processes in pids get SIGNAL (default KILL) and the folder is removed.
bench_work() {
  work=$(mktemp -d "${BENCH_TMP:-/tmp}/corvane-$1-XXXXXX")
  pids=()
  bench_signal=${2:-KILL}
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill -s "$bench_signal" "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}

now() { date +%s.%N; }
# back_pages MIB: writes and deletes a scratch file of MIB MiB in $work (0: nothing). On a
# virtual machine that hands freed memory back to its host at once (free page reporting, see
# /sys/module/page_reporting), page cache that is not in use is not backed by the host, and the
# first writes into it cost several times a copy: the receiver of a 1 GiB copy spent 2.5 s instead
# of 0.2 s in the kernel's page copy, and which copy met such memory was a matter of the order of
# the runs. Called right before a timed copy, the scratch file makes that memory backed again, the
# same for every program measured.
back_pages() {
  [ "$1" -gt 0 ] || return 0
  head -c "$1M" /dev/zero > "$work/scratch"
  rm -f "$work/scratch"
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# The median of the numbers given (an odd count gives the middle one, an even the mean of two).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
smallest() { printf '%s\n' "$@" | sort -g | head -n 1; }

# True once something listens on the TCP port, IPv4 or IPv6 (a listener without --bind takes both
# in one socket, which shows only in /proc/net/tcp6). A program may log that it waits before its
# socket listens, so the scripts wait for this, not for a log line.
listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# cpu_ticks: the processors' busy and stolen ticks so far ("BUSY STEAL", from /proc/stat). On a
# virtual machine the host may take a large share of the time while a bench runs; then every
# figure of that run is slower, and ratios between runs far apart mean little.
cpu_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $9; found = 1; exit } END { if (!found) print "0 0" }' /proc/stat 2>/dev/null; }
# steal_line BEFORE AFTER: one line on the share the host took between two cpu_ticks.
steal_line() {
  echo "$1 $2" | awk '{ b = $3 - $1; s = $4 - $2; if (b + s > 0) printf "host steal while measuring: %.0f%% of the processor time this machine used (0%% on a quiet host)\n", 100 * s / (b + s) }'
}
# quiet_wait: with BENCH_QUIET=1, waits until the host takes less than 5% of a short busy probe
# (four busy loops for a second), at most BENCH_QUIET_WAIT seconds (default 120), so that the round
# that follows starts on a quiet host; the host's share can swing from none to half within minutes.
# Without BENCH_QUIET=1 it does nothing.
quiet_wait() {
  [ "${BENCH_QUIET:-0}" = 1 ] || return 0
  local until a b probes i
  until=$(($(date +%s) + ${BENCH_QUIET_WAIT:-120}))
  while :; do
    a=$(cpu_ticks)
    probes=()
    for i in 1 2 3 4; do
      timeout 1 sh -c 'while :; do :; done' &
      probes+=("$!")
    done
    wait "${probes[@]}" 2>/dev/null || true
    b=$(cpu_ticks)
    echo "$a $b" | awk '{ b = $3 - $1; s = $4 - $2; exit !(b + s > 0 && 100 * s / (b + s) < 5) }' && return 0
    [ "$(date +%s)" -lt "$until" ] || { echo "  (the host stayed busy; going on)" >&2; return 0; }
    sleep 2
  done
}
# Ports above the range the system hands out for outgoing connections (and above the tests' own
# range), so that neither a client socket nor a test running meanwhile holds the one picked.
read -r _ port_top < /proc/sys/net/ipv4/ip_local_port_range
port_lo=$((port_top + 1)); port_n=$((65535 - port_top))
if [ "$port_n" -lt 500 ]; then port_lo=40000; port_n=2000; fi
free_port() {
  local p
  while :; do
    p=$((port_lo + RANDOM % port_n))
    listening "$p" || { echo "$p"; return; }
  done
}
# Waits up to 10 s until the port listens; false (with a line) when it does not.
wait_listening() {
  local i
  for i in $(seq 1 1000); do
    listening "$1" && return 0
    sleep 0.01
  done
  echo "nothing listens on port $1" >&2
  return 1
}
