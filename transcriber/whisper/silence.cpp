/*
 * Finds speech by loudness alone and groups it into windows. speechSpans measures a level per
 * frame, derives a threshold from the recording's own spread of levels, and scans once for loud
 * stretches; packWindows then joins neighbouring spans greedily, in order.
 */
#include "silence.h"

#include <algorithm>
#include <cmath>

namespace whisper {

namespace {
constexpr std::size_t frame = 160;         // 10 ms
constexpr std::size_t shortestGap = 50;    // frames: 0.5 s
// The two margins take 40 frames out of a gap of at least 50, so 10 frames stay between
// neighbouring spans.
constexpr std::size_t margin = 20 * frame; // 0.2 s each side
} // namespace

std::vector<Span> speechSpans(const float* samples, std::size_t count) {
    // A partial last frame counts too: 400 samples make 3 frames, the last averaged over its 80
    // samples.
    const std::size_t frames = count / frame + (count % frame != 0 ? 1 : 0);
    std::vector<float> level(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t begin = f * frame, end = std::min(count, begin + frame);
        double energy = 0;
        for (std::size_t i = begin; i < end; ++i) {
            energy += static_cast<double>(samples[i]) * samples[i];
        }
        // The small constant keeps log10 away from zero; digital silence comes out at -120 dB.
        level[f] = static_cast<float>(
            10.0 * std::log10(energy / static_cast<double>(end - begin) + 1e-12));
    }
    std::vector<Span> spans;
    if (frames == 0) {
        return spans;
    }
    std::vector<float> sorted = level;
    std::sort(sorted.begin(), sorted.end());
    const float floor = sorted[sorted.size() / 10];
    const float loud = sorted[sorted.size() * 95 / 100];
    // Halfway (in dB) between the noise floor and the loud frames, but never above 30 dB under
    // those: a recording that is all speech keeps its quiet syllables.
    const float threshold = std::max(-60.0F, std::min(floor + (loud - floor) / 2, loud - 30.0F));
    std::size_t f = 0;
    while (f < frames) {
        while (f < frames && level[f] < threshold) {
            ++f;
        }
        if (f == frames) {
            break;
        }
        const std::size_t start = f;
        std::size_t quiet = 0, last = f;
        // A pause shorter than the gap resets the counter and stays inside the span; `last`
        // remembers where the sound really ended.
        for (; f < frames && quiet < shortestGap; ++f) {
            if (level[f] < threshold) {
                ++quiet;
            } else {
                quiet = 0;
                last = f;
            }
        }
        // Tested before subtracting, since the unsigned difference would wrap near the start.
        const std::size_t begin = start * frame > margin ? start * frame - margin : 0;
        const std::size_t end = std::min(count, (last + 1) * frame + margin);
        if (!spans.empty() && begin <= spans.back().end) {
            spans.back().end = end;
        } else {
            spans.push_back({begin, end});
        }
    }
    return spans;
}

std::vector<Span> packWindows(const std::vector<Span>& spans, std::size_t longest) {
    std::vector<Span> windows;
    for (const Span& span : spans) {
        // Spans must be in order. With `longest` 480000, spans 0-200000 and 210000-400000 join,
        // pause included, while one ending at 600000 opens a new window.
        if (!windows.empty() && span.end - windows.back().begin <= longest &&
            windows.back().end - windows.back().begin <= longest) {
            windows.back().end = span.end;
        } else {
            windows.push_back(span);
        }
    }
    return windows;
}

} // namespace whisper
