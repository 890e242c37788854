#!/usr/bin/env python3
"""Runs veltara-transcriber and pocketsphinx_continuous on the same recordings in one go and
prints wall time, peak memory and real-time factor side by side, with our figure over theirs.

    transcriber/bench/compare.py [--build build/linux] [--rounds 5] [--long REPEATS]

Every recording is decoded by both programs in each round, alternating which goes first; the
figures are medians over the rounds. --long adds one recording made of the LibriVox clips
repeated REPEATS times (25 is about ten minutes), to show that memory does not grow with length.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
CONTINUOUS = "/usr/bin/pocketsphinx_continuous"


def measure(command):
    """Wall seconds, CPU seconds and peak resident kilobytes of one run, output discarded."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def duration(path):
    with wave.open(path) as audio:
        return audio.getnframes() / audio.getframerate()


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(root, "build", "linux"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--long", type=int, default=0, metavar="REPEATS")
    args = parser.parse_args()
    ours = os.path.join(args.build, "transcriber", "veltara-transcriber")
    with open(os.path.join(LIBRIVOX, "fileids")) as ids:
        files = [os.path.join(LIBRIVOX, line.strip() + ".wav") for line in ids if line.strip()]

    scratch = tempfile.TemporaryDirectory()
    if args.long:
        long_path = os.path.join(scratch.name, f"librivox-x{args.long}.wav")
        subprocess.run(["sox"] + files * args.long + [long_path], check=True)
        files.append(long_path)

    programs = {
        "ours": lambda path: [ours, path, "en-US"],
        "continuous": lambda path: [CONTINUOUS, "-infile", path, "-logfn", "/dev/null"],
    }
    results = {(name, path): [] for name in programs for path in files}
    for round_number in range(args.rounds):
        order = list(programs) if round_number % 2 == 0 else list(reversed(programs))
        for path in files:
            for name in order:
                results[(name, path)].append(measure(programs[name](path)))

    def medians(name, path):
        runs = results[(name, path)]
        return [statistics.median(r[i] for r in runs) for i in range(3)]

    print(f"{args.rounds} rounds, medians; RTF = wall time / audio duration; "
          f"ratio = ours / pocketsphinx_continuous")
    columns = ("wall s", "CPU s", "RSS MB", "RTF")
    print(f"{'':<44} {'':>8}" + "".join(f" | {c:^22}" for c in columns))
    print(f"{'recording':<44} {'audio s':>8}" + " | {:>7} {:>7} {:>6}".format("ours", "cont.", "ratio") * 4)
    totals = {"audio": 0.0}
    figures = {name: [0.0, 0.0, 0] for name in programs}

    def row(label, seconds, ours_figures, their_figures):
        cells = []
        for ours_value, their_value, scale in zip(ours_figures, their_figures, (1, 1, 1024)):
            cells.append((ours_value / scale, their_value / scale, ours_value / their_value))
        cells.append((ours_figures[0] / seconds, their_figures[0] / seconds,
                      ours_figures[0] / their_figures[0]))
        print(f"{label:<44} {seconds:8.1f}" +
              "".join(f" | {o:7.2f} {t:7.2f} {r:6.3f}" for o, t, r in cells))

    for path in files:
        seconds = duration(path)
        mine, theirs = medians("ours", path), medians("continuous", path)
        totals["audio"] += seconds
        for name, values in (("ours", mine), ("continuous", theirs)):
            figures[name][0] += values[0]
            figures[name][1] += values[1]
            figures[name][2] = max(figures[name][2], values[2])
        row(os.path.basename(path), seconds, mine, theirs)
    # Times add up over the recordings; memory is the largest peak of any one run.
    row("all recordings (sum of times, largest RSS)", totals["audio"], figures["ours"],
        figures["continuous"])


if __name__ == "__main__":
    main()
