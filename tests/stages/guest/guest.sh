# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # the results are the caller's variables; it sets stage
# Sourced by tests/stages/guest/run.sh: the Linux guest the driver scenarios run in. It boots
# the Debian kernel package's image with its own modules (linux-image-amd64), whatever
# kernel the machine runs, under QEMU without KVM, a busybox initramfs with
# tests/stages/guest/init.sh as /init, the guest's console and QMP on fifos.
#
#   guest_kernel                    sets kernel and version, or fails
#   guest_modules NAME...           sets modules: the drivers' files in load order, or fails
#   guest_base DIR BUSYBOX          sets base: busybox, the users and the drivers packed,
#                                   cached in DIR
#   guest_boot WORK RUN QEMU-ARG... packs RUN (a folder: programs, files) over the base,
#                                   starts QEMU with the console and QMP and the given
#                                   devices; WORK/qemu.pid holds its pid, pids gets the job
#   guest COMMAND [SEC]             runs a command line in the guest: guest_out, guest_rc
#   guest_file VAR PATH             a guest file's bytes into VAR
#   qmp [JSON]                      one QMP command, its answer in qmp_reply
#   guest_stop                      ends QEMU
#
# problem comes from tests/stages/lib/checks.sh.

# The users of the guest: root, flasher (1000, a member of dialout by the group file),
# outsider (1001, in no group but its own).
GUEST_PASSWD='root:x:0:0:root:/:/bin/sh
flasher:x:1000:1000:ordinary user:/tmp:/bin/sh
outsider:x:1001:1001:user outside dialout:/tmp:/bin/sh'
GUEST_GROUP='root:x:0:
dialout:x:20:flasher
flasher:x:1000:
outsider:x:1001:'

# The newest kernel image that has its modules installed.
guest_kernel() {
  local image
  kernel=
  for image in $(printf '%s\n' /boot/vmlinuz-* | sort -rV); do
    if [ -r "$image" ] && [ -f "/lib/modules/${image#/boot/vmlinuz-}/modules.dep" ]; then
      kernel=$image
      version=${kernel#/boot/vmlinuz-}
      return 0
    fi
  done
  return 1
}

# The drivers, with everything they need, in the order they load; on a missing module
# sets missing_module to what modprobe said.
guest_modules() {
  local name lines verb path
  modules=()
  for name in "$@"; do
    lines=$(modprobe -S "$version" --show-depends "$name" 2>&1) || {
      missing_module="$name ($lines)"
      return 1
    }
    while read -r verb path _; do
      [ "$verb" = insmod ] || continue
      [[ " ${modules[*]} " == *" $path "* ]] || modules+=("$path")
    done <<<"$lines"
  done
}

# The guest's own part of the initramfs: busybox, the users, the drivers unpacked. It
# changes with the kernel, busybox, the users or the module list only, so it is kept.
guest_base() {
  local dir=$1 busybox=$2 key tree path file
  key=$({ echo "$version ${modules[*]}"; echo "$GUEST_PASSWD $GUEST_GROUP"; md5sum "$busybox"; } |
    md5sum | cut -c1-12)
  base=$dir/guest-base-$key.cpio.gz
  [ ! -f "$base" ] || return 0
  echo "$stage: packing the guest's drivers from /lib/modules/$version"
  tree=$(mktemp -d "${TMPDIR:-/tmp}/flashline-guest.XXXXXX")
  mkdir -p "$tree"/{bin,dev,etc,proc,sys,tmp,lib/modules}
  cp "$busybox" "$tree/bin/busybox"
  ln -s busybox "$tree/bin/sh"
  printf '%s\n' "$GUEST_PASSWD" >"$tree/etc/passwd"
  printf '%s\n' "$GUEST_GROUP" >"$tree/etc/group"
  for path in "${modules[@]}"; do
    file=${path##*/}
    case $file in
      *.ko.xz) xz -dc "$path" >"$tree/lib/modules/${file%.xz}" ;;
      *.ko.zst) zstd -qdc "$path" >"$tree/lib/modules/${file%.zst}" ;;
      *.ko.gz) gzip -dc "$path" >"$tree/lib/modules/${file%.gz}" ;;
      *) cp "$path" "$tree/lib/modules/$file" ;;
    esac
    file=${file%.xz}
    file=${file%.zst}
    echo "${file%.gz}"
  done >"$tree/lib/modules/order"
  (cd "$tree" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$base.new"
  mv "$base.new" "$base"
  rm -rf "$tree"
}

