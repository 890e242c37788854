/*
 * Computes matrix products, normalization and activations over plain float buffers that the
 * callers own, with Eigen reading and writing them through maps. linear cuts its rows into fixed
 * blocks, spreads the blocks with parallelFor and calls product for each; linearRow, layerNorm,
 * gelu and softmax stay on the calling thread. Matrices are row-major and strides are counted in
 * floats. Sizes are not checked, so each buffer must match the dimensions passed with it.
 */
#include "linear_algebra.h"

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace whisper {

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using View = Eigen::Map<const Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using Target = Eigen::Map<Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using Index = Eigen::Index;

View view(const float* data, std::size_t rows, std::size_t columns, std::size_t stride) {
    return View(data, static_cast<Index>(rows), static_cast<Index>(columns),
                Eigen::OuterStride<>(static_cast<Index>(stride)));
}

// Atomic because engine threads may read it while another thread sets it; null means there is
// nothing to call.
std::atomic<void (*)()> threadStart{nullptr};

} // namespace

void setThreadStart(void (*start)()) {
    threadStart = start;
}

void threadStarted() {
    if (auto* start = threadStart.load()) {
        start();
    }
}

void parallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t, std::size_t)>& body) {
    // Zero threads becomes one, and there are never more parts than items, so no thread is started
    // for an empty part.
    threads = std::max<std::size_t>(1, std::min(threads, count));
    if (threads == 1) {
        if (count > 0) {
            body(0, count);
        }
        return;
    }
    std::vector<std::thread> started;
    std::size_t begin = 0;
    for (std::size_t part = 0; part < threads; ++part) {
        // Shares what is left among the parts still to come: 10 items on 3 threads give 0 to 3, 3
        // to 6 and 6 to 10.
        const std::size_t end = begin + (count - begin) / (threads - part);
        if (part + 1 == threads) {
            body(begin, end);
        } else {
            try {
                // body can be held by reference because the threads are joined before the function
                // returns; begin and end are copied because begin moves on in the loop.
                started.emplace_back([&body, begin, end] {
                    threadStarted();
                    body(begin, end);
                });
            } catch (const std::system_error&) {
                // No thread to be had (a process limit): this part runs here.
                body(begin, end);
            }
        }
        begin = end;
    }
    for (auto& thread : started) {
        thread.join();
    }
}

void product(Operand a, std::size_t rows, std::size_t inner, Operand b, std::size_t columns,
             bool transposed, float* c, std::size_t cStride) {
    Target out(c, static_cast<Index>(rows), static_cast<Index>(columns),
               Eigen::OuterStride<>(static_cast<Index>(cStride)));
    const auto left = view(a.data, rows, inner, a.stride);
    if (transposed) {
        // noalias lets Eigen write straight into c without a temporary, so c must not overlap a or
        // b.
        out.noalias() = left * view(b.data, columns, inner, b.stride).transpose();
    } else {
        out.noalias() = left * view(b.data, inner, columns, b.stride);
    }
}

void linear(const float* x, std::size_t rows, std::size_t in, const float* weight, std::size_t out,
            const float* bias, float* y, std::size_t threads) {
    // Blocks of a fixed size, whatever the threads: the product's blocking (and so its order
    // of additions) depends on the rows it is given, and the words must not depend on the
    // number of cores.
    constexpr std::size_t block = 64;
    // Rounds up: 130 rows make 3 blocks, of 64, 64 and 2 rows.
    const std::size_t blocks = (rows + block - 1) / block;
    parallelFor(blocks, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            const std::size_t begin = b * block, end = std::min(rows, begin + block);
            // weight holds one row of `in` values per output, hence the transposed product. Each
            // block writes its own rows of y, so the threads need no lock.
            product({x + begin * in, in}, end - begin, in, {weight, in}, out, true, y + begin * out,
                    out);
            if (bias != nullptr) {
                for (std::size_t row = begin; row < end; ++row) {
                    float* target = y + row * out;
                    for (std::size_t column = 0; column < out; ++column) {
                        target[column] += bias[column];
                    }
                }
            }
        }
    });
}

void linearRow(const float* x, std::size_t in, const float* weight, std::size_t out,
               const float* bias, float* y) {
    Eigen::Map<Eigen::VectorXf> result(y, static_cast<Index>(out));
    const Eigen::Map<const Eigen::VectorXf> input(x, static_cast<Index>(in));
    result.noalias() = view(weight, out, in, in) * input;
    if (bias != nullptr) {
        result += Eigen::Map<const Eigen::VectorXf>(bias, static_cast<Index>(out));
    }
}

void layerNorm(const float* x, std::size_t rows, std::size_t width, const float* gain,
               const float* shift, float* y) {
    for (std::size_t row = 0; row < rows; ++row) {
        const float* in = x + row * width;
        float* out = y + row * width;
        double sum = 0;
        for (std::size_t i = 0; i < width; ++i) {
            sum += in[i];
        }
        const double mean = sum / static_cast<double>(width);
        double squares = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const double centred = in[i] - mean;
            squares += centred * centred;
        }
        // The epsilon keeps a row of equal values finite: its centred values are 0, and the output
        // is then shift alone.
        const double scale = 1.0 / std::sqrt(squares / static_cast<double>(width) + 1e-5);
        for (std::size_t i = 0; i < width; ++i) {
            // Mean and scale are settled before the first write, and each value is read before its
            // own place is written, so y may be the same buffer as x.
            out[i] = static_cast<float>((in[i] - mean) * scale) * gain[i] + shift[i];
        }
    }
}

void gelu(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        x[i] = 0.5F * x[i] * (1.0F + std::erf(x[i] * static_cast<float>(M_SQRT1_2)));
    }
}

void softmax(float* x, std::size_t count) {
    const float largest = *std::max_element(x, x + count);
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The largest value becomes exp(0) = 1, so nothing overflows and the sum is at least 1:
        // 1000 and 1000 turn into 1 and 1, then 0.5 each. count must be at least 1.
        x[i] = std::exp(x[i] - largest);
        sum += x[i];
    }
    const auto scale = static_cast<float>(1.0 / sum);
    for (std::size_t i = 0; i < count; ++i) {
        x[i] *= scale;
    }
}

} // namespace whisper
