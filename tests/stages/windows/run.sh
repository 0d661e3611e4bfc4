#!/usr/bin/env bash
# The Windows build end to end: builds the windows preset, then runs flashline.exe under
# Wine against the Linux-built flashline-sim, the simulator's pty mapped to a COM port
# of a fresh Wine prefix. One line per scenario, then "N passed, N failed"; the exit
# status is non-zero when any scenario failed.
#
# tests/stages/windows/run.sh [EXE] tests EXE instead of build-windows/flashline.exe: the one
# unpacked from the zip package, say.
#
# Without Wine or MinGW-w64 the stage is skipped, saying so; with CI=true it fails.
given=${1:+$(realpath "$1")} || exit
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"

missing=()
not_found wine wineserver x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump objcopy stty \
  localedef script perl
# The French and Russian locales are made from the sources in Debian's `locales` package.
for source in fr_FR ru_RU; do
  [ -f "/usr/share/i18n/locales/$source" ] || missing+=("/usr/share/i18n/locales/$source (package locales)")
done
[ ${#missing[@]} -eq 0 ] || skip_stage "the Windows end-to-end tests" "${missing[*]} not found"

echo "windows: building the windows preset and the simulator"
cmake --preset windows >/dev/null
cmake --build --preset windows >/dev/null
[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build build --target flashline-sim >/dev/null
# A program that defines a DOS device as any program may, for the rows about the port list.
x86_64-w64-mingw32-g++ -std=c++20 -O2 -static -o build-windows/with_dos_device.exe \
  tests/stages/windows/with_dos_device_windows.cpp
rm -rf build-windows/wine-failures
exe=${given:-$PWD/build-windows/flashline.exe}
ports_exe=$(dirname "$exe")/flashline-ports.exe
sim=build/flashline-sim

work=$(mktemp -d "${TMPDIR:-/tmp}/flashline-windows.XXXXXX")
sim_pid=
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko install prompts, and no menu entries written into $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Headless: wineboot must not try to show its dialogs.
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
  fi
  # Each prefix has its own wineserver; ending ours leaves no Wine process behind.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One persistent server for the whole run. A server started by the tool's own run would
# inherit the tool's stderr and could write into the text being compared. It wants the
# prefix's folder to exist; wineboot fills it.
start_server() {
  if ! wineserver -p </dev/null >"$work/wineserver.log" 2>&1; then
    echo "windows: wineserver did not start:" >&2
    cat "$work/wineserver.log" >&2
    exit 1
  fi
}
mkdir "$WINEPREFIX"
start_server
started=$EPOCHREALTIME
if ! timeout 300 wine wineboot -i </dev/null >"$work/wineboot.log" 2>&1; then
  echo "windows: wineboot failed:" >&2
  cat "$work/wineboot.log" >&2
  exit 1
fi
# Two COM ports for the list a missing port prints, made by Wine's mount manager from
# HKLM\Software\Wine\Ports when its server starts again (no row opens them), besides those
# Wine made for the host's serial devices. The list expected is the one the system keeps
# in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: "  COMn (DEVICE)" a line, by number.
for number in 7 20; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$number" /d /dev/ptmx /f </dev/null \
    >>"$work/wineboot.log" 2>&1
done
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
start_server
known_ports=$(timeout 120 wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' </dev/null 2>/dev/null |
  tr -d '\r' | awk '$2 == "REG_SZ" && $3 ~ /^COM[0-9]+$/ { print substr($3, 4) "\t  " $3 " (" $1 ")\r" }' |
  sort -n | cut -f2-)
[ -z "$known_ports" ] || known_ports+=$'\n'
# A French and a Russian system, for the rows about the system's text and file names: Wine
# takes its code pages and the language of the system's texts from LC_ALL, and converts
# the arguments from the locale's UTF-8. The locales are our own, under LOCPATH, so nothing
# of the machine's changes.
locales=$work/locales
mkdir "$locales"
for name in fr_FR ru_RU; do
  localedef -i "$name" -f UTF-8 "$locales/$name.UTF-8" 2>>"$work/wineboot.log" ||
    [ -d "$locales/$name.UTF-8" ] || { echo "windows: localedef $name failed" >&2; exit 1; }
done
echo "windows: Wine prefix ready in $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"

# The image: 300 bytes from address 0, written as HEX by objcopy. The device gets pages
# 0 to 2 (24 records, the last 84 bytes of page 2 as 00) and the end record.
for ((i = 0; i < 300; i++)); do
  printf -v byte '\\x%02x' $(((i * 37 + 11) & 255))
  printf '%b' "$byte"
done >"$work/image.bin"
objcopy -I binary -O ihex "$work/image.bin" "$work/image.hex"
{ cat "$work/image.bin"; head -c 84 /dev/zero; } >"$work/pages.bin"
head -c 16384 /dev/zero | tr '\0' '\377' >"$work/erased.bin"
{ cat "$work/pages.bin"; tail -c +385 "$work/erased.bin"; } >"$work/flashed.bin"

# The record lines the device must receive, each with its CR LF, the end record last.
records=()
address=0
while read -r -a bytes; do
  printf -v line ':10%04X00' "$address"
  sum=$((16 + (address >> 8) + (address & 255)))
  for b in "${bytes[@]}"; do
    line+=${b^^}
    sum=$((sum + 16#$b))
  done
  printf -v line '%s%02X\r\n' "$line" $(((256 - (sum & 255)) & 255))
  records+=("$line")
  address=$((address + 16))
done < <(od -An -v -tx1 -w16 "$work/pages.bin")
records+=($':00000001FF\r\n')

# The wire of a flashing, into the variable named first, from a short form: "REQUESTS"
# (the flash requests alone), "REQUESTS records" (then every record), or "REQUESTS
# records K:N" (the K-th record sent N times).
wire() {
  local -n into=$1
  local requests with_records repeat k=0 n=1 i j
  read -r requests with_records repeat <<<"$2"
  [ -z "$repeat" ] || IFS=: read -r k n <<<"$repeat"
  into=$requests
  [ -n "$with_records" ] || return 0
  for i in "${!records[@]}"; do
    for ((j = 0; j < (i + 1 == k ? n : 1); j++)); do
      into+=${records[i]}
    done
  done
}

# The refusal's own CR LF as the log holds it, CR LF, shown as LF as every line end.
REFUSED=$'got invalid answer from COM5: \'ERRF\n\'.\n'

run=

# A failed scenario's files stay for a look.
keep_failure() {
  if [ -n "$run" ]; then
    mkdir -p build-windows/wine-failures
    cp -r "$run" "build-windows/wine-failures/"
    echo "    its files: build-windows/wine-failures/${run##*/}"
  fi
}

# Runs the tool under Wine in $run; leaves status, seconds, and its streams with CR LF
# turned into LF (msvcrt's text mode writes every "\n" as "\r\n").
# With `locale=NAME` (fr_FR.UTF-8, ru_RU.UTF-8) the tool runs on a system of that language;
# with `cwd=DIR` in that folder.
run_tool() {
  local t0=$EPOCHREALTIME
  local -a system=()
  [ -z "${locale:-}" ] || system=(env LOCPATH="$locales" LC_ALL="$locale")
  status=0
  (cd "${cwd:-.}" && exec timeout 120 "${system[@]}" wine "$exe" "$@") </dev/null \
    >"$run/out.raw" 2>"$run/err.raw" || status=$?
  seconds=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  sed -z 's/\r\n/\n/g' "$run/out.raw" >"$run/out"
  sed -z 's/\r\n/\n/g' "$run/err.raw" >"$run/err"
}

# flash_simulator DEVICE PORT FILE OPTION...: the tool run on PORT with FILE against a
# fresh simulator with those options, behind the dosdevices link DEVICE. Leaves the
# tool's status and seconds, the simulator's sim_status, and the files in run.
flash_simulator() {
  local device=$1 port=$2 file=$3 sim_fd sim_port
  shift 3
  run=$(mktemp -d "$work/run.XXXXXX")
  mkfifo "$run/sim.out"
  "$sim" --once --timeout 60 --log "$run/wire.log" --dump "$run/flash.bin" "$@" \
    >"$run/sim.out" 2>"$run/sim.err" &
  sim_pid=$!
  sim_status=0
  exec {sim_fd}<"$run/sim.out"
  if sim_port=$(port_line "$sim_fd"); then
    ln -sfn "$sim_port" "$WINEPREFIX/dosdevices/$device"
    run_tool "$port" "$file"
  else
    problem "the simulator gave no port: $(cat "$run/sim.err")"
    status=-1
    seconds=0
  fi
  # A session the tool did not finish has no end for the device: stop it (it still
  # writes its dump).
  [ "$status" -eq 0 ] || kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" || sim_status=$?
  sim_pid=
  exec {sim_fd}<&-
}

# One flashing of the image through PORT (its dosdevices link DEVICE pointing at a fresh
# simulator's pty), checked against the expected status, console text and wire (in the
# short form of `wire`), and the device's flash against the image (or erased, after a failed run).
# With `within="MIN MAX"` the tool's run must also take MIN to MAX seconds; with
# `image=FILE` the tool gets FILE, a copy of the image; with `raw_err=TEXT` its stderr
# must be TEXT byte for byte, CR LF and all.
flashing() {
  local name=$1 device=$2 port=$3 want_status=$4 want_out=$5 want_err=$6 want_wire
  wire want_wire "$7"
  shift 7
  flash_simulator "$device" "$port" "${image:-$work/image.hex}" "$@"
  [ "$status" -eq "$want_status" ] || problem "exit status $status, expected $want_status"
  expect_text "stdout" "$want_out" "$run/out"
  expect_text "stderr" "$want_err" "$run/err"
  [ -z "${raw_err:-}" ] || expect_text "stderr as written" "$raw_err" "$run/err.raw"
  expect_text "wire" "$want_wire" "$run/wire.log"
  if [ "$want_status" -eq 0 ]; then
    [ "$sim_status" -eq 0 ] || problem "the device's session did not end well: $(cat "$run/sim.err")"
    cmp -s "$work/flashed.bin" "$run/flash.bin" || problem "the device's flash differs from the image"
  else
    cmp -s "$work/erased.bin" "$run/flash.bin" || problem "the device's flash was written"
  fi
  if [ -n "${within:-}" ]; then
    awk -v s="$seconds" -v bounds="$within" \
      'BEGIN { split(bounds, b, " "); exit !(s >= b[1] && s <= b[2]) }' ||
      problem "took $seconds s, expected ${within/ / to } s"
  fi
  report "$name" "$seconds s"
}

# The MinGW runtime DLLs all start with "lib" (libstdc++-6, libgcc_s_seh-1,
# libwinpthread-1); a static link needs none of them, only the system's own.
static_link() {
  local name=$1 file=$2 dlls
  run=
  dlls=$(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
  if grep -qi '^lib' <<<"$dlls"; then
    problem "imports MinGW runtime DLLs: $(tr '\n' ' ' <<<"$dlls")"
  fi
  report "$name" "$(tr '\n' ' ' <<<"$dlls" | sed 's/ $//')"
}

thread_model=$(x86_64-w64-mingw32-g++ -v 2>&1 | sed -n 's/^Thread model: //p')
static_link "windows preset, $thread_model threads: no MinGW runtime DLLs" "$exe"
static_link "flashline-ports.exe: no MinGW runtime DLLs" "$ports_exe"
# The other thread model of Debian's MinGW-w64 alternatives, built with the toolchain
# file alone: with posix threads libstdc++ pulls in winpthread, which must link statically
# as well. A property of the build, so not checked again for an executable given.
other_model=posix
[ "$thread_model" != posix ] || other_model=win32
if [ -z "$given" ] && command -v "x86_64-w64-mingw32-g++-$other_model" >/dev/null; then
  cmake -S . -B "$work/build-$other_model" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_CXX_COMPILER="x86_64-w64-mingw32-g++-$other_model" >/dev/null
  cmake --build "$work/build-$other_model" >/dev/null
  static_link "toolchain file, $other_model threads: no MinGW runtime DLLs" \
    "$work/build-$other_model/flashline.exe"
fi

flashing "whole flashing with a hand-over, records byte-exact" com5 COM5: \
  0 "$HANDOVER$(dots 25)$DONE" "" '$$ records' --handover 1

# Wine keeps COMMTIMEOUTS over a pty as Windows does (measured: a read in the reply-wait
# profile returns empty after 1001 ms, one in the polling profile at once), so the five
# reads take their 5 s; the rest of the upper bound is Wine starting the program.
within="4.5 10" flashing "silent device: timeout after five reads of 1 s" com5 COM5: \
  1 "Entering flash mode ... " $'Timeout reached. Exit\n' '$' --silent
# A running application's last output, a '$', still waiting in the port when the tool opens
# it: taken as the bootloader's reply, it would send every record into the application.
# Dropped at the open, the flash request goes unanswered.
within="4.5 10" flashing "a stale '\$' waiting at the open is dropped: no reply, no record" \
  com5 COM5: 1 "Entering flash mode ... " $'Timeout reached. Exit\n' '$' --silent --stale '$'

flashing "record refused once: the second attempt takes it" com5 COM5: \
  0 "$START$(dots 25)$DONE" "$REFUSED" '$ records 3:2' --refuse 3
flashing "record refused twice: a '%', then sent again" com5 COM5: \
  0 "$START..%$(dots 23)$DONE" "$REFUSED$REFUSED" '$ records 3:3' --refuse 3 --refuse-times 2
# Past 64 bytes the rest of the answer is waited for in a read profile of its own.
flashing "long refusal in pieces: refused whole, the record sent once more" com5 COM5: \
  0 "$START$(dots 25)$DONE" "got invalid answer from COM5: '$(dots 64 X)'."$'\n' '$ records 4:2' \
  --long-answer 4 --long-pieces 3 --split-ms 5

# A log holds the device's own bytes inside the quotes (the C runtime's text mode would
# write a refusal's CR LF as CR CR LF, and a bare LF as CR LF); the messages' own line
# ends are CR LF.
raw_err=$'got invalid answer from COM5: \'0K1\r\n\'.\r\n' flashing \
  "a log quotes a garbled answer as sent" com5 COM5: \
  0 "$START$(dots 25)$DONE" $'got invalid answer from COM5: \'0K1\n\'.\n' '$ records 3:2' --garble 3
raw_err=$'missing CRLF in answer from COM5:: \'OK1\n\'.\r\n' flashing \
  "a log quotes an answer without CR as sent" com5 COM5: \
  0 "$START..%$(dots 23)$DONE" $'missing CRLF in answer from COM5:: \'OK1\n\'.\n' '$ records 3:2' \
  --lf-only 3

# A line no record asked for: a second answer 10 ms after the first, then a refusal. Read
# as the next record's answer it would put every answer after it one record late, and the
# refusal would be taken for the record after the refused one. The run ends with status 1
# and says that the answers are out of step.
flash_simulator com5 COM5: "$work/image.hex" --double 3 --double-ms 10 --refuse 6
[ "$status" -eq 1 ] || problem "exit status $status, expected 1"
grep -q '^answers from COM5: ' "$run/err" ||
  problem "no message 'answers from COM5: ...' on stderr:" "$(cat -A "$run/err")"
report "a stray answer line before a refusal: status 1, the answers out of step"

# File names in any language, as typed: each name is one the system's ANSI code page has
# no letters for (Cyrillic on a French system, an accent on a Russian one).
for case in "fr_FR.UTF-8 прошивка.hex" "ru_RU.UTF-8 café.hex"; do
  read -r system name <<<"$case"
  cp "$work/image.hex" "$work/$name"
  locale=$system image=$work/$name flashing "a file name as typed: $name on $system" \
    com5 COM5: 0 "$START$(dots 25)$DONE" "" '$ records'
done
run=$(mktemp -d "$work/run.XXXXXX")
locale=fr_FR.UTF-8 run_tool COM5 "$work/нет.hex"
[ "$status" -eq 1 ] || problem "exit status $status, expected 1"
expect_text "stderr" "$work/нет.hex: No such file or directory"$'\n' "$run/err"
report "a missing file's name as typed: нет.hex on fr_FR.UTF-8"

# Files whose names only look like devices: the system keeps COM1 to COM9 and LPT1 to LPT9
# alone, so COM10.hex, com12.hex, LPT10.hex and COM42 are files, and so is a file named
# through the device path of its drive. The bare names are looked for in the folder the
# tool runs in.
files=$WINEPREFIX/drive_c/fw
mkdir -p "$files"
for name in 'C:\fw\COM10.hex' com12.hex LPT10.hex COM42 '\\.\C:\fw\a.hex'; do
  base=${name##*\\}
  cp "$work/image.hex" "$files/$base"
  cwd=$files image=$name flashing "a file named like a device is read: $name" \
    com5 COM5: 0 "$START$(dots 25)$DONE" "" '$ records'
done

# A path longer than the 260 characters of old: Wine takes it as Windows does with long
# paths enabled and the manifest's longPathAware, which the next row checks.
segment=$(dots 100 я)
long=папка/$segment/$segment/$segment
mkdir -p "$WINEPREFIX/drive_c/$long"
cp "$work/image.hex" "$WINEPREFIX/drive_c/$long/image.hex"
long_file="C:\\${long//\//\\}\\image.hex"
locale=fr_FR.UTF-8 image=$long_file flashing "a hex file's path of more than 300 characters" \
  com5 COM5: 0 "$START$(dots 25)$DONE" "" '$ records'

# What only a real Windows reads: the manifest asks for the UTF-8 code page and for
# paths past 260 characters.
run=
for setting in \
  '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' \
  '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'; do
  grep -qaF "$setting" "$exe" || problem "the manifest lacks $setting"
done
report "the manifest: the UTF-8 code page and long paths"

# The system's text on a French system, whose ANSI code page is 1252 and the console's
# OEM one 850 (in which "Accès refusé." in 1252 reads "AccÞs refusÚ."): into a file or a
# pipe it goes in UTF-8, on the console as the system gives it. Wine, as Windows, refuses
# to open a folder with "access denied". Only the system's line is compared; the
# explanation after it is another row's.
mkdir -p "$WINEPREFIX/drive_c/папка"
run=$(mktemp -d "$work/run.XXXXXX")
locale=fr_FR.UTF-8 run_tool "C:\\" "$work/image.hex"
[ "$status" -eq 1 ] || problem "exit status $status, expected 1"
head -n 1 "$run/err.raw" >"$run/first"
expect_text "the system's line" 'C:\: error 5: Accès refusé.'$'\r\n' "$run/first"
report "the system's text in UTF-8 into a file, on fr_FR.UTF-8"

# On the console: stderr a console of Wine's on a pty (script), which shows it in the
# locale's UTF-8. The console's escape sequences are dropped and its cursor moves over
# blanks turned back into blanks.
run=$(mktemp -d "$work/run.XXXXXX")
printf -v command '%q ' wine "$exe" 'C:\папка' "$work/image.hex"
status=0
SHELL=$BASH TERM=xterm LOCPATH=$locales LC_ALL=fr_FR.UTF-8 timeout 120 \
  script -q -e -c "$command" "$run/console" </dev/null >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || problem "exit status $status, expected 1"
perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\e\][^\a]*\a//g; s/\r//g' \
  "$run/console" >"$run/shown"
grep -qxF 'C:\папка: error 5: Accès refusé.' "$run/shown" ||
  problem "the console does not show 'C:\папка: error 5: Accès refusé.':" "$(cat -A "$run/shown")"
report "the system's text and a Cyrillic port name on the console, on fr_FR.UTF-8"

# A port name of 600 characters and more, Cyrillic, on the console: the line as the run
# into a file writes it, in one piece (the console is wide enough for it).
name="C:\\${long//\//\\}\\$segment\\$segment\\$segment"
run=$(mktemp -d "$work/run.XXXXXX")
locale=fr_FR.UTF-8 run_tool "$name" "$work/image.hex"
head -n 1 "$run/err" >"$run/first"
printf -v command '%q ' wine "$exe" "$name" "$work/image.hex"
SHELL=$BASH TERM=xterm LOCPATH=$locales LC_ALL=fr_FR.UTF-8 timeout 120 \
  script -q -e -c "stty cols 4000; $command" "$run/console" </dev/null >/dev/null 2>&1 || true
perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\e\][^\a]*\a//g; s/\r//g' \
  "$run/console" >"$run/shown"
[[ $(cat "$run/first") == "$name: error "* ]] ||
  problem "the run into a file does not begin with the name's line:" "$(cat "$run/first")"
grep -qxFf "$run/first" "$run/shown" ||
  problem "the console does not show the line '$(cat "$run/first")':" "$(cat -A "$run/shown")"
report "a port name of more than 600 characters on the console, on fr_FR.UTF-8"

# The port as typed. COM10 and up open only under their device path \\.\COMn, so every
# COM name (any case, the usage text's trailing colon or not) is opened there; any other
# name, a device path of its own, as typed. The forms the system reads as COM1 to COM9
# (a trailing space or dot, a colon and more after it) open COM10 and up alike.
for name in COM12 com12 COM12: '\\.\COM12'; do
  flashing "COM 10 and up as typed: $name" com12 "$name" \
    0 "$START$(dots 25)$DONE" "" '$ records'
done
for number in 5 12; do
  for name in "COM$number " "COM$number." "COM$number:9600" "com$number::"; do
    flashing "COM$number in another form: '$name'" "com$number" "$name" \
      0 "$START$(dots 25)$DONE" "" '$ records'
  done
done
flashing 'another device path as typed: \\.\CNCA0' cnca0 '\\.\CNCA0' \
  0 "$START$(dots 25)$DONE" "" '$ records'

# The line settings a port had are given back. The pty behind COM5 is set to 115200 baud
# with two stop bits (of cflag a pty keeps the speed and CSTOPB) and read back after a
# whole flashing, and after one stopped by Ctrl-C (Wine turns SIGINT into the console's
# Ctrl-C event) while the tool waits for the reply.

# settings_around_run PTY EXE IMAGE RUN INTERRUPT, the simulator's command in run mode:
# sets the settings, runs EXE on COM5 (stopped by Ctrl-C once the reply wait has begun
# when INTERRUPT is reply, once the first record is through when it is transfer) and reads
# the settings back; its files go into RUN.
settings_around_run() {
  local pty=$1 exe=$2 image=$3 run=$4 interrupt=$5 status=0 pid fd head=
  stty -F "$pty" 115200 cstopb
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com5"
  if [ "$interrupt" = no ]; then
    timeout 120 wine "$exe" COM5 "$image" </dev/null >"$run/out.raw" 2>"$run/err.raw" || status=$?
  else
    mkfifo "$run/out.fifo"
    timeout 120 wine "$exe" COM5 "$image" </dev/null >"$run/out.fifo" 2>"$run/err.raw" &
    pid=$!
    exec {fd}<"$run/out.fifo"
    if [ "$interrupt" = reply ]; then
      # "Entering flash mode ... ", out once the port is at the tool's settings and the
      # reply wait has begun.
      IFS= read -r -N 24 -t 20 -u "$fd" head || true
    else
      # Up to the first progress character, after "do not interrupt!" and its CR LF:
      # records are being written and answered.
      local rest=
      if IFS= read -r -d '!' -t 20 -u "$fd" head; then
        IFS= read -r -N 3 -t 20 -u "$fd" rest || true
        head+="!$rest"
      fi
    fi
    kill -INT "$pid"
    { printf '%s' "$head"; cat <&"$fd"; } >"$run/out.raw"
    wait "$pid" || status=$?
  fi
  stty -F "$pty" -a >"$run/settings"
  echo "$status" >"$run/status"
}
export -f settings_around_run

given_back() {
  local name=$1 interrupt=$2 want_out=$3
  shift 3
  run=$(mktemp -d "$work/run.XXXXXX")
  # shellcheck disable=SC2016 # the inner shell expands it
  "$sim" --timeout 60 --dump "$run/flash.bin" "$@" -- \
    bash -c 'settings_around_run "$@"' settings '{port}' "$exe" "$work/image.hex" "$run" \
    "$interrupt" >"$run/sim.out" 2>"$run/sim.err" || true
  status=$(cat "$run/status" 2>/dev/null || echo none)
  if [ "$interrupt" = no ]; then
    [ "$status" = 0 ] || problem "exit status $status, expected 0"
    cmp -s "$work/flashed.bin" "$run/flash.bin" || problem "the device's flash differs from the image"
  else
    # STATUS_CONTROL_C_EXIT, 0xC000013A, of which a Linux process keeps the low byte.
    [ "$status" = 58 ] || problem "exit status $status, expected 58 (STATUS_CONTROL_C_EXIT)"
  fi
  expect_text "stderr" "" "$run/err.raw"
  sed -z 's/\r\n/\n/g' "$run/out.raw" >"$run/out" 2>/dev/null || true
  if [ "$interrupt" = transfer ]; then
    # Stopped somewhere in the transfer: the output up to there.
    local out
    out=$(cat "$run/out")
    [[ $out == "$want_out"* && $out != *"Transfer complete"* ]] ||
      problem "stdout is not the start of a transfer:" "$(cat -A "$run/out")"
  else
    expect_text "stdout" "$want_out" "$run/out"
  fi
  local settings
  settings=$(grep -o 'speed [0-9]* baud\|[-]*cstopb' "$run/settings" 2>/dev/null | paste -sd ' ')
  [ "$settings" = "speed 115200 baud cstopb" ] ||
    problem "the port was left at ${settings:-nothing read}, not at speed 115200 baud cstopb"
  report "$name" "$settings, status $status"
}
given_back "the port given back as found after a whole flashing" no "$START$(dots 25)$DONE"
given_back "the port given back as found after Ctrl-C" reply "Entering flash mode ... " --silent
# The console handler puts the settings back on a thread of its own while the main thread
# writes records and reads answers, or looks for bytes waiting (ClearCommError): the
# handler's calls are the last on the port. (Wine cannot show the race itself: its serial
# calls on a pty do not overlap as a driver's do.)
given_back "the port given back as found after Ctrl-C in the middle of the transfer" transfer \
  "$START." --pace --page-ms 200

# Ctrl-C before the port is opened, while the hex file loads: a file that never ends (a
# pipe holding a record begun, its writer still there) keeps the tool reading. The run
# ends with STATUS_CONTROL_C_EXIT, as at any other time, not with 0. The pipe's open for
# writing returns once the tool has opened it for reading (or, the run over, the
# subshell opens it to let it return).
run=$(mktemp -d "$work/run.XXXXXX")
mkfifo "$run/image.fifo"
(
  timeout 120 wine "$exe" COM5 "$run/image.fifo" </dev/null >"$run/out.raw" 2>"$run/err.raw" &
  echo $! >"$run/pid"
  status=0
  wait $! || status=$?
  echo "$status" >"$run/status"
  exec 3<>"$run/image.fifo"
) &
loader=$!
exec {writer}>"$run/image.fifo"
# In a subshell: were the tool gone, the pipe's SIGPIPE ends that alone.
(printf ':10000000' >&"$writer") 2>/dev/null || true
kill -INT "$(cat "$run/pid")"
wait "$loader"
exec {writer}>&-
status=$(cat "$run/status")
[ "$status" = 58 ] || problem "exit status $status, expected 58 (STATUS_CONTROL_C_EXIT)"
expect_text "stdout" "" "$run/out.raw"
expect_text "stderr" "" "$run/err.raw"
report "Ctrl-C while the hex file loads: STATUS_CONTROL_C_EXIT" "status $status"

# No pulled adapter here: Wine reads a pty whose far end has hung up as an idle line
# (ReadFile succeeds with no bytes; Windows fails the call on a removed device), so the
# tool would poll for its answer for ever. The Linux end-to-end tests cover that case.

# A missing port: the system's line, its own text with one line end, then the COM ports
# the system knows. Without the links the rows above made, COM12 is missing unless Wine
# made it for a host device; then the first number up from it that is free stands in.
rm -f "$WINEPREFIX"/dosdevices/{com5,com12,cnca0}
n=12
while [ -e "$WINEPREFIX/dosdevices/com$n" ] || [ -L "$WINEPREFIX/dosdevices/com$n" ]; do
  n=$((n + 1))
done
run=$(mktemp -d "$work/run.XXXXXX")
run_tool "COM$n" "$work/image.hex"
[ "$status" -eq 1 ] || problem "exit status $status, expected 1"
expect_text "stdout" "" "$run/out"
[ -n "$known_ports" ] || problem "Wine knows no COM ports, so no list can be shown"
err=$(cat "$run/err.raw"; echo x)
err=${err%x}
first=${err%%$'\n'*}$'\n'
line=${first%$'\r\n'}
prefix="COM$n: error 2: "
# The text is the system's own: any, on one line.
if [[ $first != *$'\r\n' || $line != "$prefix"?* || $line == *$'\r'* ]]; then
  problem "the first line is not \"${prefix}TEXT\" and one CR LF:" "$(printf '%s' "$first" | cat -A)"
fi
printf '%s' "${err#"$first"}" >"$run/after"
expect_text "the lines after it" \
  $'serial ports on this machine:\r\n'"$known_ports" \
  "$run/after"
report "missing port COM$n: the system's line, then the COM ports Wine knows" "$(tr -d '\r\n' <<<"$line")"

# A folder or a drive as the port: the system says "access denied" as for a port in use,
# and flashline says what it is instead, with the ports there are.
for name in 'C:' 'C:\папка'; do
  run=$(mktemp -d "$work/run.XXXXXX")
  locale=fr_FR.UTF-8 run_tool "$name" "$work/image.hex"
  [ "$status" -eq 1 ] || problem "exit status $status, expected 1"
  tail -n +2 "$run/err.raw" >"$run/after"
  expect_text "the lines after the system's" \
    $'it is a folder, not a serial port\r\nserial ports on this machine:\r\n'"$known_ports" \
    "$run/after"
  report "a folder as the port: $name, not a serial port, and the ports there are"
done

# flashline-ports: the same COM list, a port a line.
run=$(mktemp -d "$work/run.XXXXXX")
status=0
timeout 120 wine "$ports_exe" </dev/null >"$run/out.raw" 2>"$run/err.raw" || status=$?
[ "$status" -eq 0 ] || problem "exit status $status, expected 0"
listed=${known_ports//$'\n'  /$'\n'}
expect_text "stdout" "${listed#  }" "$run/out.raw"
expect_text "stderr" "" "$run/err.raw"
report "flashline-ports: the COM ports Wine knows, a port a line" "$(grep -c . "$run/out.raw") ports"

# Any program may define a COM name as any text (DefineDosDevice): the device name the
# list shows after it reaches the terminal only quoted, in flashline-ports and after a
# missing port. The name is the first number from 9 up that the system does not have.
n=9
while [[ $known_ports == *"  COM$n ("* ]]; do
  n=$((n + 1))
done
absent=$((n + 1))
while [[ $known_ports == *"  COM$absent ("* ]]; do
  absent=$((absent + 1))
done
target=$'\\Device\\x\e]0;PWN\a\e[31mY\rZ'
shown="COM$n (\\Device\\x\\x1b]0;PWN\\x07\\x1b[31mY\\x0dZ)"
for listing in ports missing; do
  run=$(mktemp -d "$work/run.XXXXXX")
  command=("Z:${ports_exe//\//\\}")
  [ "$listing" = ports ] || command=("Z:${exe//\//\\}" "COM$absent" "Z:${work//\//\\}\\image.hex")
  status=0
  timeout 120 wine build-windows/with_dos_device.exe "COM$n" "$target" "${command[@]}" \
    </dev/null >"$run/out.raw" 2>"$run/err.raw" || status=$?
  want=0
  [ "$listing" = ports ] || want=1
  [ "$status" -eq "$want" ] || problem "exit status $status, expected $want"
  { grep -h "COM$n " "$run/out.raw" "$run/err.raw" || true; } | tr -d '\r' | sed 's/^  //' >"$run/line"
  expect_text "the line of COM$n" "$shown"$'\n' "$run/line"
  ! grep -q $'\e' "$run/out.raw" "$run/err.raw" || problem "an escape byte reached the output"
  report "a device name with escapes and a CR, quoted: $listing" "$(cat "$run/line")"
done

# The arguments swapped: a hex file name that is a COM or LPT name in any form, a device
# path, or anything but a disk file is refused before any open; COM5 leads to a live
# simulator, which must receive nothing, and the run must not block on it.
usage_name=$(timeout 60 wine "$exe" </dev/null 2>&1 | tr -d '\r' |
  sed -n 's/^usage: \(.*\) COMx: hex-file$/\1/p') || true
# COM20 is no DOS name, but stands for the port COM20 that the system has (one of those
# added to Wine's list), as no file of that name is there.
for name in COM5 com5: 'c:\some\folder\COM5.hex' '\\.\COM5' LPT1 NUL COM20 'COM¹.hex' \
  'C:\fw\aux.txt' Con 'LPT9 .hex' prn. '\\.\C:'; do
  run=$(mktemp -d "$work/run.XXXXXX")
  mkfifo "$run/sim.out"
  : >"$run/wire.log"
  "$sim" --once --timeout 60 --log "$run/wire.log" >"$run/sim.out" 2>"$run/sim.err" &
  sim_pid=$!
  exec {sim_fd}<"$run/sim.out"
  IFS= read -r -t 20 -u "$sim_fd" line || true
  ln -sfn "${line#port: }" "$WINEPREFIX/dosdevices/com5"
  t0=$EPOCHREALTIME
  status=0
  LOCPATH=$locales LC_ALL=fr_FR.UTF-8 timeout 30 wine "$exe" COM5 "$name" </dev/null \
    >"$run/out.raw" 2>"$run/err.raw" || status=$?
  seconds=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  exec {sim_fd}<&-
  sed -z 's/\r\n/\n/g' "$run/err.raw" >"$run/err"
  [ "$status" -eq 1 ] || problem "exit status $status, expected 1"
  expect_text "stdout" "" "$run/out.raw"
  expect_text "stderr" "$name: not a hex file: it is a serial port (the port comes first: usage: $usage_name COMx: hex-file)"$'\n' "$run/err"
  expect_text "wire" "" "$run/wire.log"
  report "hex file and port swapped: $name refused unread" "$seconds s"
done

summary
