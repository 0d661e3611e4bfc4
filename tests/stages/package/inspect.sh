# shellcheck shell=bash
# Sourced after tests/stages/lib/checks.sh by the stages that build a .deb: inspect_deb DEB
# ARCH WORK checks the package DEB for the Debian architecture ARCH with dpkg-deb and
# lintian, scratch files in WORK: two report lines, its contents and fields, then
# lintian's verdict.

# What the package must hold, the files alone (the bootloader's when avr-gcc built it,
# which the stages that call this make sure of), every page of the tree's docs/ among
# them, sorted as the contents are.
deb_files=$(sort <<EOF
./usr/bin/flashline
./usr/bin/flashline-ports
./usr/bin/flashline-sim
./usr/share/doc/flashline/README.md
./usr/share/doc/flashline/changelog.gz
./usr/share/doc/flashline/copyright
./usr/share/flashline/firmware/flashline-bootloader-atmega168.hex
./usr/share/flashline/firmware/flashline-bootloader-atmega168.txt
./usr/share/man/man1/flashline-ports.1.gz
./usr/share/man/man1/flashline-sim.1.gz
./usr/share/man/man1/flashline.1.gz
$(printf './usr/share/doc/flashline/%s\n' docs/*.md)
EOF
)
# lintian's warnings that stay, explained in CONTRIBUTING.md.
lintian_explained="syntax-error-in-debian-changelog"

inspect_deb() {
  local deb=$1 arch=$2 work=$3 field depends status kind tag
  if [ -f "$deb" ]; then
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/contents"
    expect_text "its files" "$deb_files"$'\n' "$work/contents"
    field=$(dpkg-deb -f "$deb" Section)
    [ "$field" = electronics ] || problem "section '$field', expected electronics"
    field=$(dpkg-deb -f "$deb" Architecture)
    [ "$field" = "$arch" ] || problem "architecture '$field', expected $arch"
    # The target's own packages: no cross toolchain's package, no architecture named.
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *"libc6 (>= "* && $depends == *libstdc++6* ]] ||
      problem "dependencies '$depends' do not name libc6 with a version and libstdc++6"
    [[ $depends != *-cross* && $depends != *:* ]] ||
      problem "dependencies '$depends' name a cross toolchain's package or an architecture"
  else
    problem "cpack made no $deb: $(ls "$(dirname "$deb")"/*.deb 2>/dev/null)"
  fi
  report "$deb: $arch, the programs, the man pages gzip'd, README and docs/, copyright, changelog" "${depends:-}"

  # lintian's status is 1 when it found errors, 2 and up when it could not check.
  status=0
  lintian "$deb" >"$work/lintian" 2>"$work/lintian.err" || status=$?
  [ "$status" -le 1 ] || problem "lintian failed with status $status: $(cat "$work/lintian.err")"
  while read -r kind _ tag _; do
    case $kind in
      E:) problem "error: $tag" ;;
      W:) grep -qxF "$tag" <<<"$lintian_explained" || problem "warning not explained in CONTRIBUTING.md: $tag" ;;
    esac
  done <"$work/lintian"
  report "lintian $deb: no errors, warnings only $lintian_explained"
}
