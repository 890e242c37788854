#include "output.h"

#include "speech.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

std::optional<std::string> encodeOutput(const Output& output) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (output.text) {
        object["text"] = *output.text;
    }
    if (output.error) {
        object["error"] = *output.error;
    }
    if (output.message) {
        object["message"] = *output.message;
    }
    std::string encoded;
    try {
        // Messages carry platform text (paths, library errors) that need not be UTF-8; repair it
        // rather than lose the whole record.
        encoded = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A solidus can only stand inside a string here, so every one is escaped.
    std::string escaped;
    escaped.reserve(encoded.size());
    for (const char c : encoded) {
        if (c == '/') {
            escaped += "\\/";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

namespace {
std::atomic<bool> emitted{false};
}

void emit(const Output& output, int code) {
    if (emitted.exchange(true)) {
        // Another path is writing the one object; the process ends when it is done.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    // exitProcess never returns; only a test backend unwinds out of it, and then the next run
    // of the flow in the same process may emit again.
    struct Release {
        ~Release() { emitted = false; }
    } release;
    const std::string bytes = encodeOutput(output).value_or("{}");
    speech::writeStandardOutput(bytes.data(), bytes.size());
    speech::writeStandardOutput("\n", 1);
    speech::exitProcess(code);
}

void fail(const std::string& error, const std::string& message) {
    emit(Output{std::nullopt, error, message}, 1);
}

namespace {

// What a run that ended by an exception nobody caught reports.
std::string uncaughtExceptionMessage() {
    try {
        if (const auto exception = std::current_exception()) {
            std::rethrow_exception(exception);
        }
    } catch (const std::bad_alloc&) {
        return "The transcriber ran out of memory";
    } catch (const std::system_error& error) {
        return std::string("The transcriber ran out of system resources: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("The transcriber stopped unexpectedly: ") + error.what();
    } catch (...) {
    }
    return "The transcriber stopped unexpectedly";
}

} // namespace

namespace {

// `fail` with `message()`; when memory has run out so far that the message cannot even be made,
// `object` as it stands.
template <typename Message>
[[noreturn]] void failEvenWithoutMemory(Message message, const char* object) noexcept {
    try {
        fail("failed", message());
    } catch (...) {
        // Nothing was written yet: the record is encoded before the first write.
    }
    speech::writeStandardOutput(object, std::char_traits<char>::length(object));
    speech::exitProcess(1);
}

} // namespace

void guardUnexpectedEnds() {
    // Our own paths end through _exit and never run this.
    std::atexit([] {
        failEvenWithoutMemory(
            [] {
                const std::string reason = speech::platformExitReason();
                return reason.empty() ? std::string("The speech engine stopped unexpectedly")
                                      : reason;
            },
            "{\"error\":\"failed\",\"message\":\"The speech engine ran out of memory\"}\n");
    });
    std::set_terminate([] {
        failEvenWithoutMemory(
            uncaughtExceptionMessage,
            "{\"error\":\"failed\",\"message\":\"The transcriber ran out of memory\"}\n");
    });
}

namespace {

// Decodes the UTF-8 code point starting at `i` by the rules the encoder applies: only the
// well-formed sequences of Unicode's table 3-7 count, so overlong forms, surrogates and values
// past U+10FFFF are ill-formed like a stray byte. Ill-formed bytes decode as U+FFFD (never
// whitespace) with length 1.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    length = 1;
    if (lead < 0x80) {
        return lead;
    }
    int need = 0;
    // The range the second byte must fall in; the later ones are plain continuation bytes.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0xFFFD;
    }
    if (i + static_cast<std::size_t>(need) >= s.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0xFFFD;
    }
    char32_t value = lead & (0x3F >> need);
    for (int k = 1; k <= need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    length = static_cast<std::size_t>(need) + 1;
    return value;
}

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
    // Walk forward over whole code points, remembering where the last non-space one ended.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        if (!isWhitespaceOrNewline(decodeAt(text, i, length))) {
            if (begin == text.size()) {
                begin = i;
            }
            end = i + length;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}
