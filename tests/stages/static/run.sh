#!/usr/bin/env bash
# Static analysis of the C++ code in src/, sim/, tests/, bench/ and fuzz/: clang-tidy
# with the checks of the root .clang-tidy, and cppcheck, both over the compile database
# of every target; cppcheck reads the firmware's C too, through the firmware's own
# commands (build-lint/firmware/, avr-gcc's, for each chip). One check a tool:
# "static: ok   TOOL (N files, S s)", or FAIL with one line per finding; then "N passed,
# N failed". The exit status is non-zero when there is any finding.
#
#   tests/stages/static/run.sh [clang-tidy|cppcheck]     (default: both)
#
# The compile database is a clang configuration of its own in build-lint/, the tests,
# benchmarks and fuzz targets included; nothing is built. A source the build does not
# know is read with the plain flags below; the Windows port layer (*_windows.cpp) is read
# by clang-tidy through a MinGW-w64 configuration in build-lint-windows/ and by cppcheck
# as _WIN32 code. JOBS sets how many files are analysed at a time (default: the cores).
#
# Without clang-tidy, cppcheck, clang, avr-gcc or Python the stage is skipped, saying so;
# with CI=true it fails. Without MinGW-w64 clang-tidy skips the Windows port layer, saying so;
# with CI=true that is a failure too.
# shellcheck source=../lib/stage.sh
. "$(dirname "$0")/../lib/stage.sh"
top=$PWD

case "${1:-}" in
  '') tools=(clang-tidy cppcheck) ;;
  clang-tidy | cppcheck) tools=("$1") ;;
  *)
    echo "usage: $0 [clang-tidy|cppcheck]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}
mingw=x86_64-w64-mingw32-g++

missing=()
not_found cmake clang++ python3 avr-gcc "${tools[@]}"
if [[ " ${tools[*]} " == *" clang-tidy "* ]]; then
  not_found run-clang-tidy
