#!/usr/bin/env bash
# Installs the build into a scratch prefix and flashes the example image with the
# installed flashline onto the installed simulator; checks the man pages render cleanly.
# One line per check, then "N passed, N failed"; the exit status is non-zero when any
# check failed.
#
# Without groff the stage is skipped, saying so; with CI=true it fails.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"

missing=()
not_found groff cmake
[ ${#missing[@]} -eq 0 ] || skip_stage "the install check" "${missing[*]} not found"

if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset default
fi
cmake --build build

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
cmake --install build --prefix "$tmp" >"$tmp/install.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || problem "cmake --install ended with status $status:" "$(cat "$tmp/install.log")"
for file in bin/flashline bin/flashline-ports bin/flashline-sim share/man/man1/flashline.1.gz \
  share/man/man1/flashline-ports.1.gz share/man/man1/flashline-sim.1.gz; do
  [ -f "$tmp/$file" ] || problem "$file was not installed"
done
report "cmake --install: the programs and their man pages"

# anchors_of FILE: the anchor of each heading of FILE, as Markdown renderers make them.
anchors_of() {
  awk '/^```/ { fence = !fence; next }
    !fence && /^#+ / {
      sub(/^#+ /, ""); $0 = tolower($0); gsub(/[^a-z0-9 _-]/, ""); gsub(/ /, "-"); print
    }' "$1"
}
# links_of FILE: the target of each relative link of FILE, outside code blocks.
links_of() {
  awk '/^```/ { fence = !fence; next } !fence' "$1" |
    grep -o '](\([^)]*\))' | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:' || true
}
# check_links FILE PAGE: each link of FILE, the tree's PAGE as installed, leads to a file
# and, with an anchor, to a section of it: first among the installed pages, then, for
# what only the sources hold (CONTRIBUTING.md, LICENSE), in the tree.
check_links() {
  local file=$1 page=$2 link target anchor from found
  from=$(dirname "$page")
  while read -r link; do
    target=${link%%#*}
    anchor=${link#"$target"}
    anchor=${anchor#\#}
    if [ -z "$target" ]; then
      found=$file
    elif [ -e "$(dirname "$file")/$target" ]; then
      found=$(dirname "$file")/$target
    elif [ -e "$from/$target" ]; then
      found=$from/$target
    else
      problem "$page links $link: no $target"
      continue
    fi
    [ -z "$anchor" ] || anchors_of "$found" | grep -qxF "$anchor" ||
      problem "$page links $link: no such section"
  done < <(links_of "$file")
}
docdir=$tmp/share/doc/flashline
for page in README.md docs/*.md; do
  if [ -f "$docdir/$page" ]; then
    check_links "$docdir/$page" "$page"
  else
    problem "$page was not installed"
  fi
  [ "$page" = README.md ] || grep -qF "]($page" README.md || problem "the README links no $page"
done
report "the README and every page of docs/ installed, each linked from the README, every link leading to its page and section"

for page in CONTRIBUTING.md BENCHMARKS.md CHANGELOG.md; do
  check_links "$page" "$page"
done
report "the links of CONTRIBUTING.md, BENCHMARKS.md and CHANGELOG.md lead to their pages and sections"

status=0
"$tmp/bin/flashline-sim" --once --timeout 60 --expect examples/demo.hex -- \
  "$tmp/bin/flashline" '{port}' examples/demo.hex >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] ||
  problem "the installed programs' flashing ended with status $status:" "$(cat "$tmp/out" "$tmp/err")"
grep -qx "flashline-sim: flash matches examples/demo.hex" "$tmp/err" ||
  problem "the simulator did not report a matching flash:" "$(cat "$tmp/err")"
report "the installed flashline flashes examples/demo.hex onto the installed simulator"

for page in flashline.1 flashline-ports.1 flashline-sim.1; do
  warnings=$(gzip -dc "$tmp/share/man/man1/$page.gz" 2>&1 | groff -ww -man -z 2>&1)
  [ -z "$warnings" ] || problem "groff warns:" "$warnings"
  report "man page $page renders without a warning"
done

summary
