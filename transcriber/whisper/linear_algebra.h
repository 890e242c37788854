// The arithmetic the model is made of: matrix products (Eigen's, each on the calling thread; the
// engine spreads its work over threads itself), layer norm, GELU and softmax, in fp32.
#pragma once

#include <cstddef>
#include <functional>

namespace whisper {

// Makes every thread the engine starts call `start` first thing (the transcriber arms its
// fatal-signal stack there). Set once, before any transcription.
void setThreadStart(void (*start)());
// Calls what setThreadStart gave, if anything: the first thing on each of the engine's threads.
void threadStarted();

// Runs body(begin, end) over [0, count) split into at most `threads` contiguous parts, each on a
// thread of its own (the last on the calling thread); returns when all are done.
void parallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t, std::size_t)>& body);

// y[rows][out] = x[rows][in] * weight[out][in]^T + bias[out] (no bias when null), the rows split
// over `threads`.
void linear(const float* x, std::size_t rows, std::size_t in, const float* weight, std::size_t out,
            const float* bias, float* y, std::size_t threads = 1);

// c = a * b, or a * b^T when `transposed`: a is rows x inner, b is inner x columns (columns x
// inner when transposed), each row `stride` values after the one before.
struct Operand {
    const float* data;
    std::size_t stride;
};
void product(Operand a, std::size_t rows, std::size_t inner, Operand b, std::size_t columns,
             bool transposed, float* c, std::size_t cStride);

// y[out] = weight[out][in] * x[in] + bias[out], for one row.
void linearRow(const float* x, std::size_t in, const float* weight, std::size_t out,
               const float* bias, float* y);

// Each of `rows` rows of `width` values normalized (epsilon 1e-5), then scaled and shifted.
void layerNorm(const float* x, std::size_t rows, std::size_t width, const float* gain,
               const float* shift, float* y);

// The exact GELU, x * Phi(x), in place.
void gelu(float* x, std::size_t count);

// Softmax of `count` values in place.
void softmax(float* x, std::size_t count);

} // namespace whisper