fi
[ ${#missing[@]} -eq 0 ] || skip_stage "the static analysis" "${missing[*]} not found"

mkdir -p build-lint/loose build-lint/cppcheck
cmake -S . -B build-lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DFLASHLINE_FUZZ=ON -DFLASHLINE_SANITIZE=ON >build-lint/configure.log 2>&1 ||
  { cat build-lint/configure.log >&2; exit 1; }
cmake -S firmware -B build-lint/firmware -DCMAKE_TOOLCHAIN_FILE="$top/firmware/avr-gcc.cmake" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >build-lint/configure-firmware.log 2>&1 ||
  { cat build-lint/configure-firmware.log >&2; exit 1; }

# The sources the build does not compile here, each given a command of its own (listed
# in build-lint/outside.txt): build-lint/loose/ has those read as they are,
# build-lint/everything.json the whole tree for cppcheck, the Windows port layer as _WIN32
# code included. Prints how many files that is.
files=$(git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cpp' 'sim/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' |
  python3 -c '
import json, os, re, shlex, subprocess, sys
top = os.getcwd()
database = json.load(open("build-lint/compile_commands.json"))
known = {os.path.join(entry["directory"], entry["file"]) for entry in database}
def entry(name, *flags):
    path = os.path.join(top, name)
    command = ["clang++", "-std=c++20", *flags, "-I" + os.path.join(top, "src"), "-c", path]
    return {"directory": top, "file": path, "arguments": command}
names = [name for name in sys.stdin.read().split("\0") if name]
loose = [entry(name, "-Wall", "-Wextra", "-Wpedantic") for name in names
         if not name.endswith("_windows.cpp") and os.path.join(top, name) not in known]
windows = [entry(name, "-D_WIN32") for name in names if name.endswith("_windows.cpp")]
json.dump(loose, open("build-lint/loose/compile_commands.json", "w"), indent=1)
with open("build-lint/outside.txt", "w") as outside:
    outside.writelines(os.path.relpath(e["file"], top) + "\n" for e in loose + windows)
# The firmware as avr-gcc builds it for each chip, with avr-libc and the macro of the chip.
firmware = {}
for e in json.load(open("build-lint/firmware/compile_commands.json")):
    command = shlex.split(e["command"])
    mcu = next(a for a in command if a.startswith("-mmcu="))
    chip = subprocess.run([command[0], mcu, "-dM", "-E", "-x", "c", "/dev/null"], text=True,
                          capture_output=True, check=True).stdout
    macro = re.search(r"#define (__AVR_ATmega\w+__) 1", chip).group(1)
    command[1:1] = ["-I/usr/lib/avr/include", "-D" + macro]
    firmware.setdefault((e["file"], mcu), dict(e, command=shlex.join(command)))
json.dump(database + loose + windows + list(firmware.values()),
          open("build-lint/everything.json", "w"), indent=1)
print(len(known) + len(loose) + len(windows) + len({name for name, _ in firmware}))
')
windows=no
if grep -q '_windows\.cpp$' build-lint/outside.txt && command -v "$mingw" >/dev/null; then
  cmake -S . -B build-lint-windows -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >build-lint/configure-windows.log 2>&1 ||
    { cat build-lint/configure-windows.log >&2; exit 1; }
  windows=yes
fi

# findings LOG: the finding lines of a tool's output, paths relative, each once.
findings() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" |
    grep -E '^[^ :]+:[0-9]+:[0-9]+: (warning|error|style|performance|portability|information): ' |
    sed "s|^$top/||" | sort -u || true
}

for tool in "${tools[@]}"; do
  started=$SECONDS
  log=build-lint/$tool.log
  status=0
  case $tool in
    clang-tidy)
      run-clang-tidy -p build-lint -j "$jobs" -quiet "^$top/" >"$log" 2>&1 || status=$?
      if grep -q '"file"' build-lint/loose/compile_commands.json; then
        run-clang-tidy -p build-lint/loose -j "$jobs" -quiet >>"$log" 2>&1 || status=$?
      fi
      if [ "$windows" = yes ]; then
        # clang reads the MinGW build's commands with its own builtin headers, the cross
        # compiler's C++ library and the MinGW-w64 system headers, which it finds itself.
        extra=(-extra-arg=--target=x86_64-w64-mingw32 -extra-arg=-nostdinc++)
        while read -r dir; do
          extra+=("-extra-arg=-isystem$dir")
        done < <("$mingw" -xc++ -E -v - </dev/null 2>&1 | sed -n 's|^ \(/.*/include/c++.*\)$|\1|p')
        run-clang-tidy -p build-lint-windows -j "$jobs" -quiet "${extra[@]}" '_windows\.cpp$' \
          >>"$log" 2>&1 || status=$?
      elif grep -q '_windows\.cpp$' build-lint/outside.txt; then
        if [ "${CI:-}" = true ]; then
          problem "$mingw not found (package $(package_of "$mingw")): clang-tidy cannot read the Windows port layer"
        else
          echo "$stage: $mingw not found (package $(package_of "$mingw")), clang-tidy skips the Windows port layer"
        fi
      fi
      ;;
    cppcheck)
      # --enable=information reports suppressions that no longer match anything.
      # Suppressed: useStlAlgorithm, which asks for std::transform or std::fill in place
      # of a plain loop; which of the two reads better is taste, not a fault.
      cppcheck --project=build-lint/everything.json --cppcheck-build-dir=build-lint/cppcheck \
        --std=c++20 --library=googletest --library=windows --enable=style,information \
        --inline-suppr --suppress=useStlAlgorithm --quiet -j "$jobs" \
        --template='{file}:{line}:{column}: {severity}: {message} [{id}]' >"$log" 2>&1 ||
        status=$?
      ;;
  esac
  found=$(findings "$log")
  if [ -n "$found" ]; then
    problem "$found"
  elif [ "$status" -ne 0 ]; then
    problem "$tool ended with status $status and no finding; its output is in $log"
  fi
  count=$([ -z "$found" ] || wc -l <<<"$found")
  report "$tool" "$files files, $((SECONDS - started)) s${count:+, findings: $count}"
done
summary
