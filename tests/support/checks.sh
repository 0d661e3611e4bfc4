# Sourced by the script stages (tests/*/run.sh) that print a line per check: a check
# collects what is wrong with `problem`, then `report NAME` prints "STAGE: ok   NAME" or
# "STAGE: FAIL NAME" with the problems indented, STAGE being $stage. Where the script
# defines `keep_failure`, report calls it after a failure (to keep the check's files).
# `summary` prints "N passed, N failed" and fails when any check failed.
passed=0
failed=0
problems=()

problem() {
  problems+=("$@")
}

# expect_text LABEL EXPECTED FILE: a problem when FILE does not hold EXPECTED exactly;
# shows the difference, control characters made visible.
expect_text() {
  cmp -s <(printf '%s' "$2") "$3" && return 0
  problem "$1 differs (- expected, + got):" \
    "$(diff <(printf '%s' "$2" | cat -A) <(cat -A "$3") | sed -n 's/^< /- /p; s/^> /+ /p')"
}

report() {
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "$stage: ok   $1"
  else
    failed=$((failed + 1))
    echo "$stage: FAIL $1"
    printf '%s\n' "${problems[@]}" | sed 's/^/    /'
    if declare -F keep_failure >/dev/null; then
      keep_failure
    fi
  fi
  problems=()
}

summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
