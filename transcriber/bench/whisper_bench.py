#!/usr/bin/env python3
"""Word error rate and speed of the transcriber's Whisper engine, beside PocketSphinx and the
reference implementation, in one run.

    transcriber/bench/whisper_bench.py [--build build/linux] [--model whisper-base]
        [--rounds 3] [--no-reference] [--no-accuracy] [--no-speed]

Accuracy: a held-out set nobody tuned on, the sentences of held_out_sentences.txt spoken by ten
voices of Debian's speech synthesizers (espeak-ng, flite, festival), one recording per voice,
plus Debian's LibriVox clips (the engine's test recordings). Each recording is transcribed as
16 kHz WAV, as 8 kHz u-law and as MP3 by our engine with the model, by PocketSphinx (the
transcriber with no model) and by the reference (transformers' WhisperForConditionalGeneration,
greedy, long-form; it is given the 8 kHz and MP3 ones brought back to 16 kHz WAV by sox). Word
error rates are over lower-case words without punctuation.

Speed: a one-minute and a ten-minute recording (the LibriVox clips over and over, with half a
second of silence after each), each transcribed by both engines in every round, alternating
which goes first: medians of wall time over the rounds, and its ratio to the recording's
duration; peak PSS of each (the sum over the program and its children) from one more round.
The models come from the hub by scripts/get-model; the reference's environment is the one the
reference test makes (build/whisper-reference).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare import duration, measure  # noqa: E402  (the same sampling as the other benchmark)

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
LIBRIVOX = Path("/usr/share/pocketsphinx/test/data/librivox")
SOX = "sox"
# (synthesizer, voice): ten voices.
VOICES = [("espeak-ng", "en-us"), ("espeak-ng", "en-gb"), ("espeak-ng", "en-us+f3"),
          ("espeak-ng", "en-gb-scotland"), ("espeak-ng", "en-gb-x-rp+m4"), ("flite", "kal16"),
          ("flite", "awb"), ("flite", "rms"), ("flite", "slt"), ("festival", "kal_diphone")]
CONDITIONS = ["16 kHz", "8 kHz u-law", "MP3"]


def words(text):
    text = re.sub(r"[-\u2014]", " ", text.lower())
    text = re.sub(r"[^a-z0-9' ]", "", text)
    return ["mister" if w == "mr" else w for w in text.split()]


def errors(reference, hypothesis):
    row = list(range(len(hypothesis) + 1))
    for i in range(1, len(reference) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hypothesis) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1,
                         diagonal + (reference[i - 1] != hypothesis[j - 1]))
            diagonal = above
    return row[-1]


def speak(synthesizer, voice, text, path):
    if synthesizer == "espeak-ng":
        command = ["espeak-ng", "-v", voice, "-w", path, text]
    elif synthesizer == "flite":
        command = ["flite", "-voice", voice, "-t", text, "-o", path]
    else:
        command = ["text2wave", "-eval", f"(voice_{voice})", "-o", path]
        subprocess.run(command, input=text, text=True, check=True, capture_output=True)
        return
    subprocess.run(command, check=True, capture_output=True)


def held_out_set(folder):
    """[(name, 16 kHz path, reference words)], made once into `folder`."""
    sentences = (HERE / "held_out_sentences.txt").read_text().split("\n")
    sentences = [s for s in sentences if s.strip()]
    pause = folder / "pause.wav"
    subprocess.run([SOX, "-n", "-r", "16000", "-c", "1", "-b", "16", str(pause), "trim", "0",
                    "0.7"], check=True)
    recordings = []
    for synthesizer, voice in VOICES:
        name = f"{synthesizer}-{voice}"
        target = folder / f"{name}.wav"
        if not target.exists():
            parts = []
            for i, sentence in enumerate(sentences):
                raw = folder / f"{name}-{i}.raw.wav"
                speak(synthesizer, voice, sentence, str(raw))
                part = folder / f"{name}-{i}.wav"
                subprocess.run([SOX, str(raw), "-r", "16000", "-c", "1", "-b", "16", str(part)],
                               check=True)
                parts += [str(part), str(pause)]
            subprocess.run([SOX, *parts, str(target)], check=True)
        recordings.append((name, target, words(" ".join(sentences))))
    references = {}
    for line in (LIBRIVOX / "transcription").read_text().splitlines():
        text, _, key = line.rpartition("(")
        references[key.rstrip(")").strip()] = words(text.replace("<s>", "").replace("</s>", ""))
    for clip in sorted(LIBRIVOX.glob("*.wav")):
        recordings.append((f"librivox-{clip.stem[-4:]}", clip, references[clip.stem]))
    return recordings


def conditions(path, folder):
    """{condition: (file for the transcriber, 16 kHz WAV of the same samples for the reference)}"""
    stem = folder / Path(path).stem
    narrow, mp3 = f"{stem}-8k.wav", f"{stem}.mp3"
    raised_narrow, raised_mp3 = f"{stem}-8k-16k.wav", f"{stem}-mp3-16k.wav"
    if not os.path.exists(raised_mp3):
        subprocess.run([SOX, "-R", str(path), "-r", "8000", "-e", "u-law", narrow], check=True)
        subprocess.run([SOX, "-R", narrow, "-r", "16000", "-e", "signed", "-b", "16",
                        raised_narrow], check=True)
        subprocess.run([SOX, "-R", str(path), mp3], check=True)
        subprocess.run([SOX, "-R", mp3, "-r", "16000", "-c", "1", "-e", "signed", "-b", "16",
                        raised_mp3], check=True)
    return {"16 kHz": (str(path), str(path)), "8 kHz u-law": (narrow, raised_narrow),
            "MP3": (mp3, raised_mp3)}


def transcriber(build, model, path):
    """The transcriber's text for `path`: with the Whisper model at `model`, or with none."""
    environment = dict(os.environ)
    if model:
        environment["VELTARA_TRANSCRIBER_MODEL"] = str(model)
    else:
        environment["VELTARA_TRANSCRIBER_MODEL"] = ""
        environment["XDG_DATA_HOME"] = "/nonexistent/veltara-bench"
    run = subprocess.run([str(build / "transcriber" / "veltara-transcriber"), path, "en-US"],
                         capture_output=True, text=True, env=environment)
    result = json.loads(run.stdout)
    if "text" not in result:
        sys.exit(f"failed on {path}: {result}")
    return result["text"]


