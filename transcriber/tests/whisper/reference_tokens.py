"""Greedy decoding by the reference implementation (transformers' WhisperForConditionalGeneration).

reference_tokens.py MODEL-NAME FILE... prints one JSON object: each 16 kHz mono 16-bit WAV file's
generated token ids (no prompt, no <|endoftext|>), transcribed in English without timestamps.
Runs only in the test's own virtual environment.
"""
import json
import sys
import wave

import numpy
import torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor


def samples(path):
    with wave.open(path, "rb") as audio:
        if audio.getframerate() != 16000 or audio.getnchannels() != 1 or audio.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16 kHz mono 16-bit")
        data = numpy.frombuffer(audio.readframes(audio.getnframes()), dtype="<i2")
    return data.astype(numpy.float32) / 32768.0


def main():
    name, files = sys.argv[1], sys.argv[2:]
    torch.set_num_threads(max(1, torch.get_num_threads()))
    processor = WhisperProcessor.from_pretrained(name)
    model = WhisperForConditionalGeneration.from_pretrained(name, dtype=torch.float32).eval()
    special = set(processor.tokenizer.all_special_ids)
    result = {}
    for path in files:
        features = processor(samples(path), sampling_rate=16000, return_tensors="pt").input_features
        with torch.no_grad():
            ids = model.generate(features, language="en", task="transcribe", do_sample=False,
                                 num_beams=1, return_timestamps=False)[0].tolist()
        # The sequence starts with the prompt's special tokens and may end with <|endoftext|>.
        result[path] = [i for i in ids if i not in special]
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
