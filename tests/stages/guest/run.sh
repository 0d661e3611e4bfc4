#!/usr/bin/env bash
# flashline on real serial drivers: boots one Linux guest under QEMU (tests/stages/guest/guest.sh)
# with the Debian kernel package's image and modules, and flashes through the 8250 UART
# (ttyS1), the FTDI
# USB-serial driver (ttyUSB0, QEMU's emulated adapter, plugged and pulled over QMP) and
# the CDC-ACM driver (ttyACM0, a USB gadget on dummy_hcd in the same guest). The device
# is flashline-sim: on the host behind ttyS1 and ttyUSB0, in the guest on ttyGS0. Ports
# that will not open are shown too: missing, not permitted, held by another program. One
# line per scenario, then "N passed, N failed"; the exit status is non-zero when any
# scenario failed.
#
# Without QEMU, a kernel image with its modules or a static busybox the stage is
# skipped, saying so; with CI=true it fails.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"
# shellcheck source=guest.sh
. tests/stages/guest/guest.sh
give_up() {
  skip_stage "the driver tests" "$1"
}

missing=()
not_found qemu-system-x86_64 modprobe cpio gzip stty cmake g++
[ ${#missing[@]} -eq 0 ] || give_up "${missing[*]} not found"
guest_kernel || give_up "no readable /boot/vmlinuz-VERSION with /lib/modules/VERSION (package linux-image-amd64)"
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  give_up "no static busybox (package busybox-static)"
fi
guest_modules usbcore usb-common xhci-pci usbserial ftdi_sio cdc-acm dummy_hcd u_serial \
  usb_f_acm g_serial || give_up "kernel $version has no module $missing_module"

echo "$stage: building static flashline, flashline-ports, flashline-sim and line-probe, kernel $version"
build_dir=build-guest
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DFLASHLINE_BUILD_TESTS=OFF -DFLASHLINE_BUILD_BENCH=OFF \
  -DFLASHLINE_BUILD_LINE_PROBE=ON >/dev/null
# The linker's word on static glibc (getpwuid, getgrgid need its NSS at run time; the
# guest's files serve them) is shown only when the build fails.
cmake --build "$build_dir" -j4 --target flashline flashline-ports flashline-sim line-probe >"$build_dir/build.log" 2>&1 ||
  { cat "$build_dir/build.log"; exit 1; }
sim=$build_dir/flashline-sim
probe=$build_dir/line-probe
hex=examples/demo.hex
guest_base "$build_dir" "$busybox"

work=$(mktemp -d "${TMPDIR:-/tmp}/flashline-guest.XXXXXX")
pids=()
cleanup() {
  local pid
  guest_stop
  for pid in "${pids[@]}"; do
    if kill -TERM "$pid" 2>/dev/null; then
      kill -CONT "$pid" 2>/dev/null || true
    fi
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$failed" -gt 0 ] && [ -f "$work/console.log" ]; then
    mkdir -p "$build_dir/failures"
    cp "$work"/{console,qemu,dmesg}.log "$build_dir/failures/" 2>/dev/null
    echo "$stage: the guest's console and QEMU's messages: $build_dir/failures/"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# This run's part of the guest: the programs, the image, /init.
mkdir -p "$work/run/bin"
cp "$build_dir/flashline" "$build_dir/flashline-ports" "$sim" "$probe" "$work/run/bin/"
cp "$hex" "$work/run/demo.hex"
install -m 0755 tests/stages/guest/init.sh "$work/run/init"

# Starts flashline-sim on the host with the options given; sets sim_pid, sim_port and
# sim_dir (its stderr in sim_dir/err, every byte it received in sim_dir/log).
start_sim() {
  sim_dir=$(mktemp -d "$work/sim.XXXXXX")
  mkfifo "$sim_dir/out"
  "$sim" --log "$sim_dir/log" "$@" >"$sim_dir/out" 2>"$sim_dir/err" &
  sim_pid=$!
  pids+=("$sim_pid")
  local fd
  exec {fd}<"$sim_dir/out"
  sim_port=$(port_line "$fd") || echo "$stage: the simulator gave no port: $(cat "$sim_dir/err")" >&2
  exec {fd}<&-
}

# Waits up to SEC seconds for the host's simulator to end, then stops it; sets sim_status.
end_sim() {
  local guard
  (sleep "$1" && kill -TERM "$sim_pid" 2>/dev/null && kill -CONT "$sim_pid" 2>/dev/null) &
  guard=$!
  sim_status=0
  wait "$sim_pid" || sim_status=$?
  kill "$guard" 2>/dev/null || true
  wait "$guard" 2>/dev/null || true
}

# A whole flashing in the guest takes a fraction of a second to two, less than the round
# trips to the guest of the checks made while it runs. So the device keeps silent before
# its answer to record $HOLD for $HOLD_MS ms, and the checks are made then, while
# flashline waits for that answer.
HOLD=30
HOLD_MS=4000
# After Ctrl-C the next flashing waits for the held answer to go out: a shorter hold.
SHORT_HOLD_MS=1000
start_sim --once --timeout 240 --expect "$hex" --stall "$HOLD" --stall-ms "$HOLD_MS"
uart_port=$sim_port
[ -n "$uart_port" ] || exit 1

guest_boot "$work" "$work/run" -chardev serial,id=uart,path="$uart_port" -serial chardev:uart \
  -device qemu-xhci,id=xhci

# expect_same LABEL EXPECTED GOT: as expect_text, for a text held in a variable.
expect_same() {
  printf '%s' "$3" >"$work/got"
  expect_text "$1" "$2" "$work/got"
}

# A dot for each record the device takes: eight for every page from the page of the
# image's first byte to the page of its last, and the end record.
low=$((0x3800))
top=0
while IFS= read -r line; do
  line=${line%$'\r'}
  [ "${line:7:2}" = 00 ] || continue
  start=$((16#${line:3:4}))
  end=$((start + 16#${line:1:2}))
  [ "$start" -ge "$low" ] || low=$start
  [ "$end" -le "$top" ] || top=$end
done <"$hex"
RECORDS=$((((top + 127) / 128 - low / 128) * 8 + 1))
WHOLE="$START$(dots "$RECORDS" .)$DONE"

# check_run NAME STATUS OUT ERR: the status and streams of the guest's run NAME, exactly.
check_run() {
  local name=$1 out err
  guest "finish $name 120" 130 || return 0
  [ "$guest_out" = "$2"$'\n' ] || problem "$name: exit status ${guest_out%$'\n'}, expected $2"
  guest_file out "/tmp/$name/out"
  guest_file err "/tmp/$name/err"
  expect_same "$name: stdout" "$3" "$out"
  expect_same "$name: stderr" "$4" "$err"
}

# seconds_of NAME [MS]: the guest's wall time of its run NAME, less the device's silence
# of MS ms.
seconds_of() {
  guest "cat /tmp/$1/seconds" &&
    awk -v s="${guest_out%$'\n'}" -v h="${2:-0}" 'BEGIN {
      printf "%.2f s", s - h / 1000
      if (h > 0) printf " and the device'"'"'s %g s", h / 1000 }'
}

# check_sim STATUS TEXT: the host's simulator ended with STATUS and said TEXT.
check_sim() {
  [ "$sim_status" = "$1" ] || problem "the device ended with status $sim_status, expected $1:" \
    "$(cat "$sim_dir/err")"
  grep -qF -- "$2" "$sim_dir/err" || problem "the device did not say \"$2\":" "$(cat "$sim_dir/err")"
}

# The line settings in the output of `stty -a` on stdin: "SPEED SIZE PARITY STOP", e.g.
# "9600 8N1".
line_settings() {
  tr ';' '\n' | awk '
    /speed [0-9]+ baud/ { for (i = 1; i <= NF; i++) if ($i == "baud") speed = $(i - 1) }
    { for (i = 1; i <= NF; i++) {
        if ($i ~ /^cs[5-8]$/) size = substr($i, 3)
        if ($i == "parenb") parity = ($0 ~ /[^-]parodd/ ? "O" : "E")
        if ($i == "-parenb") parity = "N"
        if ($i == "cstopb") stop = 2
        if ($i == "-cstopb") stop = 1 } }
    END { printf "%s %s%s%s\n", speed, size, parity, stop }'
}

# From here on every check records its own problem; none ends the run.
set +e
started=$EPOCHREALTIME
qmp "" && qmp '{"execute":"qmp_capabilities"}'
if guest "" 60; then
  echo "$stage: guest up in $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
  [ -z "$guest_out" ] || problem "$guest_out"
fi
report "guest boots and loads the drivers"

# --- ttyS1, the 8250 UART -------------------------------------------------------------
# The port is set to 19200 7E2 first, so what is seen during the flashing is flashline's
# doing. QEMU passes the UART's settings on to the host's pty, which keeps 8 bits and no
# parity whatever it is told: the host side shows the speed and the stop bits, the
# guest's driver all four.
guest "stty -F /dev/ttyS1 19200 cs7 parenb -parodd cstopb && dialout /dev/ttyS1"
before=$(stty -F "$uart_port" -a | line_settings)
[ "$before" = "19200 8N2" ] ||
  problem "the host side shows $before for 19200 7E2: it does not follow the guest's settings"

# Opens that fail, each explained after the system's line, the port left as it was and
# nothing sent (the device would count it). A user outside dialout, and one in it by the
# group file whose session does not have the group yet (line-probe run sets no
# supplementary groups).
guest "start uart-outsider 1001:1001 -- flashline /dev/ttyS1 /demo.hex"
check_run uart-outsider 1 "" "/dev/ttyS1: error 13: Permission denied
/dev/ttyS1 belongs to group dialout
outsider is not a member of dialout: sudo usermod -aG dialout outsider, then log in again
"
guest "start uart-stale 1000:1000 -- flashline /dev/ttyS1 /demo.hex"
check_run uart-stale 1 "" "/dev/ttyS1: error 13: Permission denied
/dev/ttyS1 belongs to group dialout
flasher is a member of dialout, but this session started before: log in again
"
report "ttyS1: no permission, the user's group membership explained"

# Another program claims the port with TIOCEXCL and no lock: root, whom the kernel lets
# past the flag, is refused as an ordinary user is, and the flag stays the other
# program's.
guest "start uart-holder -- line-probe hold /dev/ttyS1"
guest "line-probe wait-size /tmp/uart-holder/out 8 20 && cat /tmp/uart-holder/pid"
holder=${guest_out%$'\n'}
guest "start uart-excl -- flashline /dev/ttyS1 /demo.hex"
check_run uart-excl 1 "" "/dev/ttyS1: error 16: Device or resource busy
held by process $holder (line-probe)
"
guest "line-probe exclusive /dev/ttyS1"
[ "$guest_out" = $'1\n' ] || problem "the other program's exclusive flag reads ${guest_out%$'\n'} after, expected 1"
guest "kill $holder; finish uart-holder 20"
guest "stty -F /dev/ttyS1 -a"
settings=$(line_settings <<<"$guest_out")
[ "$settings" = "19200 7E2" ] || problem "the refused flashings left $settings, expected 19200 7E2"
report "ttyS1: claimed by another program with TIOCEXCL: busy for root too, the holder named, its flag left"

# A program that has the port open and takes no lock nor the exclusive flag (cat, a serial
# monitor left running) would read the device's answers: the port is busy, its holder
# named, nothing sent.
# hold_plainly NAME PORT [UID:GID]: the guest's run NAME holds PORT open as `sleep`, and
# HOLDER is its pid once it runs as such.
hold_plainly() {
  guest "start $1 ${3:-} -- sh -c 'exec 3<$2 && exec sleep 600'"
  guest "cat /tmp/$1/pid"
  HOLDER=${guest_out%$'\n'}
  guest "line-probe wait-text /proc/$HOLDER/comm sleep 20"
  [ "$guest_rc" = 0 ] || problem "the other program did not come to hold $2"
}
hold_plainly uart-cat /dev/ttyS1
guest "start uart-plain -- flashline /dev/ttyS1 /demo.hex"
check_run uart-plain 1 "" "/dev/ttyS1: error 16: Device or resource busy
held by process $HOLDER (sleep)
"
guest "kill $HOLDER; finish uart-cat 20"
report "ttyS1: open in another program without a lock: busy, the holder named"

guest "start uart -- flashline /dev/ttyS1 /demo.hex"
guest "line-probe wait-size /tmp/uart/out $((${#START} + HOLD - 1)) 60"
during=$(stty -F "$uart_port" -a | line_settings)
[ "$during" = "9600 8N1" ] || problem "the host side sees $during during the flashing, expected 9600 8N1"
guest "stty -F /dev/ttyS1 -a"
in_guest=$(line_settings <<<"$guest_out")
[ "$in_guest" = "9600 8N1" ] || problem "the guest's driver has $in_guest during the flashing, expected 9600 8N1"
guest "line-probe modem /dev/ttyS1"
modem=${guest_out%$'\n'}
[[ " $modem " == *" DTR "* && " $modem " == *" RTS "* ]] ||
  problem "the modem lines during the transfer are \"$modem\", expected DTR and RTS raised"
# A second flashline while the first holds the port: root sees every process's
# descriptors and finds the first flashline before the open; an ordinary user sees only
# its own and fails at the open itself, on the kernel's exclusive flag. Both are done
# before the first one is, and their output is fetched after.
guest "start uart-root -- flashline /dev/ttyS1 /demo.hex; start uart-user 1000:20 -- flashline /dev/ttyS1 /demo.hex; finish uart-root 20 >/dev/null && finish uart-user 20 >/dev/null && test ! -f /tmp/uart/status"
[ "$guest_rc" = 0 ] || problem "the first flashing had ended before the second ones were done"
guest "cat /tmp/uart/pid"
first=${guest_out%$'\n'}
check_run uart-root 1 "" "/dev/ttyS1: error 16: Device or resource busy
held by process $first (flashline)
"
check_run uart-user 1 "" "/dev/ttyS1: error 16: Device or resource busy
another program has the port open: a terminal program, a serial monitor, an IDE; close it and run again
or a run that was killed (kill -9) left the port claimed: it stays so while the port's other end is open; restart the program there, or unplug the adapter and plug it in again
"
check_run uart 0 "$WHOLE" ""
end_sim 10
check_sim 0 "flash matches"
report "ttyS1 (8250): whole flashing at $during with DTR and RTS, a second flashline refused and the first named ($(seconds_of uart "$HOLD_MS"))"
guest "stty -F /dev/ttyS1 -a"
after=$(line_settings <<<"$guest_out")
[ "$after" = "19200 7E2" ] || problem "the guest's driver has $after after the flashing, expected 19200 7E2 as before"
report "ttyS1: 19200 7E2 before the flashing, 19200 7E2 after"

# check_pulled NAME PORT: the guest's run NAME on PORT, whose line went away at
# $pulled while it waited for the answer to record $third, ended in the loss of the
# port; sets took, the seconds from $pulled to its end.
check_pulled() {
  local name=$1 port=$2 out err read_failed exchange
  guest "finish $name 20"
  took=$(awk -v a="$pulled" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  [ "$guest_out" = $'1\n' ] || problem "$name: exit status ${guest_out%$'\n'}, expected 1"
  guest_file out "/tmp/$name/out"
  guest_file err "/tmp/$name/err"
  # Ten failed exchanges for that record, then the end.
  expect_same "$name: stdout" "$START$(dots $((third - 1)) .)$(dots 10 %)" "$out"
  # An exchange fails at its first write, or at a read and then at the write or the read
  # of its second attempt.
  read_failed="read from ${port//./\\.} failed\\. trying to reconnect\\.\\.\\."$'\n'
  exchange="(($read_failed)?(write failed"$'\n'"|$read_failed))"
  [[ $err =~ ^$exchange{10}$'\n'"lost $port: transfer aborted"$'\n'$ ]] ||
    problem "$name: stderr is not ten failed reads or writes and the loss:" "$(cat -A <<<"$err")"
  guest "pidof flashline"
  [ "$guest_rc" != 0 ] || problem "a flashline is left in the guest: $guest_out"
}

# --- ttyUSB0, QEMU's FTDI adapter on ftdi_sio ------------------------------------------
ftdi=0
# plug_ftdi SIM-OPTIONS...: a fresh simulator on the host, attached as a new adapter;
# waits for ttyUSB0 in the guest and gives it to the group dialout.
plug_ftdi() {
  ftdi=$((ftdi + 1))
  start_sim "$@"
  qmp "{\"execute\":\"chardev-add\",\"arguments\":{\"id\":\"ftdi$ftdi\",\"backend\":{\"type\":\"serial\",\"data\":{\"device\":\"$sim_port\"}}}}"
  qmp "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"chardev\":\"ftdi$ftdi\",\"id\":\"ftdi$ftdi\"}}"
  guest "line-probe wait-path /dev/ttyUSB0 30 && dialout /dev/ttyUSB0"
  [ "$guest_rc" = 0 ] || problem "ttyUSB0 did not appear in the guest: $qmp_reply"
}
unplug_ftdi() {
  qmp "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"ftdi$ftdi\"}}"
  [ "$qmp_reply" = '{"return": {}}' ] || problem "QEMU did not unplug the adapter: $qmp_reply"
}
# After an unplug, the next adapter may come: ttyUSB0 is gone in the guest. (QEMU keeps
# the old adapter's chardev; each adapter gets one of its own.)
forget_ftdi() {
  guest "line-probe wait-path /dev/ttyUSB0 30 gone"
  [ "$guest_rc" = 0 ] || problem "ttyUSB0 is still there after the unplug"
}

latency=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
REFUSED=$'got invalid answer from /dev/ttyUSB0 \'ERRF\r\n\'.\n'
plug_ftdi --once --timeout 120 --expect "$hex" --handover 1 --refuse 100 --refuse-times 2 \
  --stall "$HOLD" --stall-ms "$HOLD_MS"
guest "cat $latency"
latency_before=${guest_out%$'\n'}
guest "start ftdi -- flashline /dev/ttyUSB0 /demo.hex"
guest "line-probe wait-size /tmp/ftdi/out $((${#HANDOVER} + HOLD - 1)) 60 && cat $latency"
latency_during=${guest_out%$'\n'}
# A port that is not there, with every kind of port plugged in (while the adapter waits
# for the held answer): the listing names the ttys with a device behind them, their
# drivers and the USB strings (QEMU's FTDI adapter on the xHCI controller at 00:02.0, the
# g_serial gadget), and leaves out the 8250 entries without a UART (ttyS2, ttyS3) and the
# gadget's own ttyGS0. The guest has no udev, so no /dev/serial/by-id: tests/serial
# shows those names on a tree of its own.
guest "start ports -- flashline-ports"
check_run ports 0 "/dev/ttyACM0: cdc_acm, USB 0525:a4a7, Linux $version with dummy_udc, Gadget Serial v2.4
/dev/ttyS0: serial
/dev/ttyS1: serial
/dev/ttyUSB0: ftdi_sio, USB 0403:6001, QEMU, QEMU USB SERIAL, serial 1-0000:00:02.0-1
" ""
guest "start missing -- flashline /dev/ttyUSB7 /demo.hex"
check_run missing 1 "" "/dev/ttyUSB7: error 2: No such file or directory
serial ports on this machine:
  /dev/ttyACM0: cdc_acm, USB 0525:a4a7, Linux $version with dummy_udc, Gadget Serial v2.4
  /dev/ttyS0: serial
  /dev/ttyS1: serial
  /dev/ttyUSB0: ftdi_sio, USB 0403:6001, QEMU, QEMU USB SERIAL, serial 1-0000:00:02.0-1
"
check_run ftdi 0 "$HANDOVER$(dots 99 .)%$(dots $((RECORDS - 99)) .)$DONE" "$REFUSED$REFUSED"
guest "cat $latency"
latency_after=${guest_out%$'\n'}
end_sim 10
check_sim 0 "flash matches"
report "ttyUSB0 (ftdi_sio): whole flashing with a hand-over and a record refused twice, a missing port's listing and flashline-ports during it"
[ "$latency_during" = 1 ] ||
  problem "latency_timer reads \"$latency_during\" while flashline holds the port, expected 1"
[ "$latency_after" = "$latency_before" ] ||
  problem "latency_timer reads \"$latency_after\" after, \"$latency_before\" before"
report "ttyUSB0: latency timer 1 while flashline holds the port, $latency_before before and after"
unplug_ftdi
forget_ftdi

# SIGINT in the middle of a transfer, then a flashing as an ordinary user: the port must
# not be left claimed. Another program opens the port while flashline runs (root may,
# past the exclusive flag) and keeps it open, so the tty outlives the interrupted
# flashline with whatever it left set: the flag must read 0 then. The program has gone
# before the next flashing, which it would make busy.
plug_ftdi --once --timeout 120 --expect "$hex" --stall "$HOLD" --stall-ms "$SHORT_HOLD_MS" \
  --timing "$work/timing"
guest "start ftdi-int -- flashline /dev/ttyUSB0 /demo.hex"
guest "line-probe wait-size /tmp/ftdi-int/out $((${#START} + HOLD - 1)) 60"
hold_plainly holder /dev/ttyUSB0
guest "kill -INT \$(cat /tmp/ftdi-int/pid)"
guest "finish ftdi-int 20"
[ "$guest_out" = $'130\n' ] || problem "ftdi-int: exit status ${guest_out%$'\n'}, expected 130 (SIGINT)"
guest_file out /tmp/ftdi-int/out
guest_file err /tmp/ftdi-int/err
expect_same "ftdi-int: stdout" "$START$(dots $((HOLD - 1)) .)" "$out"
expect_same "ftdi-int: stderr" "" "$err"
guest "line-probe exclusive /dev/ttyUSB0"
[ "$guest_out" = $'0\n' ] || problem "the exclusive flag reads ${guest_out%$'\n'} after the SIGINT, expected 0"
# The answer the interrupted flashline waited for is sent all the same; the next one
# starts once it is out.
"$probe" wait-text "$work/timing" " record $HOLD " 20 || problem "the device did not answer record $HOLD"
guest "cat $latency"
[ "$guest_out" = "$latency_before"$'\n' ] ||
  problem "latency_timer reads \"${guest_out%$'\n'}\" after the SIGINT, \"$latency_before\" before"
guest "kill $HOLDER; finish holder 20"
guest "start ftdi-user 1000:20 -- flashline /dev/ttyUSB0 /demo.hex"
check_run ftdi-user 0 "$WHOLE" ""
end_sim 10
check_sim 0 "flash matches"
report "ttyUSB0: SIGINT mid-transfer, then a whole flashing as an ordinary user ($(seconds_of ftdi-user "$SHORT_HOLD_MS"))"
unplug_ftdi
forget_ftdi

# The adapter pulled out a third of the way, while flashline waits for an answer.
third=$(((RECORDS + 2) / 3))
plug_ftdi --once --timeout 120 --expect "$hex" --stall "$third" --stall-ms "$HOLD_MS"
guest "start ftdi-pull -- flashline /dev/ttyUSB0 /demo.hex"
guest "line-probe wait-size /tmp/ftdi-pull/out $((${#START} + third - 1)) 60"
# QEMU's emulated adapter crashes QEMU when a byte from its host side arrives just as it
# is pulled out, so the device is stopped in the middle of its silence, and stays so.
kill -STOP "$sim_pid"
unplug_ftdi
pulled=$EPOCHREALTIME
check_pulled ftdi-pull /dev/ttyUSB0
awk -v s="$took" 'BEGIN { exit !(s <= 2) }' || problem "flashline ended $took s after the unplug"
forget_ftdi
end_sim 0
check_sim 1 "session incomplete"
report "ttyUSB0: adapter pulled at record $third of $RECORDS: lost, status 1 (ended $took s after the unplug)"

# --- ttyACM0 on cdc_acm: g_serial's ttyGS0 across dummy_hcd ----------------------------
# The device is flashline-sim in the guest on the gadget's end of the line.
# acm_sim NAME [OPTIONS...]: the device on ttyGS0 as the guest's run NAME.
acm_sim() {
  local name=$1
  shift
  guest "start $name -- flashline-sim --port /dev/ttyGS0 --once --timeout 60 --expect /demo.hex $*"
  guest "line-probe wait-size /tmp/$name/out 1 20 || cat /tmp/$name/err"
  [ "$guest_rc" = 0 ] || problem "the device did not start on ttyGS0: $guest_out"
}
# acm_sim_ended NAME STATUS TEXT: the guest's simulator ended with STATUS and said TEXT.
acm_sim_ended() {
  local err status
  guest "finish $1 20"
  status=${guest_out%$'\n'}
  guest_file err "/tmp/$1/err"
  [ "$status" = "$2" ] || problem "the device ended with status $status, expected $2:" "$err"
  [[ $err == *"$3"* ]] || problem "the device did not say \"$3\":" "$err"
}
guest "line-probe wait-path /dev/ttyACM0 30 && dialout /dev/ttyACM0"
acm_sim acm-sim
# An ordinary user's own program holds the port (a modem manager probing a new ttyACM
# is root's, and only root sees it): busy, the holder named, nothing sent.
hold_plainly acm-cat /dev/ttyACM0 1000:20
guest "start acm-plain 1000:20 -- flashline /dev/ttyACM0 /demo.hex"
check_run acm-plain 1 "" "/dev/ttyACM0: error 16: Device or resource busy
held by process $HOLDER (sleep)
"
guest "kill $HOLDER; finish acm-cat 20"
report "ttyACM0: open in the user's own other program: busy, the holder named"
guest "start acm -- flashline /dev/ttyACM0 /demo.hex"
check_run acm 0 "$WHOLE" ""
acm_sim_ended acm-sim 0 "flash matches /demo.hex"
report "ttyACM0 (cdc_acm): whole flashing against the device on ttyGS0 ($(seconds_of acm))"

# The gadget dropped off the bus, as a board with native USB that resets or is pulled.
acm_sim acm-pull-sim --stall "$third" --stall-ms "$HOLD_MS"
guest "start acm-pull -- flashline /dev/ttyACM0 /demo.hex"
guest "line-probe wait-size /tmp/acm-pull/out $((${#START} + third - 1)) 60 && echo disconnect >/sys/class/udc/dummy_udc.0/soft_connect"
pulled=$EPOCHREALTIME
check_pulled acm-pull /dev/ttyACM0
guest "kill \$(cat /tmp/acm-pull-sim/pid)"
acm_sim_ended acm-pull-sim 1 "session incomplete"
report "ttyACM0: gadget off the bus at record $third of $RECORDS: lost, status 1 (ended $took s after the disconnect)"

if [ "$failed" -gt 0 ] && guest "dmesg"; then
  printf '%s' "$guest_out" >"$work/dmesg.log"
fi
summary
