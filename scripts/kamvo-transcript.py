#!/usr/bin/env python3
"""Records and compares transcripts of the Kamvo module's unit tests.

  scripts/kamvo-transcript.py run <build-dir> <out-dir> [-j N]
  scripts/kamvo-transcript.py compare <base-dir> <new-dir> [--noise <dir>]

run: runs the unit tests of <build-dir>/pkcs11-module through ctest (label
"unit": those with FakePcsc's simulated cards, no pcscd) with KAMVO_TRANSCRIPT
set, so that every C_* call the tests make and every APDU the simulated card
sees is written, one file per test (<out-dir>/<program>/<Suite.Test>.log, see
pkcs11-module/testing/transcript.h). <out-dir> is emptied first; ctest's
summary goes to <out-dir>/ctest.log. Record the base twice (the second time
into <base-dir>-rerun): the difference between two runs of the same code is
what the comparison learns to ignore.

compare: compares the tests the two runs share, line by line, and names the
tests found in one run only. It ignores:
  - the bytes C_GenerateRandom writes and the data of a GET CHALLENGE answer
    (its status word stays), and each later occurrence of such a value in the
    same test;
  - every hex run (8 or more digits) at a place where the two base runs
    differ (--noise, by default <base-dir>-rerun): signatures made with a
    random k, keys and IVs the module or the card draws, what is encrypted
    under them;
  - a test whose two base runs differ in anything but such hex runs (a test
    whose threads interleave differently from run to run): it is listed as
    not compared.
The exit status is 0 when every shared, compared test matches.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HEX_RUN = re.compile(r"[0-9a-f]{8,}")
RANDOM_OUT = re.compile(r"^(t\d+ C_GenerateRandom\(.*\) -> 0x0 )([0-9a-f]+)$")
APDU = re.compile(r"^(t\d+ APDU )([0-9a-f]+) -> ([0-9a-f]*)$")


def run(args):
    out = os.path.abspath(args.out)
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    env = dict(os.environ, KAMVO_TRANSCRIPT=out)
    folder = os.path.join(args.build, "pkcs11-module")
    with open(os.path.join(out, "ctest.log"), "w") as log:
        result = subprocess.run(
            ["ctest", "-L", "^unit$", "-j", str(args.jobs), "--output-on-failure"],
            cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT)
    print(f"{out}: ctest exit {result.returncode}, {count_tests(out)} test transcripts")
    return result.returncode


def count_tests(root):
    return len(list(transcripts(root)))


def transcripts(root):
    """Relative paths of the test transcripts under root."""
    for program in sorted(os.listdir(root)):
        folder = os.path.join(root, program)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith(".log"):
                yield os.path.join(program, name)


def read_lines(path):
    with open(path, errors="replace") as f:
        return [line.rstrip("\n") for line in f]


def mask_random(lines):
    """Replaces random values (and their later occurrences) by names."""
    names = {}

    def name_of(value):
        if value not in names:
            names[value] = f"<random{len(names) + 1}>"
        return names[value]

    masked = []
    for line in lines:
        m = RANDOM_OUT.match(line)
        if m:
            line = m.group(1) + name_of(m.group(2))
        else:
            m = APDU.match(line)
            if m and len(m.group(2)) >= 4 and m.group(2)[2:4] == "84" and len(m.group(3)) > 4:
                answer = m.group(3)
                line = m.group(1) + m.group(2) + " -> " + name_of(answer[:-4]) + answer[-4:]
            elif names:
                for value, placeholder in names.items():
                    if len(value) >= 16:
                        line = line.replace(value, placeholder)
        masked.append(line)
    return masked


def tokens(line):
    """The line cut into hex runs and the text between them."""
    return HEX_RUN.split(line), HEX_RUN.findall(line)


def volatile_places(first, second):
    """The (line, hex run) places where two runs of the same code differ, or
    None when they differ in anything else."""
    if len(first) != len(second):
        return None
    places = set()
    for index, (a, b) in enumerate(zip(first, second)):
        if a == b:
            continue
        text_a, hex_a = tokens(a)
        text_b, hex_b = tokens(b)
        if text_a != text_b or len(hex_a) != len(hex_b):
            return None
        for position, (x, y) in enumerate(zip(hex_a, hex_b)):
            if x != y:
                places.add((index, position))
    return places


def apply_mask(lines, places):
    masked = []
    for index, line in enumerate(lines):
        text, hexes = tokens(line)
        hexes = ["<varies>" if (index, p) in places else h for p, h in enumerate(hexes)]
        joined = text[0]
        for h, t in zip(hexes, text[1:]):
            joined += h + t
        masked.append(joined)
    return masked


def compare(args):
    base, new = args.base, args.new
    noise = args.noise or (base.rstrip("/") + "-rerun")
    have_noise = os.path.isdir(noise)
    base_set, new_set = set(transcripts(base)), set(transcripts(new))
    noise_set = set(transcripts(noise)) if have_noise else set()
    same, differ, unstable = [], [], []
    for rel in sorted(base_set & new_set):
        a = mask_random(read_lines(os.path.join(base, rel)))
        n = mask_random(read_lines(os.path.join(new, rel)))
        places = set()
        if rel in noise_set:
            places = volatile_places(a, mask_random(read_lines(os.path.join(noise, rel))))
            if places is None:
                unstable.append(rel)
                continue
        a, n = apply_mask(a, places), apply_mask(n, places)
        if a == n:
            same.append(rel)
            continue
        first = next((i for i, (x, y) in enumerate(zip(a, n)) if x != y), min(len(a), len(n)))
        differ.append((rel, first, a[first] if first < len(a) else "<end>",
                       n[first] if first < len(n) else "<end>"))
    print(f"base {base} ({len(base_set)} tests), new {new} ({len(new_set)} tests), "
          f"noise {noise if have_noise else 'none'}")
    print(f"same: {len(same)}  differ: {len(differ)}  not compared (base runs differ): "
          f"{len(unstable)}  only in base: {len(base_set - new_set)}  "
          f"only in new: {len(new_set - base_set)}")
    for rel, line, a, n in differ:
        print(f"DIFFER {rel} line {line + 1}\n  base: {a[:400]}\n  new:  {n[:400]}")
    for rel in unstable:
        print(f"NOT COMPARED {rel}")
    for rel in sorted(base_set - new_set):
        print(f"ONLY IN BASE {rel}")
    for rel in sorted(new_set - base_set):
        print(f"ONLY IN NEW {rel}")
    return 1 if differ else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("build")
    r.add_argument("out")
    r.add_argument("-j", "--jobs", type=int, default=4)
    c = sub.add_parser("compare")
    c.add_argument("base")
    c.add_argument("new")
    c.add_argument("--noise")
    args = parser.parse_args()
    return run(args) if args.command == "run" else compare(args)


if __name__ == "__main__":
    sys.exit(main())
