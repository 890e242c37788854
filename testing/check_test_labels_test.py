"""scripts/check-test-labels against small LastTest.log excerpts in the form ctest writes them."""
import contextlib
import importlib.machinery
import importlib.util
import io
import sys
import unittest
from pathlib import Path

_path = Path(__file__).resolve().parent.parent / "scripts" / "check-test-labels"
_loader = importlib.machinery.SourceFileLoader("check_test_labels", str(_path))
_spec = importlib.util.spec_from_loader(_loader.name, _loader)
labels_check = importlib.util.module_from_spec(_spec)
_loader.exec_module(labels_check)


def block(number, name, output, status):
    return (f"{number}/9 Testing: {name}\n{number}/9 Test: {name}\nCommand: \"x\"\n"
            f"\"{name}\" start time: Dec 19 00:16 UTC\nOutput:\n"
            f"----------------------------------------------------------\n{output}\n"
            f"<end of output>\nTest time =   0.01 sec\n"
            f"----------------------------------------------------------\n{status}\n"
            f"\"{name}\" end time: Dec 19 00:16 UTC\n\n")


GTEST_SKIP = "[ RUN      ] X.Y\nx.cpp:1: Skipped\nXvfb is not installed\n[  SKIPPED ] X.Y (0 ms)"
LOG = ("Start testing: Dec 19 00:16 UTC\n"
       + block(1, "Unit.Runs", "[       OK ] Unit.Runs (0 ms)\n[  PASSED  ] 1 test.", "Test Passed.")
       # No skip expression on the test: ctest counts it as passed.
       + block(2, "X11.PassedButSkipped", GTEST_SKIP, "Test Passed.")
       + block(3, "X11.Skipped", GTEST_SKIP, "Test Skipped.")
       + block(4, "Node.Tap", "ok 1 - pastes # SKIP no Xvfb", "Test Passed.")
       + block(5, "Slow.Fails", "[  FAILED  ] Slow.Fails", "Test Failed.")
       + "End testing: Dec 19 00:17 UTC\n")


class LastRun(unittest.TestCase):
    def test_outcomes_count_a_passed_test_that_skipped_as_skipped(self):
        self.assertEqual(labels_check.outcomes(LOG), {
            "Unit.Runs": "ran", "X11.PassedButSkipped": "skipped", "X11.Skipped": "skipped",
            "Node.Tap": "skipped", "Slow.Fails": "ran"})

    def test_a_label_fails_when_all_its_tests_skipped_or_none_was_run(self):
        labels = {"Unit.Runs": ["unit"], "X11.PassedButSkipped": ["x11"],
                  "X11.Skipped": ["x11"], "Node.Tap": ["x11"], "Slow.Fails": ["slow"],
                  "Apps.NotRun": ["apps"], "Unit.NotRun": ["unit"]}
        results = labels_check.outcomes(LOG)
        cases = [
            (["unit"], []),  # one of two ran
            (["slow"], []),  # a failure is a run; ctest reports the failure itself
            (["x11"], ["no test labelled x11 ran (all 3 skipped)"]),
            (["apps"], ["no test labelled apps ran (none was in the last run)"]),
            (["unit", "x11", "apps"], ["no test labelled x11 ran (all 3 skipped)",
                                       "no test labelled apps ran (none was in the last run)"]),
        ]
        for required, problems in cases:
            with self.subTest(required=required), contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(labels_check.unrun_labels(required, labels, results), problems)


if __name__ == "__main__":
    sys.exit(unittest.main())
