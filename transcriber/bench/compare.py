#!/usr/bin/env python3
"""Runs veltara-transcriber and pocketsphinx_continuous on the same recordings in one go and
prints wall time, CPU time, peak total memory and real-time factor side by side, with our figure
over theirs.

    transcriber/bench/compare.py [--build build/linux] [--rounds 5] [--long] [--cores 0,1]

The recordings: start-up (a tenth of a second of silence: little more than the model load), the
7 s LibriVox clip, and a one-minute recording made of the five LibriVox clips three times with
half a second of silence after each; --long adds the same 22 times over (ten minutes).
Every recording is decoded by both programs in each round, alternating which goes first; the
figures are medians over the rounds. --cores runs both programs under taskset on those cores.

Memory is the peak of the proportional set size (PSS) summed over the program and every process
it has started, sampled while it runs in one extra round: the transcriber's decoding workers
share the model's pages with it, and PSS counts each shared page once in total.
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
SAMPLE_SECONDS = 0.02


def descendants(pid):
    """`pid` and every process below it that has not been reaped yet."""
    found = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                for child in children.read().split():
                    found += descendants(int(child))
    except OSError:
        pass
    return found


def pss_kilobytes(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(command, sample):
    """Wall seconds, CPU seconds (with the processes it waited for) and, when `sample`, peak
    total PSS in kilobytes of one run, output discarded. Sampling reads every process's page
    tables, which slows what it watches, so timed runs are not sampled."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG if sample else 0)
        if pid != 0:
            break
        peak = max(peak, sum(pss_kilobytes(p) for p in descendants(process.pid)))
        time.sleep(SAMPLE_SECONDS)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return wall, usage.ru_utime + usage.ru_stime, peak


def duration(path):
    with wave.open(path) as audio:
        return audio.getnframes() / audio.getframerate()


def silence(path, seconds):
    with wave.open(path, "wb") as audio:
        audio.setnchannels(1)
        audio.setsampwidth(2)
        audio.setframerate(16000)
        audio.writeframes(b"\0\0" * int(16000 * seconds))


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(root, "build", "linux"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--long", action="store_true", help="add the ten-minute recording")
    parser.add_argument("--cores", help="taskset core list for both programs, e.g. 0,1")
    args = parser.parse_args()
    ours = os.path.join(args.build, "transcriber", "veltara-transcriber")
    with open(os.path.join(LIBRIVOX, "fileids")) as ids:
        clips = [os.path.join(LIBRIVOX, line.strip() + ".wav") for line in ids if line.strip()]

    scratch = tempfile.TemporaryDirectory()
    pause = os.path.join(scratch.name, "pause.wav")
    silence(pause, 0.5)
    startup = os.path.join(scratch.name, "start-up.wav")
    silence(startup, 0.1)
    recordings = [("start-up (0.1 s of silence)", startup), ("7 s clip (" + os.path.basename(clips[0])[-8:-4] + ")", clips[0])]
    for label, repeats in [("one minute (5 clips x 3)", 3)] + (
            [("ten minutes (5 clips x 22)", 22)] if args.long else []):
        path = os.path.join(scratch.name, f"clips-x{repeats}.wav")
        pieces = [piece for clip in clips for piece in (clip, pause)] * repeats
        subprocess.run(["sox"] + pieces + [path], check=True)
        recordings.append((label, path))

    prefix = ["taskset", "-c", args.cores] if args.cores else []
    programs = {
        "ours": lambda path: prefix + [ours, path, "en-US"],
        "continuous": lambda path: prefix + [CONTINUOUS, "-infile", path, "-logfn", "/dev/null"],
    }
    results = {(name, path): [] for name in programs for _, path in recordings}
    memory = {}
    # The rounds time the runs; one more round, sampled, measures the memory.
    for round_number in range(args.rounds + 1):
        order = list(programs) if round_number % 2 == 0 else list(reversed(programs))
        for _, path in recordings:
            for name in order:
                if round_number < args.rounds:
                    results[(name, path)].append(measure(programs[name](path), False))
                else:
                    memory[(name, path)] = measure(programs[name](path), True)[2]

    def medians(name, path):
        runs = results[(name, path)]
        return [statistics.median(r[i] for r in runs) for i in range(2)] + [memory[(name, path)]]

    cores = args.cores or f"all {len(os.sched_getaffinity(0))}"
    print(f"{args.rounds} timed rounds, medians, and one sampled for PSS; cores: {cores}; "
          f"load average at the end: "
          f"{' '.join(f'{l:.1f}' for l in os.getloadavg())}")
    print("RTF = wall time / audio duration; PSS = peak total over the program's processes; "
          "ratio = ours / pocketsphinx_continuous")
    columns = ("wall s", "CPU s", "PSS MB", "RTF")
    print(f"{'':<30} {'':>7}" + "".join(f" | {c:^22}" for c in columns))
    print(f"{'recording':<30} {'audio s':>7}" +
          " | {:>7} {:>7} {:>6}".format("ours", "cont.", "ratio") * 4)
    for label, path in recordings:
        seconds = duration(path)
        mine, theirs = medians("ours", path), medians("continuous", path)
        cells = [(m / scale, t / scale, m / t)
                 for m, t, scale in zip(mine, theirs, (1, 1, 1024))]
        cells.append((mine[0] / seconds, theirs[0] / seconds, mine[0] / theirs[0]))
        print(f"{label:<30} {seconds:7.1f}" +
              "".join(f" | {o:7.2f} {t:7.2f} {r:6.3f}" for o, t, r in cells))


if __name__ == "__main__":
    main()
