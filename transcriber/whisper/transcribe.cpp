/*
 * Runs a recording through the front end, the encoder and the greedy decoder, and joins the
 * results. transcribe first looks for speech, then either decodes a short recording in one go or
 * packs the spans into windows that several workers draw from a shared counter. A window that fits
 * goes to decodeWindow; a longer one goes to decodeLongSpeech, which steps through it by the
 * timestamps the model produces. Each worker writes to its own slot, and the slots are joined in
 * recording order once the workers are done.
 */
#include "transcribe.h"

#include "greedy.h"
#include "linear_algebra.h"
#include "log_mel.h"
#include "silence.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <system_error>
#include <thread>

namespace whisper {

namespace {

constexpr std::size_t windowsAtOnce = 4;

// What one window, or one long stretch of speech, contributes; an empty text is legal and is
// skipped when joining.
struct Piece {
    std::vector<int> tokens;
    std::string text;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return "";
    }
    // The second search cannot fail, because the first one found a character to keep. For "  hi "
    // the positions are 2 and 3, giving length 2.
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// One window of at most 30 s, without timestamps.
Piece decodeWindow(const Model& model, const Tokenizer& tokenizer, const LogMel& frontEnd,
                   const std::vector<int>& prompt, const float* samples, std::size_t count,
                   std::size_t threads) {
    const auto mel = frontEnd.compute(samples, count, threads);
    const auto encoded = model.encode(mel, threads);
    Piece piece;
    piece.tokens = decodeGreedily(model, encoded, prompt, false, threads);
    piece.text = trimmed(tokenizer.decode(piece.tokens, model.config().tokens.endOfText));
    return piece;
}

// Speech longer than a window: window after window with timestamps. Each window ends at its
// last pair of timestamps (a complete segment) and the next starts there; a window whose text
// ends in a single timestamp, or has no pair at all, is taken whole.
Piece decodeLongSpeech(const Model& model, const Tokenizer& tokenizer, const LogMel& frontEnd,
                       const std::vector<int>& prompt, const float* samples, std::size_t count,
                       std::size_t threads) {
    const SpecialTokens& special = model.config().tokens;
    const auto window = static_cast<std::size_t>(frontEnd.config().windowSamples);
    // One timestamp step, 0.02 s: two spectrogram frames.
    const std::size_t samplesPerStep = 2 * static_cast<std::size_t>(frontEnd.config().hop);
    Piece piece;
    std::size_t seek = 0;
    const auto isTimestamp = [&](int id) { return id >= special.timestampBegin; };
    // A remainder of one timestamp step or less is dropped rather than decoded.
    while (seek + samplesPerStep < count) {
        const std::size_t length = std::min(window, count - seek);
        const auto mel = frontEnd.compute(samples + seek, length, threads);
        const auto encoded = model.encode(mel, threads);
        auto tokens = decodeGreedily(model, encoded, prompt, true, threads);
        const std::size_t n = tokens.size();
        // Text followed by one closing timestamp means that no further segment was begun, so the
        // window is taken whole even if it has earlier pairs.
        const bool singleEnding =
            n >= 2 && !isTimestamp(tokens[n - 2]) && isTimestamp(tokens[n - 1]);
        std::size_t lastSlice = 0;
        for (std::size_t i = 1; i < n; ++i) {
            if (isTimestamp(tokens[i - 1]) && isTimestamp(tokens[i])) {
                // Ends up as the index of the second timestamp in the last pair, which is also the
                // number of tokens to keep.
                lastSlice = i;
            }
        }
        std::size_t advance = length;
        if (lastSlice > 0 && !singleEnding) {
            // Say the tokens are T0 a T100 T100 b, where Tn is timestampBegin + n. The last pair
            // gives lastSlice 3, tokens[2] gives step 100, and the next window starts 100 steps,
            // or 2 s, later. Only T0 a T100 is kept; b is decoded again there.
            const auto step =
                static_cast<std::size_t>(tokens[lastSlice - 1] - special.timestampBegin);
            // A step of 0 would leave seek where it is and repeat the same window forever, so such
            // a window is taken whole.
            if (step > 0) {
                // The model may name a time past the end of a short last window, so the advance is
                // limited to the audio present.
                advance = std::min(length, step * samplesPerStep);
                tokens.resize(lastSlice);
            }
        }
        // Timestamps go in as decoded, relative to their own window's start; seek is not added to
        // them.
        piece.tokens.insert(piece.tokens.end(), tokens.begin(), tokens.end());
        const std::string text = trimmed(tokenizer.decode(tokens, special.endOfText));
        if (!text.empty()) {
            piece.text += (piece.text.empty() ? "" : " ") + text;
        }
        seek += advance;
    }
    return piece;
}

} // namespace

std::size_t availableThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    // Used when the affinity mask cannot be read; hardware_concurrency may return 0 when the count
    // is unknown.
    return std::max(1U, std::thread::hardware_concurrency());
}