def accuracy(arguments, model, work):
    recordings = held_out_set(work)
    jobs = [(name, condition, files, reference) for name, path, reference in recordings
            for condition, files in conditions(path, work).items()]
    print(f"held-out set: {len(recordings)} recordings, "
          f"{sum(len(r) for _, _, r in recordings)} words each way, "
          f"{sum(duration(str(p)) for _, p, _ in recordings) / 60:.1f} min")
    engines = {"whisper": {}, "pocketsphinx": {}, "reference": {}}
    # One recording at a time for ours (it uses every core), several for PocketSphinx.
    for name, condition, (ours, _), _ in jobs:
        engines["whisper"][(name, condition)] = transcriber(arguments.build, model, ours)
    with concurrent.futures.ThreadPoolExecutor(max(1, os.cpu_count() // 4)) as pool:
        texts = pool.map(lambda job: transcriber(arguments.build, None, job[2][0]), jobs)
        for job, text in zip(jobs, texts):
            engines["pocketsphinx"][(job[0], job[1])] = text
    python = ROOT / "build" / "whisper-reference" / "bin" / "python"
    if arguments.reference and python.exists():
        run = subprocess.run([str(python), str(HERE / "reference_transcribe.py"),
                              f"openai/{arguments.model}", *[job[2][1] for job in jobs]],
                             capture_output=True, text=True, check=True)
        texts = json.loads(run.stdout.strip().splitlines()[-1])
        for job in jobs:
            engines["reference"][(job[0], job[1])] = texts[job[2][1]]
    elif arguments.reference:
        print("(no reference environment: run the transcriber.whisper_reference test first)")
    print(f"\nword error rate, {arguments.model} (held-out TTS voices | LibriVox clips):")
    print(f"{'engine':<24}" + "".join(f"{c:>22}" for c in CONDITIONS))
    for engine, texts in engines.items():
        if not texts:
            continue
        label = {"whisper": f"ours, {arguments.model}", "pocketsphinx": "PocketSphinx",
                 "reference": f"reference, {arguments.model}"}[engine]
        cells = []
        for condition in CONDITIONS:
            figures = []
            for group in ("tts", "librivox"):
                wrong = total = 0
                for name, cond, _, reference in jobs:
                    if cond == condition and name.startswith("librivox") == (group == "librivox"):
                        wrong += errors(reference, words(texts[(name, cond)]))
                        total += len(reference)
                figures.append(f"{100 * wrong / total:5.1f} %")
            cells.append(" | ".join(figures))
        print(f"{label:<24}" + "".join(f"{c:>22}" for c in cells))


def speed(arguments, model, work):
    pause = work / "half-second.wav"
    subprocess.run([SOX, "-n", "-r", "16000", "-c", "1", "-b", "16", str(pause), "trim", "0",
                    "0.5"], check=True)
    clips = sorted(str(p) for p in LIBRIVOX.glob("*.wav"))
    recordings = []
    for name, repeats in (("one minute", 3), ("ten minutes", 25)):
        path = work / f"{name.replace(' ', '-')}.wav"
        subprocess.run([SOX, *[part for _ in range(repeats) for c in clips
                               for part in (c, str(pause))], str(path)], check=True)
        recordings.append((name, str(path)))
    binary = str(arguments.build / "transcriber" / "veltara-transcriber")
    commands = {"ours": ["env", f"VELTARA_TRANSCRIBER_MODEL={model}", binary],
                "PocketSphinx": ["env", "VELTARA_TRANSCRIBER_MODEL=",
                                 "XDG_DATA_HOME=/nonexistent/veltara-bench", binary]}
    print(f"\nspeed, {arguments.model} beside PocketSphinx ({os.cpu_count()} cores), medians of "
          f"{arguments.rounds} rounds:")
    for name, path in recordings:
        seconds = duration(path)
        walls = {engine: [] for engine in commands}
        for round_ in range(arguments.rounds):
            order = list(commands) if round_ % 2 == 0 else list(reversed(commands))
            for engine in order:
                walls[engine].append(measure([*commands[engine], path, "en-US"], False)[0])
        peaks = {engine: measure([*commands[engine], path, "en-US"], True)[2]
                 for engine in commands}
        for engine in commands:
            wall = statistics.median(walls[engine])
            print(f"  {name:<12} {engine:<13} {wall:7.2f} s  {wall / seconds:6.3f} of its "
                  f"duration ({seconds:.0f} s)  peak PSS {peaks[engine] / 1024:6.0f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "linux")
    parser.add_argument("--model", default="whisper-base",
                        choices=["whisper-tiny", "whisper-base", "whisper-small"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-reference", dest="reference", action="store_false")
    parser.add_argument("--no-accuracy", dest="accuracy", action="store_false")
    parser.add_argument("--no-speed", dest="speed", action="store_false")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-held-out")
    arguments = parser.parse_args()
    for tool in ("sox", "espeak-ng", "flite", "text2wave"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/setup installs it)")
    model = ROOT / "build" / "models" / arguments.model
    subprocess.run([sys.executable, str(ROOT / "scripts" / "get-model"), arguments.model,
                    "--dir", str(model)], check=True)
    arguments.work.mkdir(parents=True, exist_ok=True)
    if arguments.accuracy:
        accuracy(arguments, model, arguments.work)
    if arguments.speed:
        with tempfile.TemporaryDirectory() as work:
            speed(arguments, model, Path(work))


if __name__ == "__main__":
    main()
