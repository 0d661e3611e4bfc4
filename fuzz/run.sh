#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS seconds on a scratch copy of its
# seed corpus. A target fails when it finds a crash, a leak, a sanitizer report or a
# broken invariant; the input that did it is kept under build-fuzz/artifacts/. One line
# per target, then "N passed, N failed"; the exit status is non-zero when any failed.
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
cd "$(dirname "$0")/.."
stage=fuzz
# shellcheck source=../tests/stages/lib/checks.sh
. tests/stages/lib/checks.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=(fuzz_hex_reader fuzz_answer_exchange fuzz_page_transfer)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=build-fuzz/artifacts

for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  mkdir -p "$artifacts/$target"
  log="$artifacts/$target/last-run.log"
  status=0
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target/" "$scratch/$target" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # A report that did not end the process still counts as a finding.
  findings='ERROR: |runtime error:|fuzz invariant broken'
  if [ "$status" -ne 0 ] || grep -qE "$findings" "$log"; then
    problem "exit $status, log $log:" "$(sed -nE "/$findings/,\$p" "$log")"
  fi
  report "$target" "${executions:-?} executions in ${seconds} s"
done

summary
