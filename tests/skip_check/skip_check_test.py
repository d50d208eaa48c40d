#!/usr/bin/env python3
"""The skip check on kept GoogleTest output, read by ctest itself.

usage: skip_check_test.py CMAKE CTEST DISCOVERY_SCRIPT PROPERTIES [unittest options]

Each fixture of fixtures/ is the output of a real GoogleTest program run on one
of its tests. A stand-in program answers as that program did (its test list,
then each test's output and exit status), the build's discovery script
(DISCOVERY_SCRIPT, as gtest_discover_tests runs it) registers its tests with
the properties the build gives every GoogleTest test (PROPERTIES, a CMake
list), and ctest runs them. Then the check reads that run's log, as
`make test` has it do.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "skip_check.py")
CONDITIONS = os.path.join(HERE, "..", "skip_conditions.txt")

# fixture: (the test it ran, its exit status)
FIXTURES = {
    "failed_set_up": ("HttpClientIntegration.FetchesTheIssuer", 1),
    "named_skip": ("ShaTest.UsesTheShaExtensions", 0),
    "unnamed_skip": ("ShaTest.SkipsWithoutACondition", 0),
    "unlisted_skip": ("ShaTest.SkipsUnderAnUnlistedCondition", 0),
    "failure_then_skip": ("ShaTest.FailsThenSkips", 1),
}

CMAKE = CTEST = DISCOVERY_SCRIPT = PROPERTIES = ""


def stand_in_program():
    """A shell script that answers as the fixtures' GoogleTest program did."""
    listing = []
    answers = []
    for fixture, (test, status) in FIXTURES.items():
        suite, name = test.split(".")
        if suite + "." not in listing:
            listing.append(suite + ".")
        listing.append("  " + name)
        path = shlex.quote(os.path.join(HERE, "fixtures", fixture + ".txt"))
        answers.append(f"  --gtest_filter={test}) cat {path}; exit {status} ;;")
    return "\n".join([
        "#!/bin/sh",
        'case "$1" in',
        "  --gtest_list_tests) printf '%s\\n' " + " ".join(shlex.quote(line) for line in listing)
        + " ;;",
        *answers,
        "  *) exit 2 ;;",
        "esac",
    ]) + "\n"


class SkipCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="skip-check-")
        cls.build = cls.folder.name
        program = os.path.join(cls.build, "replayed_tests")
        with open(program, "w", encoding="utf-8") as file:
            file.write(stand_in_program())
        os.chmod(program, 0o755)
        tests = os.path.join(cls.build, "replayed_tests.cmake")
        definitions = {
            "TEST_TARGET": "replayed_tests", "TEST_EXECUTABLE": program, "TEST_EXECUTOR": "",
            "TEST_WORKING_DIR": cls.build, "TEST_EXTRA_ARGS": "", "TEST_PROPERTIES": PROPERTIES,
            "TEST_PREFIX": "", "TEST_SUFFIX": "", "TEST_FILTER": "", "NO_PRETTY_TYPES": "FALSE",
            "NO_PRETTY_VALUES": "FALSE", "TEST_LIST": "replayed_tests_TESTS", "CTEST_FILE": tests,
            "TEST_DISCOVERY_TIMEOUT": "60", "TEST_XML_OUTPUT_DIR": "",
        }
        subprocess.run([CMAKE, *(f"-D{name}={value}" for name, value in definitions.items()),
                        "-P", DISCOVERY_SCRIPT], check=True)
        with open(os.path.join(cls.build, "CTestTestfile.cmake"), "w", encoding="utf-8") as file:
            file.write(f'include("{tests}")\n')

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def ctest(self, *arguments):
        """Runs ctest; returns {test: Passed|Failed|Skipped} and the log."""
        run = subprocess.run([CTEST, "--test-dir", self.build, *arguments], text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        verdicts = {name: verdict for name, verdict in
                    re.findall(r"Test +#\d+: (\S+) \.+\s*(?:\*\*\*)?(Passed|Failed|Skipped)",
                               run.stdout)}
        log = os.path.join(self.build, "Testing", "Temporary", "LastTest.log")
        return verdicts, log

    def check(self, log):
        run = subprocess.run([sys.executable, CHECK, log, CONDITIONS], text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        return run.returncode, run.stdout

    def test_ctest_skips_only_a_named_skip_and_fails_a_failed_set_up(self):
        verdicts, _ = self.ctest()
        self.assertEqual(verdicts, {
            "HttpClientIntegration.FetchesTheIssuer": "Failed",
            "ShaTest.UsesTheShaExtensions": "Skipped",
            "ShaTest.SkipsWithoutACondition": "Failed",
            "ShaTest.SkipsUnderAnUnlistedCondition": "Skipped",
            "ShaTest.FailsThenSkips": "Failed",
        })

    def test_a_listed_condition_passes_and_is_listed(self):
        verdicts, log = self.ctest("-R", "UsesTheShaExtensions")
        self.assertEqual(verdicts, {"ShaTest.UsesTheShaExtensions": "Skipped"})
        status, output = self.check(log)
        self.assertEqual(status, 0, output)
        self.assertEqual(output.splitlines()[-1].split(),
                         ["ShaTest.UsesTheShaExtensions", "cpu-without-sha-extensions:", "no",
                          "SHA", "extensions", "on", "this", "processor"])

    def test_a_failed_set_up_an_unnamed_and_an_unlisted_skip_fail(self):
        _, log = self.ctest()
        status, output = self.check(log)
        self.assertEqual(status, 1, output)
        problems = output.split("Skips that are not deliberate, listed ones (3):\n")[-1]
        self.assertIn("HttpClientIntegration.FetchesTheIssuer: the set-up of "
                      "HttpClientIntegration failed", problems)
        self.assertIn("ShaTest.SkipsWithoutACondition: skipped without naming a condition",
                      problems)
        self.assertIn("ShaTest.SkipsUnderAnUnlistedCondition: skipped under condition "
                      "'cpu-without-avx', which tests/skip_conditions.txt does not list", problems)
        self.assertNotIn("UsesTheShaExtensions", problems)
        self.assertNotIn("FailsThenSkips", problems)  # ctest fails it on its exit status


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    CMAKE, CTEST, DISCOVERY_SCRIPT, PROPERTIES = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]], verbosity=2)