Transcription transcribe(const Model& model, const Tokenizer& tokenizer,
                         const std::vector<int>& prompt, const std::vector<int>& timestampPrompt,
                         const std::vector<float>& samples, std::size_t threads) {
    const LogMel frontEnd(model.config().frontEnd);
    const auto window = static_cast<std::size_t>(frontEnd.config().windowSamples);
    const auto spans = speechSpans(samples.data(), samples.size());
    Transcription result;
    // All silence gives an empty result without running the model.
    if (spans.empty()) {
        return result;
    }
    if (samples.size() <= window) {
        auto piece = decodeWindow(model, tokenizer, frontEnd, prompt, samples.data(),
                                  samples.size(), threads);
        result.tokens = std::move(piece.tokens);
        result.text = std::move(piece.text);
        return result;
    }
    const auto windows = packWindows(spans, window);
    // Sized in advance so that workers can fill different elements without a lock and without the
    // vector moving.
    std::vector<Piece> pieces(windows.size());
    // Windows side by side, each with its share of the threads for its encoder; at most
    // windowsAtOnce, since each holds its encoder's buffers and its decoder's caches (some 90 MB
    // with whisper-base).
    const std::size_t workers =
        std::max<std::size_t>(1, std::min({threads, windows.size(), windowsAtOnce}));
    // With 8 threads and 10 windows, 4 workers get 2 threads each; with 6 threads they get 1 each,
    // as the division rounds down.
    const std::size_t each = std::max<std::size_t>(1, threads / workers);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment gives each index to exactly one worker, so a worker that finishes
        // early takes the next window. A worker stops at its first index past the end.
        for (std::size_t i = next++; i < windows.size(); i = next++) {
            const Span& span = windows[i];
            const std::size_t length = span.end - span.begin;
            pieces[i] = length <= window
                            ? decodeWindow(model, tokenizer, frontEnd, prompt,
                                           samples.data() + span.begin, length, each)
                            : decodeLongSpeech(model, tokenizer, frontEnd, timestampPrompt,
                                               samples.data() + span.begin, length, each);
        }
    };
    std::vector<std::thread> started;
    // Starts at 1 because the calling thread is a worker too. If no thread can be started, it
    // decodes all the windows itself.
    for (std::size_t i = 1; i < workers; ++i) {
        try {
            started.emplace_back([&work] {
                threadStarted();
                work();
            });
        } catch (const std::system_error&) {
            break; // fewer workers, the same words
        }
    }
    work();
    // The threads use this function's locals by reference, so they must finish before `pieces` is
    // read and before the function returns.
    for (auto& thread : started) {
        thread.join();
    }
    // Joined by window index, so the order in which workers finished does not affect the text.
    for (auto& piece : pieces) {
        result.tokens.insert(result.tokens.end(), piece.tokens.begin(), piece.tokens.end());
        if (!piece.text.empty()) {
            result.text += (result.text.empty() ? "" : " ") + piece.text;
        }
    }
    return result;
}

} // namespace whisper
