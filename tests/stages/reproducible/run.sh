#!/usr/bin/env bash
# The packages are reproducible: the last commit cloned into two fresh trees in folders
# of different names and depths, each built and packed on its own, must give the same
# Debian package, the same Windows zip and the same macOS tarballs, byte for byte (each
# tree installs its own zig for the macOS builds). One line per package, then
# "N passed, N failed"; the exit status is non-zero when any check failed. What is not
# committed is not in the clones, so commit first.
#
# Needs git, cmake, dpkg-shlibdeps (package dpkg-dev), MinGW-w64, groff (for the zip's
# manuals) and npm; without them the stage is skipped, saying so; with CI=true it fails
# instead.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"

missing=()
not_found git cmake cpack ninja dpkg-shlibdeps x86_64-w64-mingw32-g++ groff sha256sum npm
[ ${#missing[@]} -eq 0 ] || skip_stage "the reproducibility check" "${missing[*]} not found"

work=$(mktemp -d "${TMPDIR:-/tmp}/flashline-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
first=$work/a/flashline
second=$work/elsewhere/deeper/another-name
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# build TREE: the .deb of the default build, the zip of the Windows build and the
# tarballs of the macOS builds in TREE, their chatter in TREE.log.
build() {
  (
    cd "$1"
    cmake --preset default -DFLASHLINE_BUILD_TESTS=OFF -DFLASHLINE_BUILD_BENCH=OFF
    cmake --build build -j "$jobs"
    (cd build && cpack -G DEB)
    cmake --preset windows
    cmake --build --preset windows -j "$jobs"
    (cd build-windows && cpack -G ZIP)
    for arch in arm64 x86_64; do
      cmake --preset "macos-$arch" -DFLASHLINE_BUILD_TESTS=OFF -DFLASHLINE_BUILD_BENCH=OFF
      cmake --build --preset "macos-$arch" -j "$jobs"
      (cd "build-macos-$arch" && cpack -G TGZ)
    done
  ) >"$1.log" 2>&1 || {
    tail -n 30 "$1.log" >&2
    echo "$stage: the build in $1 failed" >&2
    exit 1
  }
}

commit=$(git rev-parse --short HEAD)
echo "$stage: commit $commit, built in $first and $second"
for tree in "$first" "$second"; do
  mkdir -p "$(dirname "$tree")"
  git -c advice.detachedHead=false clone --quiet --no-hardlinks . "$tree"
  build "$tree"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first/build/CMakeCache.txt")
# same NAME PATH: the file at PATH in both trees, the same bytes; when they differ, the
# members that do (by ar for a .deb, by unzip for a zip).
same() {
  local a=$first/$2 b=$second/$2
  if [ ! -f "$a" ] || [ ! -f "$b" ]; then
    problem "not made: $2"
  elif ! cmp -s "$a" "$b"; then
    problem "$(sha256sum "$a" | cut -c1-16) against $(sha256sum "$b" | cut -c1-16)"
    mkdir -p "$work/x1" "$work/x2"
    case $2 in
      *.deb) (cd "$work/x1" && ar x "$a") && (cd "$work/x2" && ar x "$b") ;;
      *.zip) (cd "$work/x1" && unzip -q "$a") && (cd "$work/x2" && unzip -q "$b") ;;
      *.tar.gz) tar -xzf "$a" -C "$work/x1" && tar -xzf "$b" -C "$work/x2" ;;
    esac
    problem "$(diff -rq "$work/x1" "$work/x2" | sed "s|$work/||g" || true)"
    rm -rf "$work/x1" "$work/x2"
  fi
  report "$1" "$(sha256sum "$a" 2>/dev/null | cut -c1-16)"
}

same "the Debian package" "build/flashline_${version}_$(dpkg --print-architecture).deb"
same "the Windows zip" "build-windows/flashline-$version-win64.zip"
for arch in arm64 x86_64; do
  same "the macOS tarball for $arch" "build-macos-$arch/flashline-$version-macos-$arch.tar.gz"
done

summary
