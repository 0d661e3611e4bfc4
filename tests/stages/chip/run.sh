#!/usr/bin/env bash
# The bootloader on an emulated chip: builds firmware/ with avr-gcc and avr-chip (an
# ATmega168 on libsimavr with its USART on a pty), then runs the real flashline against
# the chip: onto a chip holding only the bootloader, again through the application's
# hand-over, the full image, a reset, a bootloader that refuses lines, a flashing killed
# part-way and run again, an application that talks right after the end record, and bad
# records typed at the bootloader by hand, faults on the line and resets; each other chip
# of firmware/chips/ (the ATmega164PA) with its own builds, bare and then through the
# hand-over; then a soak of flashings, each with one seeded fault on the line. The
# numbers of each chip come from its file (build/firmware/chip.env and
# build/firmware/CHIP/chip.env). After each: the chip's flash byte
# for byte against the image (the application's pages as flashline sends them, the rest
# erased, the boot section untouched) and the application's line in the chip's log. One
# line per scenario, then "N passed, N failed"; the exit status is non-zero when any
# failed.
#
#   tests/stages/chip/run.sh [--real-time] [--soak FLASHINGS] [--seed SEED] [--soak-only]
#
# --real-time: the chip keeps to wall time. --soak: how many flashings the soak makes
# (200; 0: none), from SEED (1); --soak-only: the soak without the scenarios before it.
#
# Without avr-gcc, avr-libc or libsimavr the stage is skipped, saying so; with CI=true
# it fails.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"

pace=()
soak_flashings=200
soak_seed=1
scenarios=true
while [ $# -gt 0 ]; do
  case $1 in
  --real-time) pace=(--real-time) ;;
  --soak) soak_flashings=$2 && shift ;;
  --seed) soak_seed=$2 && shift ;;
  --soak-only) scenarios=false ;;
  *) echo "usage: $0 [--real-time] [--soak FLASHINGS] [--seed SEED] [--soak-only]" >&2 && exit 2 ;;
  esac
  shift
done

