#!/usr/bin/env bash
# How long flashline takes to give up on a device that never answers the flash request,
# and the CPU time it spends waiting: five reads of one second each make the goal 5 s.
#
#   bench/silent_device.sh [RUNS]     (default 3, about 5 s a run)
#
# The end-to-end test only bounds this time, loosely enough for a loaded machine; the
# figure is here. Wall time of the flashline process, its start, the file, the port's
# open and close included.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
runs="${1:-3}"

head -c 16 /dev/zero >"$scratch/image.bin"
objcopy -I binary -O ihex "$scratch/image.bin" "$scratch/image.hex"

for run in $(seq 1 "$runs"); do
  report="$scratch/rusage.$run"
  status=0
  "$flashline_sim" --once --timeout 60 --silent \
    -- "$rusage" "$report" "$flashline" '{port}' "$scratch/image.hex" \
    >"$scratch/out.$run" 2>"$scratch/err.$run" || status=$?
  if [ "$status" -ne 1 ] || ! grep -q "^Timeout reached. Exit$" "$scratch/err.$run"; then
    echo "run $run: flashline did not give up on the silent device (status $status):" >&2
    cat "$scratch/err.$run" >&2
    exit 1
  fi
  read -r _ wall user sys _ <"$report"
  echo "$wall" >>"$scratch/walls"
  awk -v wall="$wall" -v u="$user" -v s="$sys" -v run="$run" 'BEGIN {
    printf "run %d: gave up after %.3f s; CPU %.3f s\n", run, wall, u + s }'
done
read -r median low high < <(stats 0 100 <"$scratch/walls")
awk -v m="$median" -v l="$low" -v h="$high" -v n="$runs" 'BEGIN {
  printf "median of %d runs: %.3f s (lowest %.3f, highest %.3f)\n", n, m, l, h }'
