#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS seconds on a scratch copy of its
# seed corpus. Fails when any target finds a crash, a leak, a sanitizer report or a
# broken invariant; the input that did it is kept under build-fuzz/artifacts/.
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=(fuzz_hex_reader fuzz_answer_exchange fuzz_page_transfer)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=build-fuzz/artifacts
failed=0
summary=()

for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  mkdir -p "$artifacts/$target"
  log="$artifacts/$target/last-run.log"
  status=0
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target/" "$scratch/$target" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # A report that did not end the process still counts as a finding.
  report='ERROR: |runtime error:|fuzz invariant broken'
  if [ "$status" -eq 0 ] && ! grep -qE "$report" "$log"; then
    result=ok
  else
    result="FAILED (exit $status, log $log)"
    failed=1
    echo "--- $target" >&2
    sed -nE "/$report/,\$p" "$log" >&2
  fi
  summary+=("$target: ${executions:-?} executions in ${seconds} s, $result")
done

printf '%s\n' "${summary[@]}"
exit "$failed"
