#!/usr/bin/env bash
# The full application image over a paced simulator (9600 baud 8N1 both ways), against
# the time the line itself needs for it.
#
#   bench/wire.sh [RUNS]     (default 1; a run takes about 47 s)
#
# Per run: the flasher's wall time and its own CPU time (user + sys of the flashline
# process alone, from wait4), and from the simulator's --timing rows the flasher's
# turnaround (the answer's last byte out to the next line's first byte written) and how
# late the simulator put the answer's last byte out.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
runs="${1:-1}"

make_application_image "$scratch/image.hex"

# What the line needs, counted in bytes: the flash request and its reply, 896 records
# of 45 bytes (":10AAAA00" 32 digits, checksum, CR LF) with their 5-byte answers
# ("OK1" CR LF), and the end record (11 characters and CR LF) with its answer.
line_bytes=$((1 + 1 + 896 * (45 + 5) + (13 + 5)))
limit_s=$(awk -v b="$line_bytes" -v t="$byte_us" 'BEGIN { printf "%.4f", b * t / 1e6 }')

echo "line: $line_bytes bytes x $byte_us us = $limit_s s (897 record exchanges and the flash request)"
for run in $(seq 1 "$runs"); do
  report="$scratch/rusage.$run"
  timing="$scratch/timing.$run"
  paced_flashing "$run" "$flashline" --timing "$timing"
  read -r _ wall user sys _ <"$report"
  records=$(grep -c ' record ' "$timing")
  awk -v wall="$wall" -v user="$user" -v sys="$sys" -v limit="$limit_s" -v run="$run" \
      -v records="$records" '
    BEGIN {
      printf "run %d: %d records; flashline wall %.3f s = %.4f x the line; CPU %.3f s (user %.3f, sys %.3f) = %.3f%% of its wall\n",
             run, records, wall, wall / limit, user + sys, user, sys, 100 * (user + sys) / wall
    }'
  # The session on the line, from the first byte of the flash request to the last byte
  # of the last answer.
  awk '!/^#/ { last = $6 } END { printf "   session on the line: %.3f s\n", last / 1e6 }' "$timing"
  # A line's first byte counts as arrived at the end of its frame, one byte time after
  # the flasher wrote it.
  awk -v t="$byte_us" '!/^#/ { if (seen && prev >= 0) print $4 - t - prev; prev = $6; seen = 1 }' \
    "$timing" >>"$scratch/turnaround"
  awk -v t="$byte_us" '!/^#/ && $6 >= 0 { print $6 - $5 - ($2 == "request" ? 1 : 5) * t }' \
    "$timing" >>"$scratch/late"
done

# The mean a run, beside the median: the two means times the exchanges are what the
# session took beyond the line's own time.
summary() {
  read -r median p99 max < <(stats 99 100 <"$1")
  awk -v l="$median" -v p="$p99" -v m="$max" -v runs="$runs" '
    { sum += $1 }
    END { printf "   median %.0f us, p99 %.0f us, max %.0f us; mean %.0f us, %.1f ms a run\n",
                 l, p, m, sum / NR, sum / runs / 1000 }' "$1"
}
echo "flasher turnaround (answer's last byte out -> next line's first byte written), $(wc -l <"$scratch/turnaround") gaps:"
summary "$scratch/turnaround"
echo "simulator late with the answer's last byte (behind: line's last byte in + answer x byte time):"
summary "$scratch/late"
