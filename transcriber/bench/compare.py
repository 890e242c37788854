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
    """Wall seconds and peak resident kilobytes of one run, its output discarded."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return wall, usage.ru_maxrss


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
        return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)

    print(f"{args.rounds} rounds, medians; RTF = wall time / audio duration; ratio = ours / continuous")
    header = (f"{'recording':<44} {'audio s':>8} | {'wall s':>7} {'wall s':>7} {'ratio':>6} | "
              f"{'RSS MB':>7} {'RSS MB':>7} {'ratio':>6} | {'RTF':>6} {'RTF':>6}")
    print(f"{'':<44} {'':>8} | {'ours':>7} {'cont.':>7} {'':>6} | {'ours':>7} {'cont.':>7} {'':>6} | "
          f"{'ours':>6} {'cont.':>6}")
    print(header)
    totals = {"audio": 0.0, "ours": 0.0, "continuous": 0.0}
    peaks = {"ours": 0, "continuous": 0}
    for path in files:
        seconds = duration(path)
        (our_wall, our_rss), (their_wall, their_rss) = medians("ours", path), medians("continuous", path)
        totals["audio"] += seconds
        totals["ours"] += our_wall
        totals["continuous"] += their_wall
        peaks["ours"] = max(peaks["ours"], our_rss)
        peaks["continuous"] = max(peaks["continuous"], their_rss)
        print(f"{os.path.basename(path):<44} {seconds:8.1f} | {our_wall:7.2f} {their_wall:7.2f} "
              f"{our_wall / their_wall:6.3f} | {our_rss / 1024:7.1f} {their_rss / 1024:7.1f} "
              f"{our_rss / their_rss:6.3f} | {our_wall / seconds:6.3f} {their_wall / seconds:6.3f}")
    print(f"{'all recordings':<44} {totals['audio']:8.1f} | {totals['ours']:7.2f} "
          f"{totals['continuous']:7.2f} {totals['ours'] / totals['continuous']:6.3f} | "
          f"{peaks['ours'] / 1024:7.1f} {peaks['continuous'] / 1024:7.1f} "
          f"{peaks['ours'] / peaks['continuous']:6.3f} | {totals['ours'] / totals['audio']:6.3f} "
          f"{totals['continuous'] / totals['audio']:6.3f}")


if __name__ == "__main__":
    main()
