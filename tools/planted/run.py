#!/usr/bin/env python3
"""Plants one small fault at a time in the tool's sources and runs the test suite on it.

Run by hand, never as a gate: it reports, it sets no bar. It copies the tracked tree to a
scratch folder (the worktree is never touched), builds it there once (Ninja), then
for each fault: edits one line of the copy, rebuilds incrementally, runs the fast tests
and then the rest with short time-outs, stopping at the first failure, and puts the line
back. A fault that does not build is not counted.

The faults: a comparison turned (< and <=, > and >=, == and !=), a constant changed by
one, a ! dropped, && for || and back, a call or an assignment left out (single-line
statements), a result swapped (return 0 and 1, -1 as 1, true and false).

Prints each fault no test noticed, with its file and line, then the figure. Faults that
cannot change what the tool does are printed once under their own heading instead: those
that compile to the same object code as the unchanged line (code only another
platform's build compiles, for one), which are not run, and those listed in
equivalent.txt beside this script.

    tools/planted/run.py [--jobs 4] [--scratch DIR] [--only TEXT] [--lines FROM-TO]
                         [--record FILE] [--again RECORD] [--list] [--check-equivalents]
                         [FILE...]

FILE defaults to every .cpp under src/ but the Windows files, *_windows.cpp (they need
the Wine stage, which is too slow to run per fault).
"""

import argparse
import collections
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))

# Run first: in-process tests and the port on a pty, which end within seconds. The rest
# (whole flashings against the simulator) run only when these pass.
FAST_TESTS = (r"^(ParseHexByte|LoadHexFile|Quote|SendLine|EnterFlashMode|SendRecord|"
              r"TransferImage|Driver|SerialPort|SerialPortDeathTest|OpenFailure)\.")
# What the suite runs: the programs and the test binaries, not the benchmarks.
TARGETS = ["flashline", "flashline-ports", "flashline-sim", "image_tests", "text_tests",
           "driver_tests", "serial_tests", "protocol_tests", "sim_tests", "e2e_tests"]
# The cheap files first, so that a run cut short has their figure.
ORDER = ["protocol", "image", "text", "driver", "serial"]
# Seconds for each stage as a whole: about three times what it takes with 2 jobs.
FAST_TIMEOUT = 30
SLOW_TIMEOUT = 90

COMPARISONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
RESULTS = {"0": "1", "1": "0", "-1": "1", "true": "false", "false": "true"}
KEYWORDS = ("return", "if", "while", "for", "else", "case", "do", "switch", "throw",
            "delete", "using", "namespace", "struct", "enum", "template", "typedef")


def mask(line, in_comment):
    """The line with comments, strings and characters blanked, and whether a block
    comment is still open at its end. Positions are kept."""
    out = []
    i = 0
    quote = None
    while i < len(line):
        c = line[i]
        if in_comment:
            if line.startswith("*/", i):
                in_comment = False
                out.append("  ")
                i += 2
                continue
            out.append(" ")
        elif quote:
            if c == "\\":
                out.append("  ")
                i += 2
                continue
            out.append(" " if c != quote else c)
            if c == quote:
                quote = None
        elif line.startswith("//", i):
            out.append(" " * (len(line) - i))
            break
        elif line.startswith("/*", i):
            in_comment = True
            out.append("  ")
            i += 2
            continue
        elif c in "\"'":
            quote = c
            out.append(c)
        else:
            out.append(c)
        i += 1
    return "".join(out)[: len(line)], in_comment


def faults_in(path):
    """(line number, start, end, replacement, kind) for every fault of the file."""
    found = []
    in_comment = False
    with open(path) as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        code, in_comment = mask(line, in_comment)
        stripped = code.strip()
        if not stripped or stripped.startswith("#"):
            continue
        for m in re.finditer(r"(?<= )(<=|>=|==|!=|<|>)(?= )", code):
            found.append((number, m.start(), m.end(), COMPARISONS[m.group(1)], "comparison"))
        for m in re.finditer(r"(?<= )(&&|\|\|)(?= )", code):
            found.append((number, m.start(), m.end(), "||" if m.group(1) == "&&" else "&&",
                          "logic"))
        for m in re.finditer(r"(?<![\w!=<>])!(?!=)", code):
            found.append((number, m.start(), m.end(), "", "negation dropped"))
        for m in re.finditer(r"(?<![\w.'])(0[xX][0-9A-Fa-f]+|\d+)(?=[uUlLz]*\b)", code):
            text = m.group(1)
            value = int(text, 16) if text[:2].lower() == "0x" else int(text)
            new = hex(value + 1).upper().replace("0X", "0x") if text[:2].lower() == "0x" \
                else str(value + 1)
            found.append((number, m.start(), m.end(), new, "constant"))
        m = re.match(r"^(\s*)return (-1|0|1|true|false);\s*$", code)
        if m:
            start = len(m.group(1)) + len("return ")
            found.append((number, start, start + len(m.group(2)), RESULTS[m.group(2)],
                          "result"))
        if re.match(r"^\s*[\w:.>\-\[\]]+\(.*\);\s*$", code) and \
                code.count("(") == code.count(")") and not stripped.startswith(KEYWORDS):
            found.append((number, 0, len(line), "", "call left out"))
        elif re.match(r"^\s*[\w.\[\]>\-]+ (=|\+=|-=|\|=|&=|\^=) .*;\s*$", code) or \
                re.match(r"^\s*(\+\+|--)?[\w.\[\]]+(\+\+|--)?;\s*$", code) and \
                ("++" in code or "--" in code):
            if not stripped.startswith(KEYWORDS):
                found.append((number, 0, len(line), "", "assignment left out"))
    return lines, found


