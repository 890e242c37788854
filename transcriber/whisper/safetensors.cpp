/*
 * Turns a weights file into fp32 tensors by way of a read-only memory mapping.
 * SafetensorsFile::open checks the header once and builds an index from tensor name to type, shape
 * and byte range, without reading tensor data. load then looks a name up in that index, compares
 * the range with the shape, and either points the tensor into the mapping or fills its own buffer
 * through the two widening functions. Ranges in the index count from the end of the header, so
 * load adds dataStart_ to them.
 */
#include "safetensors.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace whisper {

// An empty shape gives 1, a scalar, and one zero extent makes the whole product 0. Shape {80,
// 3000} gives 240000.
std::size_t Tensor::size() const {
    std::size_t count = 1;
    for (const auto extent : shape) {
        count *= static_cast<std::size_t>(extent);
    }
    return count;
}

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000U) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1fU;
    std::uint32_t mantissa = half & 0x3ffU;
    std::uint32_t bits;
    // Infinity and NaN: the exponent becomes all ones in the wider format too, and the kept
    // mantissa bits tell the two apart.
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000U | (mantissa << 13);
    } else if (exponent != 0) {
        // The exponent bias goes from 15 to 127, hence 112. 0x3C00 has exponent 15, which becomes
        // 127 and gives 0x3F800000, or 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        // Signed zero must be handled before the loop below, which would never find a leading one
        // in an empty mantissa.
        bits = sign;
    } else {
        // Subnormal: shift the mantissa up until its leading one is the implicit bit.
        exponent = 113;
        // For 0x0001 the loop shifts ten times and leaves exponent 103, so the result is
        // 2^(103-127) = 2^-24, the smallest half.
        while ((mantissa & 0x400U) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffU) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float bfloat16ToFloat(std::uint16_t value) {
    // A bfloat16 is the upper half of a float, so 0x3F80 becomes 0x3F800000, which is 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(value) << 16;
    float result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

std::unique_ptr<SafetensorsFile> SafetensorsFile::open(const std::string& path,
                                                       std::string& error) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = "The model's weights cannot be opened: " + path + ".";
        return nullptr;
    }
    struct stat status;
    // At least 8 bytes are needed for the length field read below, and it keeps size - 8 from
    // wrapping.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 8) {
        ::close(descriptor);
        error = "The model's weights are not a safetensors file: " + path + ".";
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // The mapping stays valid after its descriptor is closed, so only the mapping has to be
    // released later.
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapping == MAP_FAILED) {
        error = "The model's weights cannot be mapped (" + std::string(std::strerror(errno)) +
                "): " + path + ".";
        return nullptr;
    }
    // From here on the object owns the mapping, so each early return below unmaps it through the
    // destructor.
    std::unique_ptr<SafetensorsFile> file(new SafetensorsFile);
    file->mapping_ = mapping;
    file->size_ = size;
    const auto* bytes = static_cast<const unsigned char*>(mapping);
    std::uint64_t headerSize = 0;
    // The length is little-endian, so the last byte goes in first: 10 01 followed by six zero
    // bytes gives 0x110, or 272.
    for (int i = 7; i >= 0; --i) {
        headerSize = (headerSize << 8) | bytes[i];
    }
    const std::string damaged = "The model's weights are damaged: " + path + ".";
    // Subtracting from size, rather than adding 8 to headerSize, keeps a huge length from wrapping
    // past the check.
    if (headerSize > size - 8) {
        error = damaged;
        return nullptr;
    }
    file->dataStart_ = 8 + static_cast<std::size_t>(headerSize);
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so fails the next test.
    const auto header = nlohmann::json::parse(bytes + 8, bytes + file->dataStart_, nullptr, false);
    if (!header.is_object()) {
        error = damaged;
        return nullptr;
    }
    const std::size_t dataSize = size - file->dataStart_;
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") {
            continue;
        }
        Entry entry;
        const auto type = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        if (!value.is_object() || type == value.end() || !type->is_string() ||
            shape == value.end() || !shape->is_array() || offsets == value.end() ||
            !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
            !(*offsets)[1].is_number_unsigned()) {
            error = damaged;
            return nullptr;
        }
        entry.type = type->get<std::string>();
        for (const auto& extent : *shape) {
            if (!extent.is_number_unsigned()) {
                error = damaged;
                return nullptr;
            }
            entry.shape.push_back(extent.get<std::int64_t>());
        }
        const auto begin = (*offsets)[0].get<std::uint64_t>();
        const auto end = (*offsets)[1].get<std::uint64_t>();
        // Both offsets count from the end of the header. Requiring begin <= end also keeps the
        // subtraction in load from wrapping.
        if (begin > end || end > dataSize) {
            error = damaged;
            return nullptr;
        }
        entry.begin = static_cast<std::size_t>(begin);
        entry.end = static_cast<std::size_t>(end);
        file->entries_.emplace(name, std::move(entry));
    }
    return file;
}

SafetensorsFile::~SafetensorsFile() {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, size_);
    }
}

bool SafetensorsFile::load(const std::string& name, Tensor& tensor, std::string& error) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        error = "The model's weights lack " + name + ".";
        return false;
    }
    const Entry& entry = found->second;
    // Clears what an earlier load left in the tensor, so that old storage cannot be mixed with the
    // new shape.
    tensor = Tensor{};
    tensor.shape = entry.shape;
    std::size_t count = 1;
    for (const auto extent : entry.shape) {
        // The division tests for overflow before multiplying; a zero extent is let through first
        // because it cannot be a divisor.
        if (extent != 0 &&
            count > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(extent)) {
            error = "The model's tensor " + name + " is too large.";
            return false;
        }
        count *= static_cast<std::size_t>(extent);
    }
    // open accepts other types, so a file may contain them; only loading such a tensor fails, by
    // way of width 0.
    const std::size_t width = entry.type == "F32"                             ? 4
                              : (entry.type == "F16" || entry.type == "BF16") ? 2
                                                                              : 0;
    if (width == 0) {
        error =
            "The model's tensor " + name + " is of type " + entry.type + ", not F32, F16 or BF16.";
        return false;
    }
    // Shape {2, 3} as F16 must span exactly 6 * 2 = 12 bytes.
    if (entry.end - entry.begin != count * width) {
        error = "The model's tensor " + name + " does not match its shape.";
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(mapping_) + dataStart_ + entry.begin;
    // The mapping starts on a page boundary, but the header's length and the tensor's offset may
    // leave the data off a float boundary. Such fp32 data is copied below instead of being read
    // through a misaligned pointer.
    if (width == 4 && reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
        tensor.data = reinterpret_cast<const float*>(bytes);
        return true;
    }
    tensor.owned.resize(count);
    if (width == 4) {
        std::memcpy(tensor.owned.data(), bytes, count * 4);
    } else {
        const bool half = entry.type == "F16";
        for (std::size_t i = 0; i < count; ++i) {
            // Assembled byte by byte, low byte first, so alignment does not matter: 00 3C gives
            // 0x3C00.
            const auto value = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            tensor.owned[i] = half ? halfToFloat(value) : bfloat16ToFloat(value);
        }
    }
    // Moving the tensor keeps this pointer good, since a moved vector hands over its buffer.
    tensor.data = tensor.owned.data();
    return true;
}

} // namespace whisper
