#include "linear_algebra.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace whisper {

void useSingleThreadedBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void parallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t, std::size_t)>& body) {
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
        const std::size_t end = begin + (count - begin) / (threads - part);
        if (part + 1 == threads) {
            body(begin, end);
        } else {
            try {
                started.emplace_back(body, begin, end);
            } catch (const std::system_error&) {
                // No thread to be had: this part runs here.
                body(begin, end);
            }
        }
        begin = end;
    }
    for (auto& thread : started) {
        thread.join();
    }
}

void linear(const float* x, std::size_t rows, std::size_t in, const float* weight, std::size_t out,
            const float* bias, float* y, std::size_t threads) {
    // Blocks of at least 64 rows: fewer would not pay for a thread.
    threads = std::min(threads, std::max<std::size_t>(1, rows / 64));
    parallelFor(rows, threads, [&](std::size_t begin, std::size_t end) {
        const auto m = static_cast<blasint>(end - begin);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, static_cast<blasint>(out),
                    static_cast<blasint>(in), 1.0F, x + begin * in, static_cast<blasint>(in),
                    weight, static_cast<blasint>(in), 0.0F, y + begin * out,
                    static_cast<blasint>(out));
        if (bias != nullptr) {
            for (std::size_t row = begin; row < end; ++row) {
                float* target = y + row * out;
                for (std::size_t column = 0; column < out; ++column) {
                    target[column] += bias[column];
                }
            }
        }
    });
}

void linearRow(const float* x, std::size_t in, const float* weight, std::size_t out,
               const float* bias, float* y) {
    if (bias != nullptr) {
        std::copy(bias, bias + out, y);
    }
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(out), static_cast<blasint>(in),
                1.0F, weight, static_cast<blasint>(in), x, 1, bias != nullptr ? 1.0F : 0.0F, y,
                1);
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
        const double scale = 1.0 / std::sqrt(squares / static_cast<double>(width) + 1e-5);
        for (std::size_t i = 0; i < width; ++i) {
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
        x[i] = std::exp(x[i] - largest);
        sum += x[i];
    }
    const auto scale = static_cast<float>(1.0 / sum);
    for (std::size_t i = 0; i < count; ++i) {
        x[i] *= scale;
    }
}

} // namespace whisper