def context_of(lines, number):
    """What tells line number (1-based) apart from another line of the same text in its
    file: the line that opens the definition it lies in (the last line above that starts
    in the first column and ends with an opening brace) and the nearest line above that is
    not blank, both stripped."""
    opening = before = ""
    for index in range(number - 2, -1, -1):
        text = lines[index]
        if not before and text.strip():
            before = text.strip()
        if text[:1] not in ("", " ", "\t", "}", "#", "/") and text.rstrip().endswith("{"):
            opening = text.strip()
            break
    return opening, before


def fault_key(name, lines, number, start, kind, new):
    """The fault as equivalent.txt names it; the column counts from the line's first
    character that is not blank."""
    line = lines[number - 1]
    column = start - (len(line) - len(line.lstrip())) if start else 0
    return "|".join((name,) + context_of(lines, number) +
                    (line.strip(), kind, str(column), new))


def run(cmd, cwd, timeout=None):
    """The command's exit status; one still running after timeout seconds is killed with
    everything it started and raises TimeoutExpired."""
    child = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        raise


def suite_passes(build, jobs):
    """True when no test noticed anything. The tests carry time limits of their own,
    longer than a planted hang is worth waiting for, so each stage has one as a whole: a
    stage that runs past it counts as noticed."""
    for select, limit in (("-R", FAST_TIMEOUT), ("-E", SLOW_TIMEOUT)):
        cmd = ["ctest", "-j", str(jobs), "--stop-on-failure", select, FAST_TESTS]
        try:
            if run(cmd, build, timeout=limit) != 0:
                return False
        except subprocess.TimeoutExpired:
            return False
    return True


def objects_of(build, name):
    """A digest of the object files compiled from the source (the fuzz build aside)."""
    digest = hashlib.sha256()
    pattern = os.path.join(build, "**", os.path.relpath(name, "src") + ".o")
    for path in sorted(glob.glob(pattern, recursive=True)):
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def load_equivalents():
    """Lines 'FILE|DEFINITION|LINE BEFORE|LINE TEXT|KIND|COLUMN|REPLACEMENT': faults that
    cannot change behaviour."""
    known = set()
    path = os.path.join(HERE, "equivalent.txt")
    if os.path.exists(path):
        with open(path) as f:
            for entry in f:
                entry = entry.rstrip("\n")
                if entry and not entry.startswith("#"):
                    known.add(entry)
    return known


