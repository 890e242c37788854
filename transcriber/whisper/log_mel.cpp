/*
 * Turns a window of audio samples into a normalized log-mel spectrogram by means of two matrix
 * products. The constructor folds the window function and the Fourier basis into one matrix.
 * compute cuts the samples into overlapping frames, multiplies them by that matrix, squares the
 * result into power, applies the filter bank, then takes logarithms and rescales. It is const and
 * its working buffers are local, so the matrix does not change after construction.
 */
#include "log_mel.h"

#include "linear_algebra.h"

#include <algorithm>
#include <cmath>

namespace whisper {

LogMel::LogMel(const FrontEndConfig& config)
    : config_(config), bins_(static_cast<std::size_t>(config.fftSize / 2 + 1)) {
    // Real input of fftSize samples has fftSize / 2 + 1 distinct bins, so 400 samples give 201
    // bins and a matrix of 402 rows by 400.
    const auto size = static_cast<std::size_t>(config.fftSize);
    fourier_.resize(2 * bins_ * size);
    for (std::size_t n = 0; n < size; ++n) {
        // Periodic Hann: the window of size + 1 points without its last.
        const double window =
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(size));
        for (std::size_t k = 0; k < bins_; ++k) {
            // k * n reduced first, so the angle stays exact for every pair.
            const double angle =
                2.0 * M_PI * static_cast<double>((k * n) % size) / static_cast<double>(size);
            fourier_[k * size + n] = static_cast<float>(window * std::cos(angle));
            fourier_[(bins_ + k) * size + n] = static_cast<float>(-window * std::sin(angle));
        }
    }
}

std::vector<float> LogMel::compute(const float* samples, std::size_t count,
                                   std::size_t threads) const {
    const auto window = static_cast<std::size_t>(config_.windowSamples);
    const auto size = static_cast<std::size_t>(config_.fftSize);
    const auto hop = static_cast<std::size_t>(config_.hop);
    const auto frames = static_cast<std::size_t>(config_.frames);
    const auto mels = static_cast<std::size_t>(config_.melBins);
    count = std::min(count, window);
    const auto sample = [&](std::size_t index) { return index < count ? samples[index] : 0.0F; };
    // Frame t covers [t * hop - size / 2, t * hop + size / 2), reflected at both ends.
    const std::size_t half = size / 2;
    std::vector<float> framed(frames * size);
    for (std::size_t t = 0; t < frames; ++t) {
        float* row = framed.data() + t * size;
        for (std::size_t n = 0; n < size; ++n) {
            // The position is signed because the first frames start before sample 0: with size
            // 400, frame 0 begins at -200 and reads sample 200 instead.
            auto position = static_cast<long long>(t * hop + n) - static_cast<long long>(half);
            const auto last = static_cast<long long>(window) - 1;
            if (position < 0) {
                position = -position;
            } else if (position > last) {
                // The edge sample itself is not repeated: with last = 479999, position 480000
                // reads sample 479998.
                position = 2 * last - position;
            }
            row[n] = sample(static_cast<std::size_t>(position));
        }
    }
    std::vector<float> spectrum(frames * 2 * bins_);
    linear(framed.data(), frames, size, fourier_.data(), 2 * bins_, nullptr, spectrum.data(),
           threads);
    std::vector<float> power(frames * bins_);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* row = spectrum.data() + t * 2 * bins_;
        for (std::size_t k = 0; k < bins_; ++k) {
            power[t * bins_ + k] = row[k] * row[k] + row[bins_ + k] * row[bins_ + k];
        }
    }
    // frames x melBins, then transposed into melBins rows.
    std::vector<float> mel(frames * mels);
    linear(power.data(), frames, bins_, config_.filters.data(), mels, nullptr, mel.data(), threads);
    std::vector<float> result(mels * frames);
    float peak = -1e30F;
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t m = 0; m < mels; ++m) {
            // The floor keeps log10 finite, so a silent band gives -10.
            const float value = std::log10(std::max(mel[t * mels + m], 1e-10F));
            result[m * frames + t] = value;
            peak = std::max(peak, value);
        }
    }
    // This needs its own pass because the peak is known once the whole window has been seen. With
    // a peak of 0, values end up between -1 and 1.
    for (float& value : result) {
        value = (std::max(value, peak - 8.0F) + 4.0F) / 4.0F;
    }
    return result;
}

} // namespace whisper
