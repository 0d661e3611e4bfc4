# shellcheck shell=bash
# The start every script stage (tests/stages/NAME/*.sh) shares; its first command sources it:
#   . "$(dirname "$0")/../lib/stage.sh"
# Strict mode, the C locale for the texts the stages compare, the top of the tree as the
# working folder, $stage named after the stage's folder (the first word of its lines),
# and the line-per-check helpers of checks.sh.
set -euo pipefail
export LC_ALL=C
stage=$(basename "$(dirname "$0")")
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."
# The path from a stage's folder, where shellcheck follows this file from (and from
# tests/stages/lib the same).
# shellcheck source=../lib/checks.sh
. tests/stages/lib/checks.sh
