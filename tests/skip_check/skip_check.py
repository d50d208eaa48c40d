#!/usr/bin/env python3
"""Lists the tests of the last ctest run that were skipped, each with the
condition it names, and fails on what must not pass for a skip.

usage: skip_check.py LastTest.log skip_conditions.txt

ctest counts a GoogleTest test as skipped only when its skip message starts
with "skip condition <name>: " (QUOLT_GTEST_SKIP_EXPRESSION in the top
CMakeLists.txt). This check, run at the end of `make test`, then fails on:
- a skipped test whose condition the conditions file does not list, or that
  failed before it skipped;
- a test that printed "[  SKIPPED ]" without being counted as skipped: a
  suite whose set-up failed (GoogleTest skips its tests) or a skip that names
  no condition. ctest fails those tests already; they are named again here so
  that they are not read as deliberate skips.
"""

import re
import sys

RECORD = re.compile(r"^\d+/\d+ Testing: (.*)$", re.MULTILINE)
OUTPUT = re.compile(r"\nOutput:\n-+\n(.*)<end of output>\n", re.DOTALL)
CONDITION = re.compile(r": Skipped\nskip condition ([a-z0-9-]+): ([^\n]*)")
SKIPPED_BY_CTEST = "Skip regular expression found in output"
GTEST_SKIPPED = "[  SKIPPED ]"
GTEST_FAILED = "[  FAILED  ]"
SUITE_SET_UP_FAILED = re.compile(r"\[  FAILED  \] (\S+): SetUpTestSuite or TearDownTestSuite")


def read_conditions(path):
    conditions = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, meaning = line.partition(" ")
                conditions[name] = meaning.strip()
    return conditions


def read_records(log):
    """(test name, its output, whether ctest counted it skipped) per test."""
    starts = list(RECORD.finditer(log))
    for index, start in enumerate(starts):
        end = starts[index + 1].start() if index + 1 < len(starts) else len(log)
        record = log[start.end():end]
        output = OUTPUT.search(record)
        if output is None:
            continue  # not started: ctest reports it itself
        # ctest's verdict follows the output, which may hold any text.
        yield start.group(1).strip(), output.group(1), SKIPPED_BY_CTEST in record[output.end():]


def check(log, conditions):
    """Returns (skipped: [(name, condition, message)], problems: [text])."""
    skipped = []
    problems = []
    for name, output, counted_skipped in read_records(log):
        if counted_skipped:
            found = CONDITION.search(output)
            condition, message = found.groups() if found else ("", "")
            skipped.append((name, condition, message))
            if condition not in conditions:
                problems.append(f"{name}: skipped under condition '{condition}', which "
                                "tests/skip_conditions.txt does not list")
            if GTEST_FAILED in output:
                problems.append(f"{name}: failed before it skipped")
        elif GTEST_SKIPPED in output:
            suite = SUITE_SET_UP_FAILED.search(output)
            if suite:
                problems.append(f"{name}: the set-up of {suite.group(1)} failed, so GoogleTest "
                                "skipped the test; the failure is in its output above")
            else:
                problems.append(f"{name}: skipped without naming a condition "
                                "(\"skip condition <name>: \" from tests/skip_conditions.txt)")
    return skipped, problems


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8", errors="replace") as file:
            log = file.read()
        conditions = read_conditions(argv[2])
    except OSError as error:
        print(f"skip check: {error}", file=sys.stderr)
        return 2
    skipped, problems = check(log, conditions)
    if skipped:
        print(f"Skipped tests ({len(skipped)}), by the condition each was skipped under:")
        width = max(len(name) for name, _, _ in skipped)
        for name, condition, message in sorted(skipped, key=lambda s: (s[1], s[0])):
            print(f"  {name:<{width}}  {condition or '(none)'}: {message}")
    else:
        print("No test was skipped.")
    if problems:
        print(f"\nSkips that are not deliberate, listed ones ({len(problems)}):")
        for problem in problems:
            print(f"  {problem}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
