// The model's front end: one 30 s window of 16 kHz samples to its log-mel spectrogram, as the
// model was trained on it. A centred short-time Fourier transform (periodic Hann window of
// n_fft samples, reflected at the ends, hop samples apart; the last frame dropped), the power
// spectrum through the model's own filter bank, log10 floored at 1e-10, everything raised to
// at least 8 below the window's peak, then scaled to (x + 4) / 4.
#pragma once

#include "model_config.h"

#include <cstddef>
#include <vector>

namespace whisper {

class LogMel {
public:
    explicit LogMel(const FrontEndConfig& config);

    // The spectrogram of `count` samples (at most one window; zeros after them), as melBins rows
    // of `frames` values.
    std::vector<float> compute(const float* samples, std::size_t count,
                               std::size_t threads = 1) const;

    const FrontEndConfig& config() const { return config_; }

private:
    FrontEndConfig config_;
    std::size_t bins_;
    // The windowed DFT: bins_ cosine rows, then bins_ sine rows, of fftSize values.
    std::vector<float> fourier_;
};

} // namespace whisper
