// A whole recording through the model. A recording of one window (30 s) or less is decoded as
// it is, in one go, unless it is all silence. A longer one is cut where nobody speaks into
// windows of at most 30 s, which are decoded side by side (each one's words depend on its own
// audio only); speech that goes on for longer than a window is decoded window after window with
// timestamps, each window starting where the last complete segment of the one before ended.
#pragma once

#include "model.h"
#include "tokenizer.h"

#include <string>
#include <vector>

namespace whisper {

struct Transcription {
    std::string text;
    std::vector<int> tokens; // the text and timestamp tokens of every window, in order
};

// Transcribes `samples` (16 kHz mono, full scale 1.0) in the language whose prompt is given
// with and without timestamps, on at most `threads` threads.
Transcription transcribe(const Model& model, const Tokenizer& tokenizer,
                         const std::vector<int>& prompt, const std::vector<int>& timestampPrompt,
                         const std::vector<float>& samples, std::size_t threads);

// The threads this process may run on (its affinity mask), at least 1.
std::size_t availableThreads();

} // namespace whisper
