#!/usr/bin/env bash
# What refusals cost on a paced line: the full application image over the paced
# simulator, once with every record taken and once with a share of its records refused
# once each, the two runs side by side; the cost of one refusal is the difference of the
# wall times over the refusals the device counted.
#
#   bench/refusals.sh [PERCENT [FLASHLINE...]]   (default 10 and build/flashline)
#
# Several flashline binaries (an older build, say) are measured one after another, each
# with the same image and the same refused records. A pair of runs takes about 100 s.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
percent="${1:-10}"
shift || true
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$flashline")

make_application_image "$scratch/image.hex"

# One paced flashing; prints its wall time in seconds and the refusals the device
# counted.
flash() {
  local name="$1"
  paced_flashing "$@" >&2
  local wall refused
  read -r _ wall _ <"$scratch/rusage.$name"
  refused=$(sed -n 's/.*records received, \([0-9]*\) refused.*/\1/p' "$scratch/err.$name")
  echo "$wall $refused"
}

for i in "${!binaries[@]}"; do
  binary="${binaries[$i]}"
  name="flasher$i"
  read -r clean _ < <(flash "$name.clean" "$binary")
  read -r refusing refused < <(flash "$name.refusing" "$binary" --refuse "random:$percent" --seed 1)
  awk -v b="$binary" -v c="$clean" -v r="$refusing" -v n="$refused" -v p="$percent" 'BEGIN {
    printf "%s: every record taken %.3f s; %d %% refused once (%d refusals) %.3f s = %.4f x; %.1f ms a refusal\n",
           b, c, p, n, r, r / c, n ? 1000 * (r - c) / n : 0
  }'
done
