#!/usr/bin/env bash
# The format of every tracked C and C++ file against the root .clang-format: prints
# "format: ok   clang-format (N files)", or FAIL with clang-format's findings, then
# "N passed, N failed"; the exit status is non-zero when any file is not formatted.
#
# Without clang-format the stage is skipped, saying so; with CI=true it fails.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"

missing=()
not_found clang-format git
[ ${#missing[@]} -eq 0 ] || skip_stage "the format check" "${missing[*]} not found"

mapfile -d '' files < <(git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h')
status=0
findings=$(clang-format --dry-run -Werror "${files[@]}" 2>&1) || status=$?
[ "$status" -eq 0 ] || problem "${findings:-clang-format ended with status $status}"
report clang-format "${#files[@]} files"
summary
