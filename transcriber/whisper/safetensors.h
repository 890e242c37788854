// The model's weights file (safetensors): an 8-byte little-endian header length, a JSON header
// naming each tensor's type, shape and byte range, then the data. The file is mapped, not read:
// fp32 tensors are used in place (their pages shared with the page cache), fp16 and bf16 ones
// are widened to fp32 once, on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace whisper {

// A tensor as fp32 values, row-major; either in the mapping or in `owned`.
struct Tensor {
    Tensor() = default;
    Tensor(Tensor&&) = default;
    Tensor& operator=(Tensor&&) = default;
    // A copy would point into the original's storage.
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    std::vector<std::int64_t> shape;
    const float* data = nullptr;
    std::vector<float> owned;

    std::size_t size() const;
};

class SafetensorsFile {
public:
    // Maps `path` and reads its header; none with `error` set to a readable reason when the
    // file is missing, is not a safetensors file, or names byte ranges outside itself.
    static std::unique_ptr<SafetensorsFile> open(const std::string& path, std::string& error);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    bool has(const std::string& name) const { return entries_.count(name) != 0; }
    // The tensor as fp32; false with `error` set when it is missing, of another type than F32,
    // F16 or BF16, or its byte size does not match its shape. The mapping must outlive it.
    bool load(const std::string& name, Tensor& tensor, std::string& error) const;

private:
    struct Entry {
        std::string type;
        std::vector<std::int64_t> shape;
        std::size_t begin = 0, end = 0;
    };
    SafetensorsFile() = default;

    void* mapping_ = nullptr;
    std::size_t size_ = 0;
    std::size_t dataStart_ = 0;
    std::map<std::string, Entry> entries_;
};

// IEEE half and bfloat16 to float, exactly.
float halfToFloat(std::uint16_t half);
float bfloat16ToFloat(std::uint16_t value);

} // namespace whisper
