#!/bin/sh
# /init of the driver-test guest: loads the serial and USB drivers, then runs each line
# that arrives on the console as a shell command and answers "@@ rc STATUS". The host's
# tests/stages/guest/run.sh sends the lines.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
chmod 1777 /tmp
dmesg -n 1
while read -r module; do
  insmod "/lib/modules/$module" || echo "@@ insmod $module failed"
done </lib/modules/order
stty -echo

# What udev does on a desktop system: serial ports belong to the group dialout.
dialout() {
  chgrp 20 "$1" && chmod 660 "$1"
}

# start NAME [UID:GID] -- COMMAND...: runs COMMAND in the background with SIGINT at its
# default, its streams in /tmp/NAME/out and err; its pid goes to /tmp/NAME/pid, and when
# it ends its status to /tmp/NAME/status and its wall time (s) to /tmp/NAME/seconds.
# (The shell's own word on a job killed by a signal stays off the console.)
start() {
  dir=/tmp/$1
  shift
  mkdir -p "$dir" && chmod 777 "$dir"
  # The output files exist before start returns: a wait on them may follow at once,
  # before the job below has got to its redirections.
  : >"$dir/out"
  : >"$dir/err"
  (
    read -r t0 _ </proc/uptime
    line-probe run "$@" >"$dir/out" 2>"$dir/err" </dev/null &
    echo $! >"$dir/pid"
    wait $!
    status=$?
    read -r t1 _ </proc/uptime
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }' >"$dir/seconds"
    echo "$status" >"$dir/status.new"
    mv "$dir/status.new" "$dir/status"
  ) 2>/dev/null &
}

# finish NAME SEC: waits up to SEC seconds for it to end and prints its status.
finish() {
  line-probe wait-path "/tmp/$1/status" "$2" && cat "/tmp/$1/status"
}

echo "@@ ready"
# In a subshell: a line that is no valid shell must not end init (and with it the guest).
while IFS= read -r line; do
  (eval "$line")
  echo "@@ rc $?"
done
