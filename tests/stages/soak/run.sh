#!/usr/bin/env bash
# The soak: flashings of random images against flashline-sim with random line faults, from
# one seed, several at a time; counts what was injected and how every flashing ended.
#
#   tests/stages/soak/run.sh [--seed S] [--flashings N] [--hangups H] [--jobs J] [--timeout SEC]
#                            [--slowest MS]
#   tests/stages/soak/run.sh --replay CASE [--hangup] [--slowest MS]   (one case again)
#
# Defaults: seed 1, 200 flashings of which a tenth hang up, 4 jobs a core (at most 32),
# 60 s for one flashing, slow devices' page writes and answers of 100 to 1000 ms (CI
# keeps them to 300 ms, so that its run takes seconds). Images of failed flashings are
# kept in ${TMPDIR:-/tmp}/flashline-soak-failures. Exit status 1 when any flashing was not as it
# should be. FLASHLINE_BUILD_DIR names another build than build/ (build-asan, say).
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build_dir="${FLASHLINE_BUILD_DIR:-$root/build}"
soak="$build_dir/tests/stages/soak/flashline-soak"
for binary in "$build_dir/flashline" "$build_dir/flashline-sim" "$soak"; do
  if [ ! -x "$binary" ]; then
    echo "$(basename "$0"): $binary is missing; build first: cmake --preset default && cmake --build build" >&2
    exit 2
  fi
done
scratch="$(mktemp -d "${TMPDIR:-/tmp}/flashline-soak.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
"$soak" --flashline "$build_dir/flashline" --sim "$build_dir/flashline-sim" \
  --scratch "$scratch" --keep "${TMPDIR:-/tmp}/flashline-soak-failures" "$@"
