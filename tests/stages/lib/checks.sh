# shellcheck shell=bash
# Sourced by tests/stages/lib/stage.sh for the script stages, which print a line per check:
# a check collects what is wrong with `problem`, then `report NAME [NOTE]` prints
# "STAGE: ok   NAME (NOTE)" or "STAGE: FAIL NAME (NOTE)" with the problems indented, STAGE
# being $stage. Where the script defines `keep_failure`, report calls it after a failure
# (to keep the check's files). `summary` prints "N passed, N failed" and fails when any
# check failed. `not_found` names the missing tools with their packages, `skip_stage` ends
# a stage that cannot run here, and `dots` and the console texts below are flashline's
# output as the stages expect it.
: "${stage:?is set before this file is sourced}"
passed=0
failed=0
problems=()

# skip_stage WHAT REASON: without what the stage needs it is skipped, saying so; with
# CI=true a missing piece fails it instead.
skip_stage() {
  if [ "${CI:-}" = true ]; then
    echo "$stage: $2: $1 cannot run" >&2
    exit 1
  fi
  echo "$stage: $2, skipping $1"
  exit 0
}

stage_list=$(dirname "${BASH_SOURCE[0]}")/../../../.ci/stages

# package_of TOOL: the Debian package that CI's list of stages installs TOOL from, if any.
package_of() {
  awk -v tool="$1" '
    /^[ \t]*(#|$)/ || $1 == "have" { next }
    {
      for (i = 2; i <= NF && $i != "--"; i++) {
        word = $i
        sub(/=.*/, "", word)
        n = split(word, names, /[:,]/)
        for (j = (n == 1 ? 1 : 2); j <= n; j++)
          if (names[j] == tool) { print names[1]; exit }
      }
    }' "$stage_list"
}

# not_found TOOL...: adds each TOOL that is not on PATH to the array `missing`, with the
# package that has it.
not_found() {
  local tool package
  for tool; do
    command -v "$tool" >/dev/null && continue
    package=$(package_of "$tool")
    missing+=("$tool${package:+ (package $package)}")
  done
}

# port_line FD: the NAME of the "port: NAME" line that a device program (the simulator,
# the emulated chip) prints first, read from FD within 20 s; status 1 when none came.
port_line() {
  local line
  IFS= read -r -t 20 -u "$1" line && [[ $line == "port: "* ]] || return 1
  printf '%s\n' "${line#port: }"
}

# dots N [CHAR]: N progress characters, dots unless CHAR says otherwise.
dots() {
  local text
  printf -v text '%*s' "$1" ''
  printf '%s' "${text// /${2:-.}}"
}

# shellcheck disable=SC2034 # the stages that source this file use them
{
  START=$'Entering flash mode ... \nStarting Transfer - do not interrupt!\n'
  HANDOVER=$'Entering flash mode ... flashing from application ... \nStarting Transfer - do not interrupt!\n'
  DONE=$'\nTransfer complete\n'
}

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
  local name=$1${2:+ ($2)}
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "$stage: ok   $name"
  else
    failed=$((failed + 1))
    echo "$stage: FAIL $name"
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
