#!/usr/bin/env bash
# Runs shellcheck over every shell script of the tree: the *.sh files, .ci/run and any
# other file whose first line starts a shell, tracked or new (not ignored). Every
# severity counts, down to style; the settings are the root .shellcheckrc. Prints one
# line per finding under "shellcheck: FAIL shellcheck", or
# "shellcheck: ok   shellcheck (N scripts)", then "N passed, N failed"; the exit status
# is non-zero when there is any finding.
#
# Without shellcheck the stage is skipped, saying so; with CI=true it fails.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"

missing=()
not_found shellcheck
[ ${#missing[@]} -eq 0 ] || skip_stage "shellcheck" "${missing[*]} not found"

scripts=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  shebang=
  IFS= read -r shebang <"$file" || true
  if [[ $file == *.sh || $shebang =~ ^#!(/usr/bin/env\ |/bin/|/usr/bin/)(ba|da)?sh(\ |$) ]]; then
    scripts+=("$file")
  fi
done < <(git ls-files -z --cached --others --exclude-standard | sort -zu)

status=0
findings=$(shellcheck --severity=style --format=gcc "${scripts[@]}" 2>&1) || status=$?
if [ "$status" -gt 1 ]; then
  problem "shellcheck itself failed (status $status)"
fi
if [ -n "$findings" ]; then
  problem "$findings"
fi
count=$([ -z "$findings" ] || wc -l <<<"$findings")
report shellcheck "${#scripts[@]} scripts${count:+, findings: $count}"
summary