# The console (ttyS0) and QMP on pairs of fifos: NAME.in to QEMU, NAME.out from it.
# Plain emulation: on these machines a KVM guest hangs at boot although /dev/kvm opens.
# Should QEMU end, a line on each fifo says so at once, rather than the host waiting out
# its time limits.
guest_boot() {
  local work=$1 run=$2 name
  shift 2
  guest_work=$work
  # The run's part keeps the mode 0755 at its root, or an ordinary user could not
  # reach the programs.
  chmod 0755 "$run"
  (cd "$run" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$work/run.cpio.gz"
  cat "$base" "$work/run.cpio.gz" >"$work/initrd"
  for name in console qmp; do
    mkfifo "$work/$name.in" "$work/$name.out"
  done
  (
    qemu-system-x86_64 -accel tcg -m 256 -nodefaults -display none -no-reboot \
      -kernel "$kernel" -initrd "$work/initrd" \
      -append "console=ttyS0,115200 quiet panic=-1" \
      -chardev pipe,id=console,path="$work/console" -serial chardev:console \
      -chardev pipe,id=qmp,path="$work/qmp" -mon chardev=qmp,mode=control \
      "$@" </dev/null >"$work/qemu.log" 2>&1 &
    echo $! >"$work/qemu.pid"
    wait $!
    status=$?
    echo "@@ QEMU ended with status $status" >"$work/console.out"
    echo '{"error": "QEMU ended"}' >"$work/qmp.out"
  ) &
  pids+=($!)
  exec {to_guest}<>"$work/console.in" {from_guest}<>"$work/console.out"
  exec {to_qmp}<>"$work/qmp.in" {from_qmp}<>"$work/qmp.out"
  guest_ok=yes
}

guest_stop() {
  [ -z "${guest_work:-}" ] || [ ! -s "$guest_work/qemu.pid" ] ||
    kill "$(cat "$guest_work/qemu.pid")" 2>/dev/null || true
}

# guest COMMAND [SEC]: runs a shell command line in the guest; sets guest_out (its
# output, each line with its line feed) and guest_rc. A guest that does not answer
# within SEC seconds (default 30) is given up for the rest of the run. With an empty
# COMMAND, waits for the guest's first "@@ ready".
guest() {
  local line
  guest_out=
  guest_rc=
  [ "$guest_ok" = yes ] || return 1
  if [ -n "$1" ]; then
    printf '%s\n' "$1" >&"$to_guest"
    printf '> %s\n' "$1" >>"$guest_work/console.log"
  fi
  while IFS= read -r -t "${2:-30}" -u "$from_guest" line; do
    line=${line%$'\r'}
    printf '%s\n' "$line" >>"$guest_work/console.log"
    if [[ $line == "@@ rc "* || $line == "@@ ready" ]]; then
      guest_rc=${line#@@ rc }
      return 0
    fi
    [[ $line != "@@ QEMU ended"* ]] || break
    guest_out+=$line$'\n'
  done
  guest_ok=no
  problem "the guest did not answer $1 within ${2:-30} s; its console:" \
    "$(tail -n 20 "$guest_work/console.log" 2>/dev/null)" "QEMU: $(cat "$guest_work/qemu.log")"
  return 1
}

# Into the variable named first, the bytes of a guest file (base64 over the console).
guest_file() {
  local -n into=$1
  into=
  guest "base64 $2" || return 1
  into=$(
    base64 -d <<<"$guest_out"
    echo x
  )
  into=${into%x}
}

# qmp JSON: sends one QMP command and sets qmp_reply to its answer (events are skipped).
# With no JSON, waits for QEMU's greeting.
qmp() {
  local line
  qmp_reply=
  [ -z "$1" ] || printf '%s\n' "$1" >&"$to_qmp"
  while IFS= read -r -t 10 -u "$from_qmp" line; do
    line=${line%$'\r'}
    if [[ $line == '{"return"'* || $line == '{"error"'* || $line == '{"QMP"'* ]]; then
      qmp_reply=$line
      return 0
    fi
  done
  problem "QEMU did not answer $1"
  return 1
}
