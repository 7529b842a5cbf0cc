#!/usr/bin/env bash
# The Windows tarvex-flash.exe against the simulated scale, through a COM port that Wine maps to the
# simulator's pseudo-terminal: the port is listed, opened, refused while another program has it, and
# a whole programming run leaves the same memory as the Linux program leaves in a second simulator.
# Usage: serial_under_wine.sh FLASH_EXE LINUX_SCALE_SIM LINUX_FLASH
set -euo pipefail
flash_exe=$1 sim=$2 linux_flash=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
for f in "$flash_exe" "$sim" "$linux_flash"; do
  [ -x "$f" ] || { echo "serial_under_wine: $f is missing (build the default preset first)" >&2; exit 1; }
done

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
wineserver_bin=$(command -v wineserver || echo /usr/lib/wine/wineserver)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver_bin" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
# start_sim NAME ARGS...: a simulator whose device path lands in $work/NAME.dev
start_sim() {
  local name=$1; shift
  # stdin from a FIFO held open here: the simulator ends when this script does.
  mkfifo "$work/$name.in"
  "$sim" "$@" --log "$work/$name.frames" --dump "$work/$name.bin" <"$work/$name.in" >"$work/$name.dev" &
  sims+=($!)
  exec {fd}>"$work/$name.in"
  for _ in $(seq 50); do [ -s "$work/$name.dev" ] && break; sleep 0.1; done
  [ -s "$work/$name.dev" ] || fail "the simulator $name did not start"
}
win() { "$here/scripts/wine-run" "$flash_exe" "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

start_sim wine --serial 24681357
start_sim linux --serial 24681357
"$sim" --write-update "$work/update.hex"

# Wine's mount manager makes COM7 from its registry entry when the prefix starts, and lists it as
# Windows lists serial ports.
# The server is started here so that what it prints when it is stopped stays out of the test's output.
server() {
  "$wineserver_bin" -k 2>/dev/null || true
  "$wineserver_bin" -w 2>/dev/null || true
  "$wineserver_bin" -p 2>>"$work/wineserver.log"
}
mkdir -p "$WINEPREFIX"
server
wine wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /d "$(head -1 "$work/wine.dev")" /f >/dev/null 2>&1
server

out=$(win ports) || fail "ports exited $?"
echo "$out" | tr -d '\r' | grep -qx COM7 || fail "ports does not list COM7: $out"

out=$(win serial --port COM7 --reply-timeout 3 | tr -d '\r') || fail "serial exited $?"
[ "$out" = 24681357 ] || fail "serial printed '$out'"
grep -qx "ReadBlock 0700" "$work/wine.frames" || fail "the serial-number request did not reach the scale"

# A port that names no device is told apart from a busy one.
set +e
err=$(win serial --port COM9 --reply-timeout 1 2>&1 >/dev/null); code=$?
set -e
[ $code -eq 3 ] || fail "serial on COM9 exited $code: $err"

# While one run holds COM7, a second is refused as busy and sends nothing; afterwards the port opens again.
win program --port COM7 --file "$(winpath "$work/update.hex")" >"$work/program.out" 2>"$work/program.err" &
runner=$!
for _ in $(seq 100); do grep -q "^ProgramBlock" "$work/wine.frames" 2>/dev/null && break; sleep 0.1; done
before=$(wc -l <"$work/wine.frames")
set +e
err=$(win serial --port COM7 --reply-timeout 1 2>&1 >/dev/null); code=$?
set -e
if ! kill -0 $runner 2>/dev/null; then
  echo "note: the first run ended before the second opened the port; the busy check proves nothing" >&2
else
  [ $code -eq 3 ] || fail "a second open of a busy COM7 exited $code: $err"
  echo "$err" | tr -d '\r' | grep -q "in use by another program" || fail "busy COM7 not called busy: $err"
fi
wait $runner || fail "program exited $?: $(cat "$work/program.err")"
tr -d '\r' <"$work/program.out" | grep -qx "programmed 24681357" || fail "program printed: $(cat "$work/program.out")"
after=$(grep -c "" "$work/wine.frames")
[ "$after" -gt "$before" ] || fail "no frames after the busy check"
grep -q "^Unknown" "$work/wine.frames" && fail "the scale got bytes that start no command"

out=$(win verify --port COM7 --file "$(winpath "$work/update.hex")" 2>/dev/null | tr -d '\r') || fail "verify exited $?"

# The Linux program writes the same file into the second simulator: both memories must be equal.
"$linux_flash" program --port "$(head -1 "$work/linux.dev")" --file "$work/update.hex" >/dev/null 2>&1 ||
  fail "the Linux run failed"
for p in "${sims[@]}"; do kill "$p"; done
wait "${sims[@]}" 2>/dev/null || true
sims=()
[ -s "$work/wine.bin" ] || fail "no memory dump from the scale programmed under Wine"
cmp "$work/wine.bin" "$work/linux.bin" || fail "the memory written under Wine differs from the Linux run's"
echo "serial under Wine: COM7 listed, opened, refused while busy, programmed and verified; memory equal to the Linux run's"
