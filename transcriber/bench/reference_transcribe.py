"""The reference implementation's transcripts, for the benchmark.

reference_transcribe.py MODEL-NAME FILE... prints one JSON object: each 16 kHz mono 16-bit WAV
file's English transcript by transformers' WhisperForConditionalGeneration, greedy, with its own
long-form decoding (timestamps, 30 s windows) for files longer than a window. Runs only in the
reference's virtual environment (tests/whisper/reference_check.py makes it).
"""
import json
import sys
import wave

import numpy
import torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor


def samples(path):
    with wave.open(path, "rb") as audio:
        data = numpy.frombuffer(audio.readframes(audio.getnframes()), dtype="<i2")
    return data.astype(numpy.float32) / 32768.0


def main():
    name, files = sys.argv[1], sys.argv[2:]
    processor = WhisperProcessor.from_pretrained(name)
    model = WhisperForConditionalGeneration.from_pretrained(name, dtype=torch.float32).eval()
    result = {}
    for path in files:
        audio = samples(path)
        long_form = len(audio) > 30 * 16000
        inputs = processor(audio, sampling_rate=16000, return_tensors="pt",
                           truncation=not long_form, padding="longest" if long_form else True,
                           return_attention_mask=long_form)
        with torch.no_grad():
            ids = model.generate(**inputs, language="en", task="transcribe", do_sample=False,
                                 num_beams=1, return_timestamps=long_form)
        result[path] = processor.batch_decode(ids, skip_special_tokens=True)[0].strip()
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
