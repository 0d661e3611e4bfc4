#!/usr/bin/env bash
# Flashings of random images against flashline-sim with random line faults, from one
# seed, several at a time; counts what was injected and how every flashing ended.
#
#   bench/soak.sh [--seed S] [--flashings N] [--hangups H] [--jobs J] [--timeout SEC]
#   bench/soak.sh --replay CASE [--hangup]      (one case again, from its case seed)
#
# Defaults: seed 1, 200 flashings of which a tenth hang up, 4 jobs a core (at most 32),
# 60 s for one flashing. Images of failed flashings are kept in
# ${TMPDIR:-/tmp}/flashline-soak-failures. Exit status 1 when any flashing was not as it
# should be.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
soak="$build_dir/bench/bench-soak"
if [ ! -x "$soak" ]; then
  echo "$(basename "$0"): $soak is missing; build first: cmake --preset default && cmake --build build" >&2
  exit 2
fi
"$soak" --flashline "$flashline" --sim "$flashline_sim" --rusage "$rusage" \
  --scratch "$scratch" --keep "${TMPDIR:-/tmp}/flashline-soak-failures" "$@"
