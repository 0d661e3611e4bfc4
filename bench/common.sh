# shellcheck shell=bash
# Sourced by the benchmark scripts: where the binaries are, a scratch folder that goes
# away with the script, and the few statistics the reports need.
set -euo pipefail

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir="${FLASHLINE_BUILD_DIR:-$bench_dir/../build}"
flashline="$build_dir/flashline"
flashline_sim="$build_dir/flashline-sim"
rusage="$build_dir/bench/bench-rusage"

for binary in "$flashline" "$flashline_sim" "$rusage"; do
  if [ ! -x "$binary" ]; then
    echo "$(basename "$0"): $binary is missing; build first: cmake --preset default && cmake --build build" >&2
    exit 2
  fi
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/flashline-bench.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# One byte on the line: 8N1 is ten bit times a byte at 9600 baud.
# shellcheck disable=SC2034 # for wire.sh
byte_us=1041.6667

# The application image every wire benchmark sends: 14336 bytes from address 0, which is
# 112 pages of 8 records. The contents do not matter to the timing; random bytes keep
# the device from seeing a pattern no firmware has.
make_application_image() {
  head -c 14336 /dev/urandom >"$scratch/image.bin"
  objcopy -I binary -O ihex "$scratch/image.bin" "$1"
}

# Reads numbers, one a line, and prints the median and the given percentiles
# (nearest rank) of them: "median p90 p99" for `stats 90 99`.
stats() {
  sort -g | awk -v wanted="$*" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "none"; exit }
      median = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      line = median
      n = split(wanted, p, " ")
      for (i = 1; i <= n; i++) {
        rank = int(p[i] / 100 * NR); if (rank < p[i] / 100 * NR) rank++
        if (rank < 1) rank = 1
        line = line " " v[rank]
      }
      print line
    }'
}

# One flashing of $scratch/image.hex over the paced simulator with the flashline binary
# FLASHER, the simulator's further options after it: the flasher's rusage report in
# $scratch/rusage.NAME, the output in $scratch/out.NAME and err.NAME. Ends the script
# when the flashing failed.
paced_flashing() {
  local name="$1" flasher="$2"
  shift 2
  local status=0
  "$flashline_sim" --once --timeout 200 --pace --expect "$scratch/image.hex" "$@" \
    -- "$rusage" "$scratch/rusage.$name" "$flasher" '{port}' "$scratch/image.hex" \
    >"$scratch/out.$name" 2>"$scratch/err.$name" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "flash matches" "$scratch/err.$name"; then
    echo "flashing $name failed (status $status):" >&2
    cat "$scratch/err.$name" >&2
    exit 1
  fi
}
