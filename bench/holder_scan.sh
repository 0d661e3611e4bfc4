#!/usr/bin/env bash
# The busy check's cost. Before it opens a tty, flashline looks through the descriptors
# of every process it may see for one on the port, so its start grows with the
# descriptors open on the machine. Holder processes of /dev/null descriptors (N in all,
# as many a process as its hard limit allows) are started, then flashline is run at a
# simulated device's pseudo-terminal that a `sleep` has open: it is refused after one
# look through them all, and its wall time is mostly that look.
#
#   bench/holder_scan.sh [RUNS] [DESCRIPTORS...]   (default 5 runs; 0 10000 100000 500000)
#
# Run it as root: an ordinary user's flashline looks only through that user's processes,
# and the user may not open as many descriptors. Prints the median and the slowest wall
# time and the median CPU time of the refused runs for each count.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
runs="${1:-5}"
counts=(0 10000 100000 500000)
if [ $# -gt 1 ]; then
  counts=("${@:2}")
fi
limit="$(ulimit -Hn)"
if [ "$limit" = unlimited ]; then
  limit=1048576
fi
per_process=$((limit - 64))
hex="$bench_dir/../examples/demo.hex"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$scratch"' EXIT

# Starts a process that holds $1 descriptors of /dev/null and waits until it does.
start_holder() {
  local count="$1" ready="$scratch/ready.${#pids[@]}"
  bash -c 'ulimit -n "$(ulimit -Hn)" || exit 1
    for ((i = 0; i < $1; i++)); do exec {fd}</dev/null; done
    echo ready; exec sleep 3600' _ "$count" >"$ready" &
  pids+=("$!")
  until [ -s "$ready" ]; do
    kill -0 "$!" 2>/dev/null || { echo "holder_scan.sh: cannot hold $count descriptors" >&2; exit 1; }
    sleep 0.1
  done
}

"$flashline_sim" --link "$scratch/port" >/dev/null 2>&1 &
pids+=("$!")
until [ -e "$scratch/port" ]; do sleep 0.05; done
sleep 3600 3<"$scratch/port" &
pids+=("$!")

held=0
printf '%-12s %-8s %-10s %-8s\n' descriptors wall_s slowest_s cpu_s
for count in "${counts[@]}"; do
  while [ "$held" -lt "$count" ]; do
    take=$((count - held < per_process ? count - held : per_process))
    start_holder "$take"
    held=$((held + take))
  done
  report="$scratch/report.$count"
  for ((run = 0; run < runs; run++)); do
    status=0
    "$rusage" "$report" "$flashline" "$scratch/port" "$hex" >/dev/null 2>"$scratch/err" || status=$?
    if [ "$status" -ne 1 ] || ! grep -q '^held by process [0-9]* (sleep)$' "$scratch/err"; then
      echo "holder_scan.sh: flashline was not refused for the sleep (status $status):" >&2
      cat "$scratch/err" >&2
      exit 1
    fi
  done
  read -r wall slowest < <(awk '{ print $2 }' "$report" | stats 100)
  cpu="$(awk '{ print $3 + $4 }' "$report" | stats 100 | awk '{ print $1 }')"
  printf '%-12s %-8.3f %-10.3f %-8.3f\n' "$count" "$wall" "$slowest" "$cpu"
done
