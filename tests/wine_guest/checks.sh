#!/bin/sh
# Runs inside the Wine guest, in the host's root: the Windows bridge through
# Wine's WinMM driver on the real kernel sequencer, against aseqdump.
#   checks.sh WINDOWS_BUILD LINUX_BUILD WINEPREFIX
# Wine differs from Windows where doc/windows.md says: it wraps every long
# message in F0 ... F7, marks it done at once, sees no hot-plug and may crash
# as a process exits. So only what both agree on is checked, and each exit
# status comes back through `wine cmd /c`, which hands it over crash or not.
windows=$1 linux=$2
export WINEPREFIX=$3 WINEDEBUG=-all HOME=/tmp
failures=0
fail() { echo "guest: FAIL $*"; failures=$((failures + 1)); }
# Run from the guest's own memory: an executable mapped from the 9p share
# came in with pages of zeros.
cp "$windows/vellodar.exe" /tmp/vellodar.exe
bridge() { wine cmd /c 'Z:\tmp\vellodar.exe' "$@" 2>>/tmp/wine.txt; }

wineserver -p
wine wineboot >/dev/null 2>&1
# Wine reads the device list once per process: the port comes first.
aseqdump > /tmp/dump.txt 2>&1 &
dump=$!
sleep 1

bridge --list > /tmp/list.txt
status=$?
echo "guest: vellodar.exe --list (status $status):"
sed 's/^/guest:   /' /tmp/list.txt
[ "$status" -eq 0 ] || fail "--list exited $status"
[ -s /tmp/list.txt ] || tail -20 /tmp/wine.txt | sed 's/^/guest:   wine: /'
grep -q 'aseqdump' /tmp/list.txt || fail "--list shows no aseqdump device"
grep -q 'Midi Through' /tmp/list.txt || fail "--list shows no Midi Through device"

printf 'aseqdump\t90 3C 64\naseqdump\tF0 7E 7F 06 01 F7\nNope\t90 3C 64\n' | bridge > /tmp/out.txt
status=$?
[ "$status" -eq 0 ] || fail "exit status $status at the end of input"
[ "$(cat /tmp/out.txt)" = "$(printf 'ready\nmissing: Nope')" ] || fail "status lines: $(od -c /tmp/out.txt | head -3)"
sleep 1
grep -q 'Note on.*0, note 60, velocity 100' /tmp/dump.txt || fail "no note on reached aseqdump"
grep -q 'System exclusive.*F0 7E 7F 06 01 F7' /tmp/dump.txt || fail "the SysEx did not reach aseqdump whole"
grep -E 'Note on|System exclusive' /tmp/dump.txt | sed 's/^/guest:   aseqdump: /'

# The figures, printed and not judged: a thousand short messages through
# Wine's WinMM driver and through the Linux build, each counted as aseqdump
# receives them. The times run from start to exit: Wine's start-up takes
# seconds under emulation.
i=0
: > /tmp/thousand.txt
while [ $i -lt 1000 ]; do printf 'aseqdump\t90 %02X 40\n' $((i % 128)) >> /tmp/thousand.txt; i=$((i + 1)); done
for build in windows linux; do
  before=$(grep -c 'Note on' /tmp/dump.txt)
  start=$(date +%s.%N)
  if [ $build = windows ]; then bridge < /tmp/thousand.txt > /dev/null; else "$linux/vellodar" < /tmp/thousand.txt > /dev/null; fi
  end=$(date +%s.%N)
  sleep 2
  got=$(($(grep -c 'Note on' /tmp/dump.txt) - before))
  echo "guest: 1,000 short messages, $build build: $(echo "$end - $start" | bc) s, $((1000 - got)) lost"
done

kill $dump
[ "$failures" -eq 0 ]
