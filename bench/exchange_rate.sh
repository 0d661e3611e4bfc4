#!/usr/bin/env bash
# Exchanges per second with nothing but the pty in the way: the full application image
# against a simulator that answers at once (no --pace).
#
#   bench/exchange_rate.sh [RUNS]     (default 9)
#
# An exchange is one record line out and its answer back: 897 of them, the 896 records
# and the end record; the flash request before them is not counted. The rate is
# exchanges / wall time of the flashline process, its start, the file, the port's open
# and close included. No --timing here: a row written per line would slow the device.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
runs="${1:-9}"
exchanges=897

make_application_image "$scratch/image.hex"

for run in $(seq 1 "$runs"); do
  report="$scratch/rusage.$run"
  status=0
  "$flashline_sim" --once --timeout 60 --expect "$scratch/image.hex" \
    -- "$rusage" "$report" "$flashline" '{port}' "$scratch/image.hex" \
    >"$scratch/out.$run" 2>"$scratch/err.$run" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "flash matches" "$scratch/err.$run" ||
     ! grep -q " $exchanges records received, 0 refused, 0 sent again" "$scratch/err.$run"; then
    echo "run $run: the flashing failed or took other than $exchanges exchanges (status $status):" >&2
    cat "$scratch/err.$run" >&2
    exit 1
  fi
  read -r _ wall user sys _ <"$report"
  rate=$(awk -v n="$exchanges" -v wall="$wall" 'BEGIN { print n / wall }')
  echo "$rate" >>"$scratch/rates"
  awk -v n="$exchanges" -v wall="$wall" -v r="$rate" -v u="$user" -v s="$sys" -v run="$run" 'BEGIN {
    printf "run %d: %d exchanges in %.4f s: %.0f exchanges/s; CPU %.3f s\n", run, n, wall, r, u + s }'
done
read -r median low high < <(stats 0 100 <"$scratch/rates")
awk -v m="$median" -v l="$low" -v h="$high" -v n="$runs" 'BEGIN {
  printf "median of %d runs: %.0f exchanges/s (lowest %.0f, highest %.0f)\n", n, m, l, h }'
