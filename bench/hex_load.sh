#!/usr/bin/env bash
# Loading big Intel HEX files: flashline reads and tests the whole file, then stops at a
# port that does not exist; objcopy converts the same file to binary. The two take
# turns on each file, the order swapped every run, so a change in the machine's load
# falls on both alike.
#
#   bench/hex_load.sh [RUNS] [SIZES_MIB...]     (default 5 runs; 1 10 100 MiB)
#
# The files are objcopy's ihex of random bytes: 16 data bytes a line, 44 characters with
# CR LF, and extended address records past 64 KiB (flashline drops data from 64 KiB up
# after reading it). Times are medians of the wall times; peak memory is the largest
# max RSS of any run.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
runs="${1:-5}"
sizes=(1 10 100)
if [ $# -gt 1 ]; then
  sizes=("${@:2}")
fi
missing_port=/nonexistent/port
command -v objcopy >/dev/null || { echo "hex_load.sh: needs objcopy (binutils)" >&2; exit 2; }

make_hex_file() {
  local mib="$1" hex="$2"
  # 16 data bytes become 44 characters.
  local data_bytes=$(((mib * 1048576 * 16 / 44) / 16 * 16))
  head -c "$data_bytes" /dev/urandom >"$scratch/data.bin"
  objcopy -I binary -O ihex "$scratch/data.bin" "$hex"
  rm -f "$scratch/data.bin"
}

run_flashline() {
  local hex="$1" report="$2" status=0
  "$rusage" "$report" "$flashline" "$missing_port" "$hex" >/dev/null 2>"$scratch/fl.err" || status=$?
  if [ "$status" -ne 1 ] || [ "$(head -n 1 "$scratch/fl.err")" != "$missing_port: error 2: No such file or directory" ]; then
    echo "flashline did not load the whole of $hex (status $status):" >&2
    cat "$scratch/fl.err" >&2
    exit 1
  fi
}

run_objcopy() {
  local hex="$1" report="$2" status=0
  "$rusage" "$report" objcopy -I ihex -O binary "$hex" "$scratch/out.bin" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "objcopy failed on $hex (status $status)" >&2
    exit 1
  fi
}

# The wall times (field 2) of a report, their median; the largest max RSS (field 5).
# shellcheck disable=SC2119 # no percentiles: the median alone
median_wall() { awk '{ print $2 }' "$1" | stats | awk '{ print $1 }'; }
peak_rss() { awk '$5 > m { m = $5 } END { print m }' "$1"; }

printf "%-9s %12s %14s %14s %8s %14s %14s\n" "file" "bytes" "flashline s" "objcopy s" "ratio" \
  "flashline RSS" "objcopy RSS"
for mib in "${sizes[@]}"; do
  hex="$scratch/image-${mib}MiB.hex"
  make_hex_file "$mib" "$hex"
  # Read once beforehand, so the first of the two to run does not pay for the disk.
  cat "$hex" >/dev/null
  for run in $(seq 1 "$runs"); do
    if [ $((run % 2)) -eq 1 ]; then
      run_flashline "$hex" "$scratch/fl.$mib"
      run_objcopy "$hex" "$scratch/oc.$mib"
    else
      run_objcopy "$hex" "$scratch/oc.$mib"
      run_flashline "$hex" "$scratch/fl.$mib"
    fi
  done
  fl=$(median_wall "$scratch/fl.$mib")
  oc=$(median_wall "$scratch/oc.$mib")
  awk -v name="${mib} MiB" -v bytes="$(stat -c %s "$hex")" -v fl="$fl" -v oc="$oc" \
      -v flrss="$(peak_rss "$scratch/fl.$mib")" -v ocrss="$(peak_rss "$scratch/oc.$mib")" 'BEGIN {
    printf "%-9s %12d %14.4f %14.4f %8.3f %11d KiB %11d KiB\n", name, bytes, fl, oc, fl / oc, flrss, ocrss }'
  rm -f "$hex" "$scratch/out.bin"
done
echo "($runs runs each, medians of wall time; ratio = flashline / objcopy; RSS = peak max RSS)"
