// libFuzzer target: the transcriber's output record encoder. The first byte says which fields
// are present, the next two where the rest is cut into text, error and message. Beyond crashes
// and sanitizer reports it checks the record's form: one compact JSON object on one line, the
// members present exactly when set and in their order, every "/" escaped, and well-formed UTF-8
// given back unchanged.
#include "output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "output_fuzzer: %s\n", what);
        std::abort();
    }
}

bool wellFormedUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// No "/" outside an escape sequence (a solidus can only stand inside a string).
bool everySolidusEscaped(const std::string& encoded) {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\\') {
            ++i; // the escaped character, or the "u" of \uXXXX (its digits hold no "/")
        } else if (encoded[i] == '/') {
            return false;
        }
    }
    return true;
}

void checkMember(const nlohmann::json& object, const char* name,
                 const std::optional<std::string>& value) {
    check(object.contains(name) == value.has_value(), "a member present that was not set");
    if (value && wellFormedUtf8(*value)) {
        check(object[name] == *value, "a well-formed value came back changed");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::size_t first = std::min<std::size_t>(data[1] * 4, rest.size());
    const std::size_t second = std::min<std::size_t>(first + data[2] * 4, rest.size());
    Output output;
    if (data[0] & 1) {
        output.text = std::string(rest.substr(0, first));
    }
    if (data[0] & 2) {
        output.error = std::string(rest.substr(first, second - first));
    }
    if (data[0] & 4) {
        output.message = std::string(rest.substr(second));
    }

    const auto encoded = encodeOutput(output);
    check(encoded.has_value(), "no record");
    check(encoded->find('\n') == std::string::npos, "a line feed inside the record");
    check(everySolidusEscaped(*encoded), "an unescaped solidus");
    const auto object = nlohmann::json::parse(*encoded, nullptr, false);
    check(object.is_object(), "not one JSON object");
    checkMember(object, "text", output.text);
    checkMember(object, "error", output.error);
    checkMember(object, "message", output.message);
    const auto text = encoded->find("\"text\":");
    const auto error = encoded->find("\"error\":");
    const auto message = encoded->find("\"message\":");
    if (output.text && output.error) {
        check(text < error, "text after error");
    }
    if (output.error && output.message) {
        check(error < message, "error after message");
    }
    if (output.text && output.message) {
        check(text < message, "text after message");
    }
    return 0;
}
