#!/usr/bin/env bash
# Installs the build into a scratch prefix and flashes the example image with the
# installed flashline onto the installed simulator; checks the man pages render cleanly.
# Prints "install: ok" or fails.
# shellcheck source=../support/stage.sh
. "$(dirname "$0")/../support/stage.sh"

fail() {
  echo "install: $*" >&2
  exit 1
}

command -v groff >/dev/null || fail "groff is needed to check the man pages"

if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset default
fi
cmake --build build

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install build --prefix "$tmp"

for file in bin/flashline bin/flashline-ports bin/flashline-sim share/man/man1/flashline.1.gz \
  share/man/man1/flashline-ports.1.gz share/man/man1/flashline-sim.1.gz; do
  [ -f "$tmp/$file" ] || fail "$file was not installed"
done

status=0
"$tmp/bin/flashline-sim" --once --timeout 60 --expect examples/demo.hex -- \
  "$tmp/bin/flashline" '{port}' examples/demo.hex >"$tmp/out" 2>"$tmp/err" || status=$?
if [ "$status" -ne 0 ]; then
  cat "$tmp/out" "$tmp/err" >&2
  fail "the installed programs' flashing ended with status $status"
fi
grep -qx "flashline-sim: flash matches examples/demo.hex" "$tmp/err" ||
  { cat "$tmp/err" >&2; fail "the simulator did not report a matching flash"; }

for page in flashline.1 flashline-ports.1 flashline-sim.1; do
  warnings=$(gzip -dc "$tmp/share/man/man1/$page.gz" | groff -ww -man -z 2>&1)
  [ -z "$warnings" ] || { echo "$warnings" >&2; fail "groff warns about $page"; }
done

echo "install: ok"
