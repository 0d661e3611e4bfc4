#!/usr/bin/env bash
# The recipes of docs/, run as they are written. Making the hex file, with the real
# generators: each writes firmware.hex from a random firmware.bin, build/flashline
# flashes it onto build/flashline-sim, and the device's flash must hold firmware.bin at
# its address. The generators' plain output, which flashline refuses, is run too, for
# the exact messages: a change in a generator's defaults shows up here. Many boards at
# once: each POSIX script, taken from docs/many-boards.md, flashes 8 simulated devices
# at once, one of which hangs up in the middle. One line per row, then "N passed, N
# failed"; the exit status is non-zero when any row failed.
#
# Needs objcopy, srec_cat (package srecord), unix2dos (dos2unix), Python's intelhex
# (python3-intelhex) and GNU parallel (parallel); without them the stage is skipped,
# saying so; with CI=true it fails instead.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"
top=$PWD

# The Python that has intelhex: the system's, where Debian's package puts it and the
# recipe runs it, else the first python3 on PATH (intelhex from pip).
python=
for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
  if [ -x "$candidate" ] && "$candidate" -c 'import intelhex' 2>/dev/null; then
    python=$candidate
    break
  fi
done
missing=()
not_found objcopy srec_cat unix2dos xargs timeout
[ -n "$python" ] || missing+=("python3 with intelhex (package python3-intelhex)")
parallel --version 2>/dev/null | grep -q '^GNU parallel' || missing+=("GNU parallel (package parallel)")
[ ${#missing[@]} -eq 0 ] || skip_stage "the recipes" "${missing[*]} not found"

[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build build --target flashline flashline-sim >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/flashline-recipes.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The rows call python3, the Python found above.
mkdir "$work/bin"
ln -s "$python" "$work/bin/python3"
export PATH="$work/bin:$PATH"
head -c 16384 /dev/zero | tr '\0' '\377' >"$work/erased.bin"
# The refused rows quote the file's first line: bytes counting up, so that the line is
# known here.
for ((i = 0; i < 256; i++)); do
  printf -v byte '\\x%02x' "$i"
  printf '%b' "$byte"
done >"$work/block.bin"
for ((i = 0; i < 12; i++)); do cat "$work/block.bin"; done | head -c 3001 >"$work/counting.bin"

keep_failure() {
  mkdir -p "$top/build/recipes-failures"
  cp -r "$run" "$top/build/recipes-failures/"
  echo "    its files: build/recipes-failures/${run##*/}"
}

# flash_made_with COMMANDS [BINARY]: runs COMMANDS in a fresh folder holding
# firmware.bin, 3001 bytes (not a whole number of records or pages), random or a copy of
# BINARY, then flashes firmware.hex onto a simulated device; leaves status, flashline's
# messages (err, the simulator's own lines taken out) and the device's flash (flash.bin).
flash_made_with() {
  run=$(mktemp -d "$work/row.XXXXXX")
  if [ $# -gt 1 ]; then
    cp "$2" "$run/firmware.bin"
  else
    head -c 3001 /dev/urandom >"$run/firmware.bin"
  fi
  status=0
  if ! (cd "$run" && bash -euo pipefail -c "$1") >"$run/make.log" 2>&1; then
    problem "the commands failed:" "$(cat "$run/make.log")"
    return 1
  fi
  (cd "$run" && "$top/build/flashline-sim" --once --timeout 60 --expect firmware.hex \
    --dump flash.bin -- "$top/build/flashline" '{port}' firmware.hex) \
    >"$run/out" 2>"$run/sim.err" || status=$?
  grep -v '^flashline-sim: ' "$run/sim.err" >"$run/err" || true
}

# flashes NAME ADDRESS COMMANDS: the device's flash holds firmware.bin at ADDRESS, and
# flashline said nothing but its progress.
flashes() {
  local name=$1 address=$2
  if flash_made_with "$3"; then
    [ "$status" -eq 0 ] || problem "status $status:" "$(cat "$run/sim.err")"
    expect_text "flashline's messages" "" "$run/err"
    cmp -s "$run/firmware.bin" <(tail -c +$((address + 1)) "$run/flash.bin" | head -c 3001) ||
      problem "the flash from $(printf '0x%04X' "$address") is not firmware.bin"
  fi
  report "$name"
}

# refused NAME COMMANDS MESSAGE: made from counting.bin, firmware.hex is refused with
# MESSAGE and status 1, and the device's flash is untouched.
refused() {
  local name=$1
  if flash_made_with "$2" "$work/counting.bin"; then
    [ "$status" -eq 1 ] || problem "status $status, expected 1"
    expect_text "flashline's messages" "$3" "$run/err"
    cmp -s "$work/erased.bin" "$run/flash.bin" || problem "the device's flash was written"
  fi
  report "$name"
}

# The recipes of "Making the hex file", as docs/hex-files.md has them: its sh blocks, in
# their order (objcopy from an ELF, objcopy from a binary at 0x1000, srec_cat, intelhex,
# unix2dos, srec_cat re-blocking another file). intelhex's runs the Python found above.
recipe=()
while IFS= read -r -d '' block; do
  recipe+=("$block")
done < <(awk '/^```sh$/ { inside = 1; next }
  inside && /^```$/ { inside = 0; printf "%c", 0; next }
  inside' docs/hex-files.md)
[ ${#recipe[@]} -eq 6 ] || {
  echo "recipes: docs/hex-files.md has ${#recipe[@]} sh blocks, the rows below take 6" >&2
  exit 1
}

flashes "objcopy, from an ELF whose data lie at 0x0800" 0x0800 "
  objcopy -I binary -O elf32-little --change-addresses 0x0800 firmware.bin firmware.elf
  ${recipe[0]}"
flashes "objcopy, from a binary at 0" 0 '
  objcopy -I binary -O ihex firmware.bin firmware.hex'
flashes "objcopy, from a binary with --change-addresses 0x1000" 0x1000 "${recipe[1]}"
flashes "srec_cat, -output_block_size=16 -line-termination=crlf" 0 "${recipe[2]}"
flashes "srec_cat, the same with -offset 0x1000" 0x1000 \
  "${recipe[2]/ -binary / -binary -offset 0x1000 }"
flashes "intelhex, eolstyle='CRLF'" 0 "${recipe[3]/#\/usr\/bin\/python3/python3}"
flashes "unix2dos, on a file with line feeds alone" 0 "
  objcopy -I binary -O ihex firmware.bin lf.hex
  sed 's/\r\$//' lf.hex >firmware.hex
  ${recipe[4]}"
flashes "srec_cat, re-blocking a file of 32-byte records with line feeds" 0 "
  srec_cat firmware.bin -binary -o other.hex -intel
  ${recipe[5]}"

refused "srec_cat, its plain output: 32-byte records, line feeds" '
  srec_cat firmware.bin -binary -o firmware.hex -intel' \
  $'invalid len: 16, expected 15\nline \':020000040000FA\n\' not ok\n'
refused "intelhex, its plain output: line feeds" "
  python3 -c 'from intelhex import IntelHex; ih = IntelHex(); ih.loadbin(\"firmware.bin\"); ih.write_hex_file(\"firmware.hex\")'" \
  $'invalid len: 44, expected 43\nline \':10000000000102030405060708090A0B0C0D0E0F78\n\' not ok\n'
refused "srec_cat, CR LF but its 32-byte records" '
  srec_cat firmware.bin -binary -o firmware.hex -intel -line-termination=crlf' \
  $'invalid len: 63, expected 75\nline \':20000000000102030405060708090A0B0C0D0E0F101112131415161718191A\' not ok\n'

# The scripts of "Many boards at once", as docs/many-boards.md has them: its sh blocks,
# in their order.
awk -v dir="$work" '
  /^```sh$/ { n++; file = dir "/flash-all-" n; next }
  file && /^```$/ { close(file); file = ""; next }
  file { print > file }
' docs/many-boards.md
# lines_of PORT FILE...: the lines tagged with PORT, without their tag.
lines_of() {
  local port=$1
  shift
  awk -v port="$port" 'index($0, port "\t") == 1 { print substr($0, length(port) + 2) }' "$@"
}

# many_boards NAME SCRIPT: SCRIPT flashes examples/demo.hex onto 8 devices at once; the
# fifth hangs up at its 100th record. The script must fail and name that port alone, and
# tag each line with its port; the seven others print a whole flashing and are verified
# by their devices.
many_boards() {
  local name=$1 script=$2 i lost status fd
  local -a ports=() pids=() fds=()
  run=$(mktemp -d "$work/row.XXXXXX")
  if [ ! -s "$script" ]; then
    problem "no such script in docs/many-boards.md"
    report "$name"
    return
  fi
  cp "$script" "$run/flash-all"
  chmod +x "$run/flash-all"
  for ((i = 0; i < 8; i++)); do
    local faults=()
    [ "$i" -ne 4 ] || faults=(--hangup-after 100)
    exec {fd}< <(exec "$top/build/flashline-sim" --once --timeout 60 \
      --expect "$top/examples/demo.hex" "${faults[@]}" 2>"$run/sim$i.err")
    pids+=($!)
    fds+=("$fd")
    local line=
    read -r -t 20 -u "$fd" line || true
    [[ $line == "port: "* ]] || problem "device $i printed no port: '$line'"
    ports+=("${line#port: }")
  done
  lost=${ports[4]}
  status=0
  (cd "$run" && PATH="$work/bin:$PATH" timeout 120 ./flash-all "$top/examples/demo.hex" \
    "${ports[@]}") >"$run/out" 2>"$run/err" || status=$?
  [ "$status" -ne 0 ] || problem "status 0 with a board lost"
  [ "$status" -ne 124 ] || problem "still running after 120 s"
  # Every line tagged with a port; nothing else but the named failures at the end.
  awk -v ports="${ports[*]}" '
    BEGIN { n = split(ports, port, " ") }
    {
      for (i = 1; i <= n; i++) if (index($0, port[i] "\t") == 1) next
      if (FILENAME ~ /err$/ && /^failed: /) next
      print "untagged: " $0
    }' "$run/out" "$run/err" >"$run/untagged"
  [ ! -s "$run/untagged" ] || problem "$(cat "$run/untagged")"
  grep '^failed: ' "$run/err" >"$run/failed" || true
  expect_text "the failed ports" "failed: $lost"$'\n' "$run/failed"
  lines_of "$lost" "$run/out" "$run/err" | grep -qxF "lost $lost: transfer aborted" ||
    problem "no 'lost $lost: transfer aborted' tagged with $lost"
  for ((i = 0; i < 8; i++)); do
    status=0
    wait "${pids[i]}" || status=$?
    fd=${fds[i]}
    exec {fd}<&-
    [ "$i" -ne 4 ] || continue
    lines_of "${ports[i]}" "$run/out" >"$run/lines$i"
    expect_text "${ports[i]}'s lines" "$START$(dots 321)$DONE" "$run/lines$i"
    [ "$status" -eq 0 ] || problem "device $i (${ports[i]}): status $status"
    [ "$(tail -n 1 "$run/sim$i.err")" = "flashline-sim: flash matches $top/examples/demo.hex" ] ||
      problem "device $i (${ports[i]}): $(tail -n 1 "$run/sim$i.err")"
  done
  report "$name"
}

# The Quick start of the README: the flashing that ends its first command (the build
# before it is done above) ends on the lines the README shows after it.
quick_start=$(awk '/^## / { inside = ($0 == "## Quick start") }
  inside && /^```sh$/ { block = 1; next }
  block && /^```$/ { exit }
  block' README.md)
shown=$(awk '/^## / { inside = ($0 == "## Quick start") }
  inside && /^```console$/ { block = 1; next }
  block && /^```$/ { exit }
  block' README.md)
run=$(mktemp -d "$work/row.XXXXXX")
status=0
bash -c "${quick_start##* && }" >"$run/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || problem "status $status:" "$(tail -n 5 "$run/out")"
[ -n "$shown" ] || problem "the Quick start shows no lines"
tail -n "$(wc -l <<<"$shown")" "$run/out" >"$run/last"
expect_text "its last lines" "$shown"$'\n' "$run/last"
report "the Quick start's flashing, ending on the lines the README shows"

ln -s "$top/build/flashline" "$work/bin/flashline"
many_boards "many boards at once, GNU parallel --tag: 8 devices, one lost" "$work/flash-all-1"
many_boards "many boards at once, xargs -P: 8 devices, one lost" "$work/flash-all-2"

summary
