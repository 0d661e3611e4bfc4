#!/usr/bin/env bash
# The packages as a user gets them. The Debian package: built with CPack, checked with
# lintian, installed with apt-get, used from PATH (the usage, the man page, a whole
# flashing of the example onto the installed simulator), then removed, leaving none of
# its files behind. The Windows zip: built, unpacked, its manuals read as text, and its
# flashline.exe run under Wine by tests/stages/windows/run.sh. One line per check, then
# "N passed, N failed"; the exit status is non-zero when any check failed.
#
# It installs into the system, so it wants root, apt-get and a machine without the
# package installed; without root or dpkg it is skipped, saying so; with CI=true it
# fails instead. Without Wine, MinGW-w64 or groff the zip is skipped the same way.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"
# shellcheck source=inspect.sh
. tests/stages/package/inspect.sh
skip() {
  skip_stage "the package tests" "$*"
}

[ "$(id -u)" -eq 0 ] || skip "not root"
# The packages carry the bootloader, which only avr-gcc builds.
missing=()
not_found apt-get dpkg dpkg-deb lintian man cpack avr-gcc unshare
[ ${#missing[@]} -eq 0 ] || skip "${missing[*]} not found"
if dpkg-query -W -f='${db:Status-Abbrev}' flashline 2>/dev/null | grep -q '^.i'; then
  echo "package: flashline is installed on this machine; remove it first" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/flashline-package.XXXXXX")
include=/etc/dpkg/dpkg.cfg.d/zz-flashline-package-test
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=900 \
      flashline >/dev/null 2>&1 || true
  fi
  rm -f "$include"
  rm -rf "$work"
}
trap cleanup EXIT

# package TREE GENERATOR: cpack in the build tree TREE, with its chatter shown only when it fails.
package() {
  (cd "$1" && cpack -G "$2" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
}

# hidden "PROGRAM..." COMMAND...: COMMAND in a mount namespace of its own where each
# PROGRAM found on PATH is covered by /dev/null, which runs nothing: a machine without
# their packages, as far as the build can tell.
hidden() {
  local covers="" program path
  for program in $1; do
    path=$(command -v "$program") || continue
    covers+="mount --bind /dev/null $(readlink -f "$path") && "
  done
  shift
  unshare -m sh -c "${covers}"'exec "$@"' sh "$@"
}

echo "package: building the Debian package"
[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake -S . -B build >"$work/configure.log" 2>&1
grep -q '^-- Firmware: built' "$work/configure.log" ||
  problem "the configure step does not say the firmware is built:" "$(grep -i firmware "$work/configure.log")"
status=0
hidden "avr-gcc dpkg-shlibdeps" cmake -S . -B "$work/bare" -G Ninja -DFLASHLINE_BUILD_TESTS=OFF \
  -DFLASHLINE_BUILD_BENCH=OFF >"$work/bare.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || problem "configure without avr-gcc and dpkg-shlibdeps: status $status" "$(tail -n 5 "$work/bare.log")"
grep -q '^-- Firmware: not built, avr-gcc or avr-objcopy not found' "$work/bare.log" ||
  problem "without avr-gcc the configure step does not say the firmware is not built"
grep -q 'dpkg-shlibdeps (package dpkg-dev) not found: cpack -G DEB fails' "$work/bare.log" ||
  problem "without dpkg-shlibdeps the configure step gives no warning"
report "the configure step says whether the firmware is built, and warns without dpkg-shlibdeps"

cmake --build build >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
deb=build/flashline_${version}_$(dpkg --print-architecture).deb
rm -f "$deb"
status=0
(cd build && hidden dpkg-shlibdeps cpack -G DEB) >"$work/cpack.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || problem "cpack ended with status 0"
grep -q 'dpkg-shlibdeps (package dpkg-dev) not found' "$work/cpack.log" ||
  problem "cpack does not say what it misses:" "$(tail -n 5 "$work/cpack.log")"
[ ! -e "$deb" ] || problem "a package with no dependencies was made: $deb"
rm -f "$deb"
report "cpack without dpkg-shlibdeps fails, and makes no package"
package build DEB

inspect_deb "$deb" "$(dpkg --print-architecture)" "$work"

# Docker-style Debian images keep man pages and docs out of the system (dpkg path-exclude
# in /etc/dpkg/dpkg.cfg.d); let this package's in for the test, then take the rule away.
if grep -qs '^path-exclude' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  printf 'path-include=%s\n' '/usr/share/man/man1/flashline*' '/usr/share/doc/flashline/*' >"$include"
fi

installed=yes
status=0
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 \
  "./$deb" >"$work/install.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || problem "apt-get install ended with status $status:" "$(tail -n 20 "$work/install.log")"
report "apt-get install ./$deb"
if [ "$status" -ne 0 ]; then
  summary || exit 1
fi
dpkg -L flashline >"$work/files"

status=0
found=$(command -v flashline) || true
flashline >"$work/out" 2>"$work/err" || status=$?
[ "$found" = /usr/bin/flashline ] || problem "flashline from PATH is '$found'"
[ "$status" -eq 1 ] || problem "exit status $status, expected 1"
expect_text stdout "" "$work/out"
expect_text stderr $'usage: flashline COMx: hex-file\n' "$work/err"
report "flashline without arguments: its usage, status 1"

# The bootloader as the build made it, its text naming the licence and holding it.
shipped=/usr/share/flashline/firmware/flashline-bootloader-atmega168
cmp -s build/firmware/bootloader.hex "$shipped.hex" ||
  problem "$shipped.hex is not build/firmware/bootloader.hex"
if ! grep -q 'under the same licence as flashline' "$shipped.txt" ||
  ! grep -qF "$(head -n 1 LICENSE)" "$shipped.txt"; then
  problem "$shipped.txt does not give the licence"
fi
report "the bootloader's HEX file as built, with its licence beside it"

status=0
flashline-ports --version >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || problem "exit status $status, expected 0"
expect_text stdout "flashline-ports $version"$'\n' "$work/out"
page=$(man -w flashline-ports 2>&1) || true
[ "$page" = /usr/share/man/man1/flashline-ports.1.gz ] || problem "man -w flashline-ports: $page"
report "flashline-ports --version: $version; its man page"

page=$(man -w flashline 2>&1) || true
if [ "$page" = /usr/share/man/man1/flashline.1.gz ]; then
  title=$(gzip -dc "$page" | head -n 1)
  [[ $title == *"\"flashline $version\""* ]] || problem "title line without the version: $title"
else
  problem "man -w flashline: $page"
fi
report "man -w flashline: $page, version $version in its title"

status=0
flashline-sim --once --timeout 60 --expect examples/demo.hex -- \
  flashline '{port}' examples/demo.hex >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || problem "exit status $status" "$(cat "$work/out" "$work/err")"
[ "$(tail -n 1 "$work/err")" = "flashline-sim: flash matches examples/demo.hex" ] ||
  problem "the device's last word: $(tail -n 1 "$work/err")"
report "flashline-sim --expect examples/demo.hex -- flashline '{port}' examples/demo.hex"

status=0
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=900 \
  flashline >"$work/remove.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || problem "apt-get remove ended with status $status:" "$(tail -n 20 "$work/remove.log")"
installed=no
# Files of the package must be gone; its directories may stay only when others use them.
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    [ -n "$(ls -A "$path")" ] || problem "left behind: empty directory $path"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    problem "left behind: $path"
  fi
done <"$work/files"
report "apt-get remove flashline: none of its $(wc -l <"$work/files") paths left behind"

# diagnostics PAGE: the messages that PAGE's DIAGNOSTICS give whole as the tags of its
# list (.TP, then .B, .BI or .IB), one a line as printed, read from the page's source
# with the few escapes they use; a tag with any other escape is left out.
diagnostics() {
  perl -ne '
    $in = /^\.SH DIAGNOSTICS/ ... /^\.SH (?!DIAGNOSTICS)/;
    if ($in && $tag && /^\.(B|BI|IB) (.*)/) {
      # .B sets its arguments apart by a space, .BI and .IB run them together.
      my ($separator, $args, @words) = ($1 eq "B" ? " " : "", $2);
      push @words, defined $1 ? $1 =~ s/""/"/gr : $2 while $args =~ /\G\s*(?:"((?:[^"]|"")*)"|(\S+))/g;
      my $text = join $separator, @words;
      $text =~ s/\\-/-/g; $text =~ s/\\\(aq/\x27/g; $text =~ s/\\\(dq/"/g; $text =~ s/\\e/\\/g;
      print "$text\n" unless $text =~ /\\/;
    }
    $tag = $in && /^\.TP/;' "$1"
}

# The text of a page as one line without white space, for a search that a line end in
# the middle of a message does not stop.
squeezed() {
  tr -d ' \r\n' <"$1"
}

if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++ >/dev/null &&
  command -v groff >/dev/null; then
  echo "package: building the Windows zip"
  # Without groff the zip would lack the manuals: the configure step says so, and cpack
  # with CI=true refuses to pack.
  hidden groff cmake -S . -B "$work/bare-windows" -G Ninja \
    --toolchain cmake/mingw-w64.cmake >"$work/bare.log" 2>&1 || true
  grep -q '^-- Manuals: not rendered, groff not found (package groff-base)' "$work/bare.log" ||
    problem "without groff the configure step does not say the manuals are not rendered:" \
      "$(grep -i manuals "$work/bare.log")"
  status=0
  (cd "$work/bare-windows" && CI=true cpack -G ZIP) >"$work/cpack.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || problem "cpack with CI=true ended with status 0"
  tr -s ' \n' ' ' <"$work/cpack.log" | grep -q 'the zip carries no manuals: groff was not found' ||
    problem "cpack does not say what it misses:" "$(tail -n 5 "$work/cpack.log")"
  [ -z "$(find "$work/bare-windows" -maxdepth 1 -name '*.zip')" ] ||
    problem "a zip without the manuals was made"
  report "without groff the configure step says so, and cpack with CI=true fails"
  cmake --preset windows >"$work/configure.log"
  grep -q '^-- Manuals: rendered as text' "$work/configure.log" ||
    problem "the configure step does not say the manuals are rendered:" \
      "$(grep -i manuals "$work/configure.log")"
  cmake --build --preset windows >/dev/null
  zip=build-windows/flashline-$version-win64.zip
  rm -f "$zip"
  package build-windows ZIP
  top=flashline-$version-win64
  want=$(sort <<EOF
$top/LICENSE
$top/README.md
$top/bin/flashline-ports.exe
$top/bin/flashline.exe
$top/docs/flashline-ports.txt
$top/docs/flashline.txt
$top/firmware/flashline-bootloader-atmega168.hex
$top/firmware/flashline-bootloader-atmega168.txt
$(for doc in docs/*.md; do echo "$top/$doc"; done)
EOF
)
  if [ -f "$zip" ]; then
    mkdir "$work/zip"
    (cd "$work/zip" && cmake -E tar xf "$OLDPWD/$zip")
    (cd "$work/zip" && find . -type f | sed 's|^\./||' | sort) >"$work/unpacked"
    expect_text "its files" "$want"$'\n' "$work/unpacked"
  else
    problem "cpack made no $zip: $(ls build-windows/*.zip 2>/dev/null)"
  fi
  report "$zip: bin/flashline.exe, bin/flashline-ports.exe, README.md, docs/ with the manuals, LICENSE, the bootloader's HEX file and its text"

  for page in flashline flashline-ports; do
    text=$work/zip/$top/docs/$page.txt
    [ -f "$text" ] || continue
    # Every line ends in CR LF, the last one too, and no CR stands anywhere else.
    if grep -q $'[^\r]$\|^$\|\r.' "$text" || ! tail -c 2 "$text" | cmp -s - <(printf '\r\n'); then
      problem "$page.txt: a line without CR LF: $(grep -n -m 1 $'[^\r]$\|^$\|\r.' "$text" | cut -c 1-60)"
    fi
    ! grep -q $'[\x01-\x09\x0b\x0c\x0e-\x1f\x7f]' "$text" ||
      problem "$page.txt holds control bytes (overstrike or escape sequences):" \
        "$(grep -n -m 3 $'[\x01-\x09\x0b\x0c\x0e-\x1f\x7f]' "$text" | cat -v | cut -c 1-80)"
    iconv -f UTF-8 -t UTF-8 "$text" >/dev/null 2>&1 || problem "$page.txt is not UTF-8"
    grep -q "flashline $version" "$text" || problem "$page.txt does not give the version $version"
    report "docs/$page.txt: the manual as text, UTF-8, CR LF, no control bytes"
  done
  text=$work/zip/$top/docs/flashline.txt
  diagnostics man/flashline.1 >"$work/messages"
  [ -s "$work/messages" ] || problem "no messages read from man/flashline.1's DIAGNOSTICS"
  if [ -f "$text" ]; then
    squeezed "$text" >"$work/squeezed"
    while IFS= read -r message; do
      grep -qF -- "$(tr -d ' ' <<<"$message")" "$work/squeezed" || problem "not in docs/flashline.txt: $message"
    done <"$work/messages"
  fi
  report "docs/flashline.txt holds the $(wc -l <"$work/messages") whole messages DIAGNOSTICS lists in man/flashline.1"
  status=0
  [ -f "$work/zip/$top/bin/flashline.exe" ] &&
    tests/stages/windows/run.sh "$work/zip/$top/bin/flashline.exe" | sed 's/^/    /' || status=$?
  [ "$status" -eq 0 ] || problem "tests/stages/windows/run.sh failed on the unpacked flashline.exe"
  report "the unpacked flashline.exe under Wine"
elif [ "${CI:-}" = true ]; then
  problem "Wine, MinGW-w64 or groff not found (packages wine, g++-mingw-w64-x86-64, groff-base)"
  report "the Windows zip"
else
  echo "package: Wine, MinGW-w64 or groff not found (packages wine, g++-mingw-w64-x86-64, groff-base), skipping the Windows zip"
fi

summary
