#!/usr/bin/env bash
# Linux on ARM: for arm64 and armhf, the cross build of its preset (linux-arm64,
# linux-armhf) and every test under qemu-user, then its .deb made with cpack and
# inspected with dpkg-deb and lintian, and the package's own programs, unpacked, flashing
# the example under qemu-user. One line per check, then "N passed, N failed"; the exit
# status is non-zero when any check failed. Timed under emulation, nothing here is a
# figure.
#
# Needs the cross compilers (g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf), qemu-user,
# ninja, dpkg-shlibdeps (dpkg-dev), lintian and avr-gcc (gcc-avr, avr-libc: the packages
# carry the bootloader); without them the stage is skipped, saying
# so; with CI=true it fails instead. The build's jobs: CMAKE_BUILD_PARALLEL_LEVEL, else
# all processors.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"
# shellcheck source=../package/inspect.sh
. tests/stages/package/inspect.sh

missing=()
not_found aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ qemu-aarch64 qemu-arm ninja cmake \
  ctest cpack dpkg-deb dpkg-shlibdeps lintian readelf avr-gcc
[ ${#missing[@]} -eq 0 ] || skip_stage "the ARM builds" "${missing[*]} not found"

work=$(mktemp -d "${TMPDIR:-/tmp}/flashline-cross.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
version=$(sed -n 's/^project(flashline VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# cross ARCH TRIPLET QEMU MACHINE: the preset linux-ARCH built, tested and packed; the
# programs' ELF machine as readelf names it is MACHINE.
cross() {
  local arch=$1 triplet=$2 qemu=$3 machine=$4 dir=build-$1 log=$work/$1.log status
  echo "$stage: linux-$arch"
  status=0
  { cmake --preset "linux-$arch" && cmake --build --preset "linux-$arch" -j "$jobs"; } \
    >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || problem "the build failed:" "$(tail -n 30 "$log")"
  for program in flashline flashline-sim; do
    readelf -h "$dir/$program" 2>/dev/null | grep -q "Machine: *$machine\$" ||
      problem "$program is not built for $machine: $(readelf -h "$dir/$program" 2>&1 | grep Machine)"
  done
  report "linux-$arch: the build, warnings as errors, for $machine"
  [ "$status" -eq 0 ] || return 0

  status=0
  ctest --preset "linux-$arch" -j "$jobs" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || problem "ctest failed:" "$(grep -A 200 'tests passed' "$log")"
  report "linux-$arch: every test under $qemu" "$(grep -o '[0-9]* tests failed out of [0-9]*' "$log")"

  local deb=$dir/flashline_${version}_$arch.deb
  rm -f "$deb"
  (cd "$dir" && cpack -G DEB) >"$log" 2>&1 || problem "cpack failed:" "$(tail -n 20 "$log")"
  inspect_deb "$deb" "$arch" "$work"

  # The package's stripped programs as they would be installed, flashing the example.
  local root=$work/$arch run=("$qemu" -L "/usr/$triplet")
  mkdir -p "$root"
  status=0
  if dpkg-deb -x "$deb" "$root" 2>"$log"; then
    "${run[@]}" "$root/usr/bin/flashline-sim" --once --timeout 120 --expect examples/demo.hex \
      -- "${run[@]}" "$root/usr/bin/flashline" '{port}' examples/demo.hex >"$log.out" 2>"$log" ||
      status=$?
    [ "$status" -eq 0 ] || problem "status $status:" "$(tail -n 5 "$log.out" "$log")"
    [ "$(tail -n 1 "$log")" = "flashline-sim: flash matches examples/demo.hex" ] ||
      problem "the device's last word: $(tail -n 1 "$log")"
  else
    problem "dpkg-deb -x failed: $(cat "$log")"
  fi
  report "$deb: its flashline flashes examples/demo.hex onto its flashline-sim"
}

cross arm64 aarch64-linux-gnu qemu-aarch64 AArch64
cross armhf arm-linux-gnueabihf qemu-arm ARM

summary
