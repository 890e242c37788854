"""The Whisper engine against the reference implementation, token for token.

reference_check.py --tool WHISPER_TOKENS --models DIR --venv DIR [--model NAME...]

For every test recording (Debian's LibriVox clips as they are, through 8 kHz u-law and through
MP3, each brought back to 16 kHz WAV so that both sides read the same samples), the token ids
our engine decodes (the whisper-tokens tool) must equal those of the greedy decoding of
transformers' WhisperForConditionalGeneration (reference_tokens.py), for each model. The
reference runs in a virtual environment of its own under --venv, made on first use from PyPI;
the models come from the model hub (our copy by scripts/get-model, the reference's by name).
Exit status: 0 equal, 1 a difference or a failure, 77 skipped (the hub or a tool is missing).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
LIBRIVOX = Path("/usr/share/pocketsphinx/test/data/librivox")
# The reference, pinned: its greedy decoding is what the engine must reproduce.
REQUIREMENTS = ["torch==2.16.0", "transformers==5.27.1"]
SKIP = 77


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def reference_environment(venv):
    """The virtual environment's python, made and filled on first use."""
    python = venv / "bin" / "python"
    marker = venv / "requirements.txt"
    if python.exists() and marker.exists() and marker.read_text() == "\n".join(REQUIREMENTS):
        return python
    shutil.rmtree(venv, ignore_errors=True)
    started = time.monotonic()
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    *REQUIREMENTS], check=True)
    marker.write_text("\n".join(REQUIREMENTS))
    print(f"reference environment installed in {time.monotonic() - started:.0f} s")
    return python


def recordings(folder):
    """The test recordings as 16 kHz mono 16-bit WAV files."""
    sox = shutil.which("sox")
    if sox is None or not LIBRIVOX.is_dir():
        skip("sox or Debian's pocketsphinx-testdata is not installed")
    files = []
    for clip in sorted(LIBRIVOX.glob("*.wav")):
        files.append(str(clip))
        narrow = folder / f"{clip.stem}-8k.wav"
        subprocess.run([sox, "-R", str(clip), "-r", "8000", "-e", "u-law", str(narrow)], check=True)
        files.append(str(folder / f"{clip.stem}-ulaw.wav"))
        subprocess.run([sox, "-R", str(narrow), "-r", "16000", "-e", "signed", "-b", "16",
                        files[-1]], check=True)
        mp3 = folder / f"{clip.stem}.mp3"
        subprocess.run([sox, "-R", str(clip), str(mp3)], check=True)
        files.append(str(folder / f"{clip.stem}-mp3.wav"))
        subprocess.run([sox, "-R", str(mp3), "-r", "16000", "-c", "1", "-e", "signed", "-b", "16",
                        files[-1]], check=True)
    return files


def ours(tool, model, path):
    run = subprocess.run([tool, str(model), path, "en"], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"whisper-tokens failed on {path}: {run.stderr.strip()}")
    first = run.stdout.split("\n", 1)[0]
    return [int(token) for token in first.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--models", required=True, type=Path)
    parser.add_argument("--venv", required=True, type=Path)
    parser.add_argument("--model", action="append", default=[])
    arguments = parser.parse_args()
    names = arguments.model or ["whisper-tiny", "whisper-base"]
    for name in names:
        folder = arguments.models / name
        got = subprocess.run([sys.executable, str(ROOT / "scripts" / "get-model"), name,
                              "--dir", str(folder)])
        if got.returncode == 3:
            skip(f"the model hub cannot be reached for {name}")
        if got.returncode != 0:
            return 1
    python = reference_environment(arguments.venv)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="veltara-reference-") as temporary:
        files = recordings(Path(temporary))
        for name in names:
            started = time.monotonic()
            reference = subprocess.run([str(python), str(HERE / "reference_tokens.py"),
                                        f"openai/{name}", *files],
                                       capture_output=True, text=True)
            if reference.returncode != 0:
                print(reference.stderr[-3000:])
                if "huggingface.co" in reference.stderr and "resolve" in reference.stderr:
                    skip(f"the reference cannot fetch openai/{name} from the model hub")
                return 1
            expected = json.loads(reference.stdout.strip().splitlines()[-1])
            print(f"{name}: reference decoded {len(files)} recordings in "
                  f"{time.monotonic() - started:.0f} s")
            for path in files:
                mine = ours(arguments.tool, arguments.models / name, path)
                theirs = expected[path]
                if mine == theirs:
                    continue
                failures += 1
                at = next((i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b),
                          min(len(mine), len(theirs)))
                print(f"DIFFERENT {name} {os.path.basename(path)} from token {at}:\n"
                      f"  ours      {mine}\n  reference {theirs}")
            print(f"{name}: {len(files) - failures} of {len(files)} recordings token for token")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