def chosen(what, sample, share):
    """Whether a fault is in the sample and in this run's share of it: both are decided by
    a hash of the fault's text, so every run, and a run repeated, picks the same faults."""
    digest = int(hashlib.sha256(what.encode()).hexdigest(), 16)
    if sample is not None and digest % 10000 >= sample * 10000:
        return False
    if share:
        index, count = (int(n) for n in share.split("/"))
        if (digest // 10000) % count != index:
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description="planted-fault report")
    parser.add_argument("files", nargs="*")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--scratch")
    parser.add_argument("--only", help="plant only in lines holding this text")
    parser.add_argument("--list", action="store_true", help="list the faults, plant none")
    parser.add_argument("--lines", help="plant only in lines FROM-TO of each file")
    parser.add_argument("--record", help="append each fault's outcome to this file")
    parser.add_argument("--again", metavar="RECORD",
                        help="plant only the faults a record of an earlier run (--record) "
                        "lists as unnoticed, to judge them again after the tests changed")
    parser.add_argument("--sample", type=float, metavar="FRACTION",
                        help="plant only this fraction of the faults, the same ones every "
                        "run (chosen by a hash of each fault's text)")
    parser.add_argument("--share", metavar="I/N",
                        help="plant only share I (0 to N-1) of the faults, so that N runs "
                        "side by side split one report between them")
    parser.add_argument("--check-equivalents", action="store_true",
                        help="name the entries of equivalent.txt that do not match exactly "
                        "one fault")
    args = parser.parse_args()
    jobs = min(args.jobs, 4)

    files = args.files or sorted(
        (os.path.relpath(os.path.join(d, n), ROOT)
         for d, _, names in os.walk(os.path.join(ROOT, "src")) for n in names
         if n.endswith(".cpp") and not n.endswith("_windows.cpp")),
        key=lambda f: (ORDER.index(f.split("/")[1]) if f.split("/")[1] in ORDER else 9, f))

    if args.check_equivalents:
        keys = collections.Counter()
        for name in files:
            lines, found = faults_in(os.path.join(ROOT, name))
            keys.update(fault_key(name, lines, number, start, kind, new)
                        for number, start, _, new, kind in found)
        wrong = 0
        entries = load_equivalents()
        for entry in sorted(entries):
            if keys[entry] != 1:
                print("matches %d faults: %s" % (keys[entry], entry))
                wrong += 1
        if not wrong:
            print("all %d entries of equivalent.txt match one fault each" % len(entries))
        sys.exit(1 if wrong else 0)

    if args.list:
        for name in files:
            lines, found = faults_in(os.path.join(ROOT, name))
            for number, start, end, new, kind in found:
                line = lines[number - 1]
                print("%s:%d: %s: %s  ->  %s" % (name, number, kind, line.strip(),
                                                 (line[:start] + new + line[end:]).strip()))
        return

    scratch = args.scratch or tempfile.mkdtemp(prefix="flashline-planted-")
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                             stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, tracked):
        target = os.path.join(scratch, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, name), target)
    build = os.path.join(scratch, "build")
    if run(["cmake", "-S", scratch, "-B", build, "-G", "Ninja"], scratch) != 0 or \
            run(["cmake", "--build", build, "-j", str(jobs)], scratch) != 0:
        sys.exit("the unchanged tree does not build in " + scratch)
    if not suite_passes(build, jobs):
        sys.exit("the suite fails on the unchanged tree; fix that first")

    equivalents = load_equivalents()
    again = None
    if args.again:
        with open(args.again) as f:
            again = {entry.rstrip("\n").split("\t", 1)[1] for entry in f
                     if entry.startswith("unnoticed\t")}
    planted = noticed = not_built = 0
    unnoticed = []
    unnoticeable = []
    started = time.time()
    for name in files:
        path = os.path.join(scratch, name)
        lines, found = faults_in(path)
        original = "\n".join(lines)
        unchanged_objects = objects_of(build, name)
        for index, (number, start, end, new, kind) in enumerate(found, 1):
            line = lines[number - 1]
            if args.only and args.only not in line:
                continue
            if args.lines:
                first, last = (int(n) for n in args.lines.split("-"))
                if not first <= number <= last:
                    continue
            changed = line[:start] + new + line[end:]
            what = "%s:%d: %s: %s  ->  %s" % (name, number, kind, line.strip(),
                                               changed.strip() or "(left out)")
            if again is not None and what not in again:
                continue
            if not chosen(what, args.sample, args.share):
                continue
            print("%s: %d of %d" % (name, index, len(found)), file=sys.stderr, flush=True)
            with open(path, "w") as f:
                f.write("\n".join(lines[: number - 1] + [changed] + lines[number:]))
            try:
                if run(["cmake", "--build", build, "-j", str(jobs), "--target"] + TARGETS,
                       scratch, timeout=600) != 0:
                    not_built += 1
                    continue
                planted += 1
                key = fault_key(name, lines, number, start, kind, new)
                # A fault the compiler made nothing of (code another platform's build
                # compiles, a value folded away) cannot change what the tool does.
                same_code = objects_of(build, name) == unchanged_objects
                passed = same_code or suite_passes(build, jobs)
                if args.record:
                    outcome = "same code" if same_code else \
                        "unnoticed" if passed else "noticed"
                    with open(args.record, "a") as f:
                        f.write("%s\t%s\n" % (outcome, what))
                if same_code:
                    unnoticeable.append(what + "  (compiles to the same code)")
                    continue
                if not passed:
                    noticed += 1
                    continue
                if key in equivalents:
                    unnoticeable.append(what)
                else:
                    unnoticed.append(what)
                    print("unnoticed " + what, flush=True)
            finally:
                with open(path, "w") as f:
                    f.write(original)
        # Back to the unchanged file before the next one.
        run(["cmake", "--build", build, "-j", str(jobs), "--target"] + TARGETS, scratch)

    print()
    if unnoticeable:
        print("cannot change behaviour:")
        for what in unnoticeable:
            print("  " + what)
    print("planted %d, noticed %d, unnoticed %d, unnoticeable %d (%d did not build), %.0f min"
          % (planted, noticed, len(unnoticed), len(unnoticeable), not_built,
             (time.time() - started) / 60))
    if not args.scratch:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