missing=()
not_found avr-gcc avr-objcopy cmake objcopy od awk
[ -f /usr/lib/avr/include/avr/io.h ] || missing+=(avr-libc)
[ -f /usr/include/simavr/sim_avr.h ] || missing+=(libsimavr-dev)
[ ${#missing[@]} -eq 0 ] || skip_stage "the chip tests" "${missing[*]} not found"

echo "chip: building flashline, the firmware and the emulated chip"
[ -f build/CMakeCache.txt ] || cmake --preset ci >/dev/null
# Configured again, so that a build folder made before avr-gcc or libsimavr came finds them.
cmake build >/dev/null
cmake --build build --target flashline avr-chip firmware >build/chip-build.log 2>&1 ||
  { cat build/chip-build.log; exit 1; }
flashline=build/flashline
chip=build/tests/stages/chip/avr-chip
fw=build/firmware
# The chip's numbers, from its file in firmware/chips/.
# shellcheck source=/dev/null
. "$fw/chip.env"

work=$(mktemp -d "${TMPDIR:-/tmp}/flashline-chip.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

erased() {
  head -c "$1" /dev/zero | tr '\0' '\377'
}

# boot_section HEX NAME: the boot section of the bootloader's build HEX, erased to the
# end of the flash, into $work/NAME.section.
boot_section() {
  objcopy -I ihex -O binary "$1" "$work/$2.bin"
  size=$(stat -c %s "$work/$2.bin")
  { cat "$work/$2.bin"; erased $((CHIP_BOOT_SIZE - size)); } >"$work/$2.section"
  [ "$(stat -c %s "$work/$2.section")" -eq "$CHIP_BOOT_SIZE" ] || {
    echo "chip: $2 is $size bytes, more than its $CHIP_BOOT_SIZE" >&2
    exit 1
  }
  echo "chip: $2: $size of $CHIP_BOOT_SIZE bytes"
}
for boot in bootloader bootloader-refusing bootloader-quick; do
  boot_section "$fw/$boot.hex" "$boot"
done

# The full image: version 3 of the application, then bytes of a fixed pseudo-random run
# up to the boot section, every page of the application section.
full_pages=$((CHIP_BOOT_START / CHIP_PAGE_SIZE))
objcopy -I ihex -O binary "$fw/example-v3.hex" "$work/v3.bin"
awk -v n=$((CHIP_BOOT_START - $(stat -c %s "$work/v3.bin"))) \
  'BEGIN { x = 1; for (i = 0; i < n; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%c", int(x / 65536) % 256 } }' |
  cat "$work/v3.bin" - >"$work/full.bin"
objcopy -I binary -O ihex "$work/full.bin" "$work/full.hex"
for version in 1 2 3; do
  cp "$fw/example-v$version.hex" "$work/v$version.hex"
done

# expected HEX BOOT: the flash after HEX (an image from address 0) went onto a chip
# whose boot section holds BOOT: its pages as flashline sends them (the last filled
# with 00), the rest of the application section erased, then the boot section.
expected() {
  local bin=$work/expected.app size pages
  objcopy -I ihex -O binary "$1" "$bin"
  size=$(stat -c %s "$bin")
  pages=$(((size + CHIP_PAGE_SIZE - 1) / CHIP_PAGE_SIZE))
  {
    cat "$bin"
    head -c $((pages * CHIP_PAGE_SIZE - size)) /dev/zero
    erased $((CHIP_BOOT_START - pages * CHIP_PAGE_SIZE))
    cat "$work/$2.section"
  }
}

run=
keep_failure() {
  if [ -n "$run" ]; then
    mkdir -p build/chip-failures
    cp -r "$run" build/chip-failures/
    echo "    its files: build/chip-failures/${run##*/}"
  fi
}

# start_chip AVR-CHIP-OPTION...: a chip in a new folder $run; sets chip_pid, port.
start_chip() {
  run=$(mktemp -d "$work/run.XXXXXX")
  mkfifo "$run/chip.out"
  "$chip" "${pace[@]}" --timeout 600 --dump "$run/flash.bin" --log "$run/chip.log" \
    --wire "$run/wire.log" "$@" >"$run/chip.out" 2>"$run/chip.err" &
  chip_pid=$!
  pids+=("$chip_pid")
  local fd
  exec {fd}<"$run/chip.out"
  port=$(port_line "$fd") || problem "the chip gave no port: $(cat "$run/chip.err")"
  exec {fd}<&-
}

# stop_chip: ends the chip, which writes its flash to $run/flash.bin.
stop_chip() {
  local status=0
  kill -TERM "$chip_pid" 2>/dev/null || true
  wait "$chip_pid" || status=$?
  [ "$status" -eq 0 ] || problem "the chip ended with status $status: $(cat "$run/chip.err")"
}

# seen COUNT TEXT FILE: waits up to 30 s until FILE holds COUNT lines with TEXT (any
# line for an empty TEXT).
seen() {
  local fd pid found
  exec {fd}< <(exec timeout 30 tail -n +1 -f "$3")
  pid=$!
  found=$(grep -c -m "$1" -F -- "$2" <&"$fd" || true)
  kill "$pid" 2>/dev/null || true
  exec {fd}<&-
  [ "$found" -ge "$1" ]
}

banner() {
  printf 'flashline example application version %s' "$1"
}

# application_seen COUNT VERSION: the chip's log shows the application's line COUNT times.
application_seen() {
  seen "$1" "$(banner "$2")" "$run/chip.log" ||
    problem "the application's line for version $2 not seen $1 time(s) in the chip's log:" \
      "$(cat -A "$run/chip.log" | tail -n 3)"
}

# flash HEX [WANT_STDOUT_START]: the real flashline through the chip's port; status 0.
flash() {
  local status=0
  timeout 300 "$flashline" "$port" "$1" >"$run/out" 2>"$run/err" || status=$?
  [ "$status" -eq 0 ] || problem "flashline: exit status $status: $(cat "$run/out" "$run/err")"
  if [ -n "${2:-}" ] && [[ "$(cat "$run/out")" != "$2"* ]]; then
    problem "flashline's output does not begin as expected:" "$(cat -A "$run/out" | head -n 3)"
  fi
}

# flash_equal HEX BOOT: the chip's flash is the image of HEX with BOOT's section.
flash_equal() {
  expected "$1" "$2" >"$run/expected.bin"
  cmp -s "$run/expected.bin" "$run/flash.bin" ||
    problem "the chip's flash differs from the image: $(cmp "$run/expected.bin" "$run/flash.bin" 2>&1 | head -n 1)"
}

started=$EPOCHREALTIME
seconds() {
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
}

record() { # ADDRESS BYTE [COUNT_GIVEN [CHECKSUM_DELTA]]: a 16-byte data record of BYTE.
  local line sum=$((16 + ($1 >> 8) + ($1 & 255))) i
  printf -v line ':%02X%04X00' "${3:-16}" "$1"
  for ((i = 0; i < 16; i++)); do
    printf -v line '%s%02X' "$line" "$2"
    sum=$((sum + $2))
  done
  sum=$((sum + ${3:-16} - 16))
  printf '%s%02X' "$line" $((((256 - (sum & 255)) + ${4:-0}) & 255))
}

# open_session: the flash request typed on the line (fd $line) until "$" comes back.
open_session() {
  local reply=
  exec {line}<>"$port"
  for _ in 1 2 3; do
    printf '$' >&"$line"
    IFS= read -r -N 1 -t 10 -u "$line" reply || true
    [ "$reply" != '$' ] || break
  done
  [ "$reply" = '$' ] || problem "no '\$' from the bootloader: '$reply'"
}

say() { # LINE WANT: sends LINE with CR LF, the answer must be WANT (without CR LF).
  local answer=
  printf '%s\r\n' "$1" >&"$line"
  IFS= read -r -t 10 -u "$line" answer || true
  [ "$answer" = "$2"$'\r' ] || problem "$1: answered '${answer%$'\r'}', expected '$2'"
}

if $scenarios; then

t0=$EPOCHREALTIME
start_chip --firmware "$fw/bootloader.elf"
flash "$work/v1.hex" "$START"
application_seen 1 1
stop_chip
flash_equal "$work/v1.hex" bootloader
cp "$run/flash.bin" "$work/a.bin"
report "a chip with only the bootloader: version 1 written, then started" "$(seconds "$t0") s"

t0=$EPOCHREALTIME
start_chip --flash "$work/a.bin"
application_seen 1 1
flash "$work/v2.hex" "$HANDOVER"
application_seen 1 2
stop_chip
flash_equal "$work/v2.hex" bootloader
report "the application running: its '+' hand-over, version 2" "$(seconds "$t0") s"
cp "$run/flash.bin" "$work/b.bin"

t0=$EPOCHREALTIME
start_chip --flash "$work/b.bin"
application_seen 1 2
flash "$work/full.hex" "$HANDOVER"
application_seen 1 3
stop_chip
flash_equal "$work/full.hex" bootloader
report "the full image, $full_pages pages" "$(seconds "$t0") s"
cp "$run/flash.bin" "$work/c.bin"

t0=$EPOCHREALTIME
start_chip --flash "$work/c.bin"
application_seen 1 3
kill -USR1 "$chip_pid"
application_seen 2 3
flash "$work/v1.hex" "$HANDOVER"
application_seen 1 1
stop_chip
flash_equal "$work/v1.hex" bootloader
report "a reset starts the application; a smaller image then leaves the rest erased" "$(seconds "$t0") s"
cp "$run/flash.bin" "$work/d.bin"

t0=$EPOCHREALTIME
start_chip --flash "$work/d.bin" --firmware "$fw/bootloader-refusing.elf"
application_seen 1 1
flash "$work/v2.hex" "$HANDOVER"
application_seen 1 2
refusals=$(grep -c "got invalid answer from $port 'ERRX" "$run/err" || true)
[ "$refusals" -gt 0 ] || problem "no refusal reported: $(cat "$run/err")"
stop_chip
flash_equal "$work/v2.hex" bootloader-refusing
report "a bootloader refusing every 7th line once: each sent again and taken" "$refusals refusals, $(seconds "$t0") s"

t0=$EPOCHREALTIME
start_chip --firmware "$fw/bootloader.elf"
"$flashline" "$port" "$work/full.hex" >"$run/killed.out" 2>&1 &
killed=$!
pids+=("$killed")
seen 300 '' "$run/wire.log" || problem "the killed flashing never reached record 300"
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
# The record the chip still has on its line is answered before the next run opens the
# port: every line it received has its one answer. The close that lifts a dead
# program's exclusive use of a real port never comes here, where the chip keeps the
# pty open: the chip lifts it on SIGHUP.
lines=$(tr -cd '\n' <"$run/wire.log" | wc -c)
seen "$lines" '' "$run/chip.log" || problem "the chip did not answer the $lines lines it received"
kill -HUP "$chip_pid"
seen 1 "exclusive use lifted" "$run/chip.err" || problem "the chip did not lift the exclusive use"
flash "$work/full.hex" "$START"
application_seen 1 3
stop_chip
flash_equal "$work/full.hex" bootloader
report "a flashing killed part-way, then run again" "killed after $lines lines, $(seconds "$t0") s"

t0=$EPOCHREALTIME
start_chip --firmware "$fw/bootloader-quick.elf"
flash "$work/v1.hex" "$START"
application_seen 1 1
# The line right after the end record's answer, with no gap, as the chip sent it.
[ "$(tr -d '\r' <"$run/chip.log" | tail -n 2 | head -n 1)" = OK3 ] ||
  problem "the application's line did not follow the end record's answer"
stop_chip
flash_equal "$work/v1.hex" bootloader-quick
report "the application's banner right after the end record's answer" "$(seconds "$t0") s"

# Bad records typed at the bootloader: refused, with a line not beginning with OK, and
# stored nowhere: a wrong checksum, count or format, a "$" among the digits, a record at
# the boot section's start, one reaching it, one leaving its page, an address record, a
# start record. Page 0 gets good records of 00 but one refused in two ways, in the slot at
# 0x0030; the end record then writes the page without it (0x0030 to 0x003F erased) and
# erases the rest of the application section.
t0=$EPOCHREALTIME
start_chip --flash "$work/a.bin"
open_session
for ((address = 0; address < CHIP_PAGE_SIZE; address += 16)); do
  [ "$address" -eq $((0x30)) ] || say "$(record "$address" 0)" OK1
done
say "$(record 0x30 0x55 16 1)" ERRC
say "$(record 0x30 0x55 15)" ERRL
say "$(record 0x30 0x55 17)" ERRL
say ':10003000' ERRF
say ":1000300055555555555555555555555555555555\$0" ERRF
say "$(record "$CHIP_BOOT_START" 0x55)" ERRA
say "$(record $((CHIP_BOOT_START - 8)) 0x55)" ERRA
say "$(record $((CHIP_PAGE_SIZE - 8)) 0x55)" ERRA
say ':020000021000EC' ERRT
say ':0400000500003800BF' ERRT
say ':00000001FF' OK3
exec {line}<&-
stop_chip
{ head -c 48 /dev/zero; erased 16; head -c $((CHIP_PAGE_SIZE - 64)) /dev/zero; erased $((CHIP_BOOT_START - CHIP_PAGE_SIZE)); cat "$work/bootloader.section"; } \
  >"$run/expected.bin"
cmp -s "$run/expected.bin" "$run/flash.bin" ||
  problem "the chip's flash is not page 0 without the refused record: $(cmp "$run/expected.bin" "$run/flash.bin" 2>&1)"
report "bad checksum, length, format, address and type typed by hand: refused, stored nowhere" "$(seconds "$t0") s"

# A page sent in two visits with another page between them: page 0's first half, page 1
# whole, page 0's second half. Both halves of page 0 are kept.
t0=$EPOCHREALTIME
start_chip --flash "$work/a.bin"
open_session
half=$((CHIP_PAGE_SIZE / 2))
for ((address = 0; address < half; address += 16)); do
  say "$(record "$address" 0)" OK1
done
say "$(record "$CHIP_PAGE_SIZE" 0)" OK2
for ((address = CHIP_PAGE_SIZE + 16; address < 2 * CHIP_PAGE_SIZE - 16; address += 16)); do
  say "$(record "$address" 0)" OK1
done
say "$(record $((2 * CHIP_PAGE_SIZE - 16)) 0)" OK3
for ((address = half; address < CHIP_PAGE_SIZE; address += 16)); do
  say "$(record "$address" 0)" OK1
done
say ':00000001FF' OK3
exec {line}<&-
stop_chip
{ head -c $((2 * CHIP_PAGE_SIZE)) /dev/zero; erased $((CHIP_BOOT_START - 2 * CHIP_PAGE_SIZE)); cat "$work/bootloader.section"; } >"$run/expected.bin"
cmp -s "$run/expected.bin" "$run/flash.bin" ||
  problem "the chip's flash is not pages 0 and 1 of zeros: $(cmp "$run/expected.bin" "$run/flash.bin" 2>&1)"
report "a page sent in two visits, another page between them: both kept" "$(seconds "$t0") s"

# The byte of record 300 that is the first "4" of its data, as it goes over the line
# after the flash request: "4" (0x34) arrives as "$" (0x24). The record is refused and
# sent again; nothing written before is lost.
t0=$EPOCHREALTIME
record_300=$(sed -n 301p "$work/full.hex")
[[ $record_300 == :1012C000* ]] || problem "record 300 of the full image is not at 0x12C0: $record_300"
digits=${record_300:9:32}
prefix=${digits%%4*}
[ "$prefix" != "$digits" ] || problem "record 300 holds no 4 among its data: $record_300"
start_chip --firmware "$fw/bootloader.elf" --flip $((1 + 300 * 45 + 9 + ${#prefix})):0x10
flash "$work/full.hex" "$START"
grep -q "'ERRF" "$run/err" || problem "the flipped record was not refused: $(cat "$run/err")"
application_seen 1 3
stop_chip
flash_equal "$work/full.hex" bootloader
report "a 4 turned into \$ in record 300: refused, sent again, the full image kept" "$(seconds "$t0") s"

# A run after one cut off in the middle of a line: its "$" comes after the line has been
# quiet for a while, and is the flash request, not a bad character of that line.
t0=$EPOCHREALTIME
start_chip --firmware "$fw/bootloader.elf"
printf ':100000000C94' >"$port"
# The silence after the cut-off line is what is tested: less than the second after
# which the bootloader answers a line whose end never came.
sleep 0.4
flash "$work/v2.hex" "$START"
application_seen 1 2
stop_chip
flash_equal "$work/v2.hex" bootloader
report "a \$ after a line cut off and a silence: the flash request" "$(seconds "$t0") s"

# A file with nothing below the boot section, the bootloader's own: the end record alone. The
# application is not touched and starts again.
t0=$EPOCHREALTIME
start_chip --flash "$work/a.bin"
application_seen 1 1
flash "$fw/bootloader.hex" "$HANDOVER"
application_seen 2 1
stop_chip
flash_equal "$work/v1.hex" bootloader
report "the end record alone (the bootloader's HEX as the file): nothing erased" "$(seconds "$t0") s"

# An application that leaves Timer 1 in PWM mode hands over; the new one starts.
t0=$EPOCHREALTIME
start_chip --firmware "$fw/bootloader.elf" --firmware "$fw/example-timer1.elf"
application_seen 1 timer1
flash "$work/v2.hex" "$HANDOVER"
application_seen 1 2
stop_chip
flash_equal "$work/v2.hex" bootloader
report "the application left Timer 1 in PWM: the new one starts all the same" "$(seconds "$t0") s"

# A reset in the middle of record 100 of the full image: what is in the flash never
# starts, the rest of the run is refused, and a later run completes the flashing.
t0=$EPOCHREALTIME
start_chip --flash "$work/a.bin" --reset-at $((2 + 100 * 45 + 20))
application_seen 1 1
"$flashline" "$port" "$work/full.hex" >"$run/killed.out" 2>&1 &
killed=$!
pids+=("$killed")
seen 1 "avr-chip: reset" "$run/chip.err" || problem "the chip was not reset"
seen 1 ERRS "$run/chip.log" || problem "the records after the reset were not refused: $(tail -c 200 "$run/chip.log" | cat -A)"
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
kill -HUP "$chip_pid"
seen 1 "exclusive use lifted" "$run/chip.err" || problem "the chip did not lift the exclusive use"
flash "$work/full.hex" "$START"
application_seen 1 3
stop_chip
for version in 1 3; do
  [ "$(grep -c -F "$(banner "$version")" "$run/chip.log")" -eq 1 ] ||
    problem "version $version started other than once:" "$(grep -a -F "$(banner '')" "$run/chip.log" | cat -A)"
done
flash_equal "$work/full.hex" bootloader
report "a reset in record 100: nothing starts, the next run completes it" "$(seconds "$t0") s"

# A receiver on the same line sends an NMEA sentence right after a reset: its "$" is no
# flasher, and the application starts a few seconds later.
t0=$EPOCHREALTIME
start_chip --flash "$work/a.bin"
application_seen 1 1
kill -USR1 "$chip_pid"
seen 1 "avr-chip: reset" "$run/chip.err" || problem "the chip was not reset"
printf '%sGPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76\r\n' '$' >"$port"
application_seen 2 1
stop_chip
flash_equal "$work/v1.hex" bootloader
report "an NMEA sentence right after a reset: the application starts" "$(seconds "$t0") s"

# Each other chip of firmware/chips/, with the builds of its folder: version 1 onto a
# chip holding only the bootloader, then version 2 through the application's hand-over.
for other in "$fw"/*/chip.env; do
  other=$(dirname "$other")
  # shellcheck source=/dev/null
  . "$other/chip.env"
  t0=$EPOCHREALTIME
  boot_section "$other/bootloader.hex" "$CHIP_MCU-bootloader"
  start_chip --mcu "$CHIP_MCU" --firmware "$other/bootloader.elf"
  flash "$other/example-v1.hex" "$START"
  application_seen 1 1
  flash "$other/example-v2.hex" "$HANDOVER"
  application_seen 1 2
  stop_chip
  flash_equal "$other/example-v2.hex" "$CHIP_MCU-bootloader"
  report "the $CHIP_TITLE: version 1 onto the bare chip, version 2 through the hand-over" "$(seconds "$t0") s"
done
# shellcheck source=/dev/null
. "$fw/chip.env"
fi

# The soak: flashing after flashing onto one chip, its flash carried from each to the
# next, each image version 1, 2 or 3 of the application (in turn) and up to 511 bytes of
# seeded noise after it, each run with one fault on the line at a seeded byte: a bit
# flipped, a byte dropped, a byte doubled, or a reset. Judged: a run that ends with status
# 0 leaves the chip holding the image and starting it; after any other end (flashline's
# own, or stopped when a reset cut the run off, as a user would stop it), one more run
# without faults must do so.
soak() {
  local flashings=$1 i version size pages bytes at kind fault status flasher watcher
  local clean=0 zero=0 again=0 lost=0
  local -A kinds=()
  local from=(--firmware "$fw/bootloader.elf")
  RANDOM=$2
  for version in 1 2; do
    objcopy -I ihex -O binary "$fw/example-v$version.hex" "$work/v$version.bin"
  done
  for ((i = 1; i <= flashings; i++)); do
    version=$((i % 3 + 1))
    size=$((RANDOM % 512))
    awk -v n="$size" -v seed="$RANDOM" \
      'BEGIN { srand(seed); for (i = 0; i < n; i++) printf "%c", int(rand() * 256) }' |
      cat "$work/v$version.bin" - >"$work/soak.image"
    objcopy -I binary -O ihex "$work/soak.image" "$work/soak.hex"
    pages=$((($(stat -c %s "$work/soak.image") + CHIP_PAGE_SIZE - 1) / CHIP_PAGE_SIZE))
    bytes=$((2 + pages * (CHIP_PAGE_SIZE / 16) * 45 + 13))
    at=$(((RANDOM * 32768 + RANDOM) % bytes))
    case $((RANDOM % 20)) in
    [0-6]) kind=flip fault=(--flip "$at:$((1 << (RANDOM % 8)))") ;;
    [7-9] | 1[01]) kind=drop fault=(--drop "$at") ;;
    1[2-6]) kind=double fault=(--double "$at") ;;
    *) kind=reset fault=(--reset-at "$at") ;;
    esac
    kinds[$kind]=$((${kinds[$kind]:-0} + 1))
    start_chip "${from[@]}" "${fault[@]}"
    timeout 120 "$flashline" "$port" "$work/soak.hex" >"$run/out" 2>"$run/err" &
    flasher=$!
    grep -q -m 1 'avr-chip: reset' < <(exec tail -s 0.1 -n +1 -f --pid="$flasher" "$run/chip.err") &&
      kill -TERM "$flasher" 2>/dev/null &
    watcher=$!
    status=0
    wait "$flasher" || status=$?
    wait "$watcher" || true
    if [ "$status" -eq 0 ]; then
      zero=$((zero + 1))
      grep -q "invalid answer" "$run/err" || clean=$((clean + 1))
    else
      again=$((again + 1))
      if kill -USR2 "$chip_pid" 2>/dev/null && kill -HUP "$chip_pid" 2>/dev/null; then
        seen 1 "exclusive use lifted" "$run/chip.err" || problem "the chip did not lift the exclusive use"
        flash "$work/soak.hex"
      else
        problem "the chip ended during the run: $(cat "$run/chip.err")"
      fi
    fi
    application_seen 1 "$version"
    stop_chip
    flash_equal "$work/soak.hex" bootloader
    if [ ${#problems[@]} -gt 0 ]; then
      lost=$((lost + 1))
      problem "flashing $i (seed $2): ${fault[*]} into $bytes bytes, status $status"
      break
    fi
    cp "$run/flash.bin" "$work/soak.bin"
    from=(--flash "$work/soak.bin")
    rm -rf "$run"
    run=
  done
  soak_note="$((i - 1)) of $flashings flashings from seed $2 ($(for k in flip drop double reset; do printf '%s %s, ' "${kinds[$k]:-0}" "$k"; done)"
  soak_note+="$zero ended 0 ($clean without a refusal), $again completed by one more run, $lost lost"
}

if [ "$soak_flashings" -gt 0 ]; then
  t0=$EPOCHREALTIME
  soak "$soak_flashings" "$soak_seed"
  report "soak: one fault on the line each flashing" "$soak_note, $(seconds "$t0") s"
fi

echo "chip: $(seconds "$started") s"
summary
