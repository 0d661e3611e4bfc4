#!/usr/bin/env bash
# The full application image onto the emulated ATmega168 (build/tests/stages/chip/avr-chip,
# holding only the bootloader) at 9600 baud in real time, against the time the line
# itself needs for it: the figure beside bench/wire.sh's simulator.
#
#   bench/chip.sh [RUNS]     (default 1; a run takes about 48 s)
#
# Per run: the flasher's wall time and CPU time (from wait4), and the chip's CPU time
# over its whole run (from /proc, just before it is stopped). Needs the firmware and the chip built: cmake --build build --target avr-chip
# firmware (packages gcc-avr, avr-libc, simavr, libsimavr-dev).
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
runs="${1:-1}"
chip="$build_dir/tests/stages/chip/avr-chip"
bootloader="$build_dir/firmware/bootloader.elf"
for file in "$chip" "$bootloader"; do
  if [ ! -f "$file" ]; then
    echo "$(basename "$0"): $file is missing; build first: cmake --build build --target avr-chip firmware" >&2
    exit 2
  fi
done

make_application_image "$scratch/image.hex"
# The same line as bench/wire.sh's: the bootloader answers every record with a 5-byte
# line (OK1, or OK3 for a page's last record) as the simulator does.
line_bytes=$((1 + 1 + 896 * (45 + 5) + (13 + 5)))
limit_s=$(awk -v b="$line_bytes" -v t="$byte_us" 'BEGIN { printf "%.4f", b * t / 1e6 }')
echo "line: $line_bytes bytes x $byte_us us = $limit_s s"

for run in $(seq 1 "$runs"); do
  mkfifo "$scratch/chip.out.$run"
  chip_started=$EPOCHREALTIME
  "$chip" --real-time --timeout 300 --firmware "$bootloader" \
    >"$scratch/chip.out.$run" 2>"$scratch/chip.err.$run" &
  chip_pid=$!
  exec {fd}<"$scratch/chip.out.$run"
  IFS= read -r -t 20 -u "$fd" line || true
  port=${line#port: }
  status=0
  "$rusage" "$scratch/flashline.$run" "$flashline" "$port" "$scratch/image.hex" \
    >"$scratch/out.$run" 2>&1 || status=$?
  read -r -a fields <"/proc/$chip_pid/stat"
  chip_wall=$(awk -v a="$chip_started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  chip_cpu=$(awk -v u="${fields[13]}" -v s="${fields[14]}" -v hz="$(getconf CLK_TCK)" 'BEGIN { print (u + s) / hz }')
  kill -TERM "$chip_pid"
  wait "$chip_pid" || true
  exec {fd}<&-
  if [ "$status" -ne 0 ]; then
    echo "run $run: the flashing failed (status $status):" >&2
    cat "$scratch/out.$run" >&2
    exit 1
  fi
  read -r _ wall user sys _ <"$scratch/flashline.$run"
  awk -v wall="$wall" -v user="$user" -v sys="$sys" -v limit="$limit_s" -v run="$run" \
      -v cw="$chip_wall" -v cc="$chip_cpu" '
    BEGIN {
      printf "run %d: flashline wall %.3f s = %.4f x the line; CPU %.3f s; the chip: CPU %.3f s in %.3f s = %.1f%% of a core\n",
             run, wall, wall / limit, user + sys, cc, cw, 100 * cc / cw
    }'
done
