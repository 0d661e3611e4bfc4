#!/usr/bin/env bash
# A production line: many simulated devices flashed at once, each by its own flashline
# process with its own image, each checked by its device.
#
#   bench/many_devices.sh [DEVICES] [--pace]     (default 64 devices, unpaced)
#
# Every device gets a different full application image (14336 random bytes), so a
# record that reached the wrong device shows. Reports the slowest and the median
# flashing (wall time of each flashline process, from wait4) and the CPU time of all the
# flashers together; with --pace every line keeps to 9600 baud and a flashing takes
# about 47 s.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
devices=64
pace=()
for arg in "$@"; do
  case "$arg" in
    --pace) pace=(--pace) ;;
    *) devices="$arg" ;;
  esac
done

for d in $(seq 1 "$devices"); do
  make_application_image "$scratch/image.$d.hex"
done

started=$(date +%s.%N)
pids=()
for d in $(seq 1 "$devices"); do
  "$flashline_sim" --once --timeout 300 "${pace[@]}" --expect "$scratch/image.$d.hex" \
    -- "$rusage" "$scratch/rusage.$d" "$flashline" '{port}' "$scratch/image.$d.hex" \
    >"$scratch/out.$d" 2>"$scratch/err.$d" &
  pids+=($!)
done
failed=0
for d in $(seq 1 "$devices"); do
  status=0
  wait "${pids[$((d - 1))]}" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "flash matches" "$scratch/err.$d"; then
    echo "device $d: the flashing failed (status $status):" >&2
    cat "$scratch/err.$d" >&2
    failed=$((failed + 1))
  fi
done
ended=$(date +%s.%N)
if [ "$failed" -ne 0 ]; then
  echo "$failed of $devices flashings failed" >&2
  exit 1
fi

cat "$scratch"/rusage.* | awk '{ print $2 }' >"$scratch/walls"
read -r median slowest < <(stats 100 <"$scratch/walls")
fastest=$(sort -g "$scratch/walls" | head -n 1)
cat "$scratch"/rusage.* | awk -v n="$devices" -v started="$started" -v ended="$ended" \
    -v median="$median" -v slowest="$slowest" -v fastest="$fastest" -v paced="${pace[*]:-unpaced}" '
  { cpu += $3 + $4; user += $3; sys += $4 }
  END {
    printf "%d devices at once (%s), every flash matches its image\n", n, paced
    printf "flashing wall time: median %.3f s, slowest %.3f s, fastest %.3f s; all of them %.3f s\n",
           median, slowest, fastest, ended - started
    printf "CPU time of the %d flashers: %.3f s (user %.3f, sys %.3f), %.1f ms a flashing\n",
           n, cpu, user, sys, 1000 * cpu / n
  }'
