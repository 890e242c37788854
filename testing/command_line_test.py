#!/usr/bin/env python3
"""--help and --version of the three programs, and the arguments that must stay what they were.

Each program answers --help with its usage on standard output and --version with its name and the
project's version, both with status 0 and nothing on standard error. The helper finds the two
anywhere among its arguments and ignores every other one; the transcriber takes them only as its
first argument, where the audio path stands, so that any other first argument (also ./--help, or
one that merely begins with a hyphen) is still a path answered with one JSON object.

Run as: command_line_test.py --version V --dictation PATH --transcriber PATH --check PATH
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def run(program, arguments, cwd=None, stdin=subprocess.DEVNULL):
    return subprocess.run([program, *arguments], capture_output=True, text=True, timeout=30,
                          cwd=cwd, stdin=stdin)


def programs():
    return {"veltara-dictation": ARGS.dictation, "veltara-transcriber": ARGS.transcriber,
            "quarrow-check": ARGS.check}


class HelpAndVersion(unittest.TestCase):
    def test_help_and_version(self):
        helper_extra = ["-psn_0_4242"]  # what macOS adds to a program it launches
        cases = [(name, path, [f"--{kind}"], kind) for name, path in programs().items()
                 for kind in ("help", "version")]
        cases += [("veltara-dictation", ARGS.dictation, helper_extra + ["--version"], "version"),
                  ("veltara-dictation", ARGS.dictation, helper_extra + ["--help", "--version"],
                   "help"),
                  ("veltara-transcriber", ARGS.transcriber, ["--version", "memo.wav", "en-US"],
                   "version"),
                  ("quarrow-check", ARGS.check, ["--json", "--version"], "version")]
        for name, path, arguments, kind in cases:
            with self.subTest(program=name, arguments=arguments):
                # The helper would run and wait on its input: an open, silent one shows that it
                # does not.
                result = run(path, arguments, stdin=subprocess.PIPE)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stderr, "")
                if kind == "help":
                    self.assertTrue(result.stdout.startswith(f"usage: {name} "), result.stdout)
                    self.assertIn("--version", result.stdout)
                    self.assertTrue(result.stdout.endswith("\n"))
                else:
                    self.assertEqual(result.stdout, f"{name} {ARGS.version}\n")


class TranscriberArguments(unittest.TestCase):
    def test_anything_else_is_an_audio_path(self):
        with tempfile.TemporaryDirectory() as scratch:
            for name in ("--help", "-h", "--version2"):
                with open(os.path.join(scratch, name), "wb") as handle:
                    handle.write(b"not audio at all")
            cases = [(["./--help"], "unreadable-audio"), (["-h"], "unreadable-audio"),
                     (["--version2", "en-US"], "unreadable-audio"),
                     (["--helpful"], "unreadable-audio"), ([], "usage")]
            for arguments, code in cases:
                with self.subTest(arguments=arguments):
                    result = run(ARGS.transcriber, arguments, cwd=scratch)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, "")
                    self.assertEqual(result.stdout.count("\n"), 1, result.stdout)
                    self.assertEqual(json.loads(result.stdout)["error"], code)


class HelperArguments(unittest.TestCase):
    def test_other_arguments_leave_the_helper_running(self):
        helper = subprocess.Popen([ARGS.dictation, "-psn_0_4242", "--helpful", "-V"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        output, errors = helper.communicate(b"", timeout=30)
        self.assertEqual(helper.returncode, 0)
        self.assertEqual(output.splitlines()[0], b'{"event":"ready"}')
        self.assertEqual(errors, b"")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--dictation", required=True)
    parser.add_argument("--transcriber", required=True)
    parser.add_argument("--check", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("dictation", "transcriber", "check"):  # some cases run in another directory
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
