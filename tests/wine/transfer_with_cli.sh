#!/bin/bash
# transfer_with_cli.sh RUN_WINE PREFIX win_transfer_test.exe corvane-cli WORKDIR [secure]
# Builds two trees with Japanese names, runs the Windows end under Wine (listening on a port of
# the system's choice) and corvane-cli connecting to it over 127.0.0.1, both sending at once,
# and compares what each end saved with what the other sent, byte for byte.
# With "secure" both ends get the same passphrase in CORVANE_SECRET (the secure channel).
set -u
run_wine=$1 prefix=$2 win_exe=$3 cli=$4 work=$5 mode=${6:-plain}
if [ "$mode" = secure ]; then export CORVANE_SECRET="wine cedar lantern"; else unset CORVANE_SECRET; fi
rm -rf "$work"
mkdir -p "$work/cli_src/tree/表/能力" "$work/win_src/tree2/ソフト" "$work/cli_save"
export LC_ALL=C
head -c 300000 /dev/urandom >"$work/cli_src/tree/表/データ.bin"   # several chunks
printf 'hello\r\n\x00\x1a' >"$work/cli_src/tree/表/能力/小.txt"
: >"$work/cli_src/tree/empty.txt"
head -c 70000 /dev/urandom >"$work/win_src/tree2/ソフト/画像.bin"
printf 'abc' >"$work/win_src/tree2/a.txt"
head -c 40000 /dev/urandom >"$work/win_src/単体.bin"

winwork="Z:$(printf '%s' "$work/" | tr / '\\')"
CORVANE_E2E_DIR="$winwork" "$run_wine" "$prefix" "$win_exe" >"$work/win.log" 2>&1 &
win_pid=$!

for _ in $(seq 1 600); do
  [ -s "$work/port.txt" ] && break
  kill -0 $win_pid 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/port.txt" ]; then
  echo "the Windows end did not start listening"; cat "$work/win.log"; kill $win_pid 2>/dev/null; exit 1
fi
port=$(tr -d '\r\n' <"$work/port.txt")
timeout 120 "$cli" connect "127.0.0.1:$port" "$work/cli_src/tree" --save "$work/cli_save" >"$work/cli.log" 2>"$work/cli.err"
cli_rc=$?
wait $win_pid
win_rc=$?
echo "--- Windows end (exit $win_rc)"; cat "$work/win.log"
echo "--- corvane-cli (exit $cli_rc)"; cat "$work/cli.log"
status=0
if [ "$mode" = plain ]; then
  # Both ends are Corvane programs: corvane-cli hears the Windows end's greeting and its features.
  grep -q "^相手: Corvane/1 " "$work/cli.log" || { echo "corvane-cli heard no greeting from the Windows end"; status=1; }
fi
if [ "$mode" = secure ]; then
  grep -q "パスワードを確認しました (暗号化)" "$work/cli.log" || { echo "corvane-cli did not authenticate"; status=1; }
  # On a processor with AES and carry-less multiply the Windows end offers AES-256-GCM records.
  if grep -qw aes /proc/cpuinfo && grep -qw pclmulqdq /proc/cpuinfo; then
    grep -q "^相手: Corvane/1 .* secure aes-gcm)" "$work/cli.log" || { echo "the Windows end did not offer aes-gcm"; status=1; }
  fi
fi
[ $cli_rc -eq 0 ] || { echo "corvane-cli failed"; status=1; }
[ $win_rc -eq 0 ] || { echo "the Windows end failed"; status=1; }
diff -r "$work/cli_src/tree" "$work/win_save/tree" || { echo "Linux -> Windows differs"; status=1; }
diff -r "$work/win_src/tree2" "$work/cli_save/tree2" || { echo "Windows -> Linux differs"; status=1; }
cmp "$work/win_src/単体.bin" "$work/cli_save/単体.bin" || status=1
exit $status
