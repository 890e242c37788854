// Where a recording is silent, so that silent stretches are not decoded (the model tends to
// invent words there) and long recordings can be cut into windows where nobody speaks.
#pragma once

#include <cstddef>
#include <vector>

namespace whisper {

struct Span {
    std::size_t begin = 0, end = 0; // samples
};

// The stretches with speech in `count` 16 kHz samples, in order, each widened by a little
// margin, separated by at least half a second of silence. Silence is a 10 ms frame well below
// the recording's own level (its loud frames) and its noise floor, or quieter than -60 dBFS.
std::vector<Span> speechSpans(const float* samples, std::size_t count);

// Groups `spans` into windows of at most `longest` samples each (from the first span's start to
// the last one's end); a span longer than that is a window of its own.
std::vector<Span> packWindows(const std::vector<Span>& spans, std::size_t longest);

} // namespace whisper
