#include "protocol.h"

#include <nlohmann/json.hpp>
// RapidJSON scans strings 16 bytes at a time where the target has SSE2 (every x86_64); each
// architecture of a universal build decides for itself.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <bit>
#include <cstdint>
#include <cstring>

desktop::Queue outputQueue = nullptr;

void createOutputQueue() {
    outputQueue = desktop::createSerialQueue("dictation.output");
}

std::string serializeEvent(const EventMap& event) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : event) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            object[key] = *text;
        } else {
            object[key] = std::get<bool>(value);
        }
    }
    // Compact, non-ASCII as UTF-8. Strings from the desktop (window titles, say) are not always
    // valid UTF-8; they are repaired with U+FFFD rather than costing the host its reply.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit(const EventMap& event) {
    std::string line = serializeEvent(event);
    line.push_back('\n');
    // One write per event keeps the object and its line feed together in the pipe.
    desktop::dispatchAsync(outputQueue, [bytes = std::move(line)] {
        desktop::writeStandardOutput(bytes.data(), bytes.size());
    });
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length of its maximal
// ill-formed subpart (at least 1) negated.
int sequenceLength(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    int need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) {
            return -i;
        }
        const unsigned char c = byte(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            return -i;
        }
    }
    return need + 1;
}

} // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // Runs of ASCII are by far the common case.
        std::size_t ascii = 0;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) {
            ++ascii;
        }
        out.append(bytes.substr(0, ascii));
        bytes.remove_prefix(ascii);
        if (bytes.empty()) {
            break;
        }
        const int length = sequenceLength(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return out;
}

std::string commandLineFromBytes(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
        if (!bytes.empty() && bytes.back() == '\r') {
            bytes.remove_suffix(1);
        }
    }
    return decodeUtf8Lossy(bytes);
}

namespace {

// Whether `bytes` is well-formed UTF-8 without a NUL byte. A raw NUL is never valid JSON, and
// RapidJSON's in-place stream would take it for the end of the line.
bool isWellFormedUtf8WithoutNul(std::string_view bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101, highBits = 0x8080808080808080;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Eight ASCII bytes at a time, none of them zero: dictated text is mostly ASCII.
        if (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // The high bit of each byte that is not ASCII or might be zero; the lowest one set
            // marks the first byte that needs a closer look (little-endian loads only).
            const std::uint64_t special = (word | ((word - ones) & ~word)) & highBits;
            if (special == 0) {
                i += 8;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little) {
                i += static_cast<std::size_t>(std::countr_zero(special) / 8);
            }
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 0) {
            return false;
        }
        if (byte < 0x80) {
            ++i;
            continue;
        }
        const int length = sequenceLength(bytes.substr(i));
        if (length < 0) {
            return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The code unit of the \uXXXX escape at `at`, or -1 when there is none there.
int escapedUnit(const std::string& text, std::size_t at) {
    if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

// Rewrites every \u escape of a surrogate that is not half of a high-low pair as \ufffd, in
// place (both are six bytes). Strict parsers refuse such a line; the host's text goes through
// with U+FFFD, as ill-formed UTF-8 does. Backslashes only begin escapes, so walking from one
// escape to the next keeps step with the strings; a backslash outside a string makes the line
// invalid whatever is rewritten.
void replaceLoneSurrogateEscapes(std::string& text) {
    std::size_t at = text.find('\\');
    while (at != std::string::npos && at + 1 < text.size()) {
        std::size_t next = at + 2;
        const int unit = escapedUnit(text, at);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            const int low = unit <= 0xDBFF ? escapedUnit(text, at + 6) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                next = at + 12;
            } else {
                text.replace(at + 2, 4, "fffd");
                next = at + 6;
            }
        } else if (unit >= 0) {
            next = at + 6;
        }
        at = text.find('\\', next);
    }
}

// RapidJSON SAX handler that keeps the top-level members of a command object. Every value of a
// member replaces what an earlier member of that name left, so the last one counts even when it
// has another type. Nested values are only counted for depth.
class MemberReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberReader> {
public:
    explicit MemberReader(CommandMembers& members) : members_(members) {}

    bool Key(const char* name, rapidjson::SizeType length, bool) {
        if (depth_ == 1) {
            current_ = stringMember(std::string_view(name, length));
            currentNumber_ = numberMember(std::string_view(name, length));
        }
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return value([&] {
            if (current_) {
                members_.*current_ = std::string(text, length);
            }
        });
    }
    bool Double(double number) {
        return value([&] {
            if (currentNumber_) {
                members_.*currentNumber_ = number;
            }
        });
    }
    bool Int(int number) { return Double(number); }
    bool Uint(unsigned number) { return Double(number); }
    bool Int64(std::int64_t number) { return Double(static_cast<double>(number)); }
    bool Uint64(std::uint64_t number) { return Double(static_cast<double>(number)); }
    bool Null() {
        return value([] {});
    }
    bool Bool(bool) {
        return value([] {});
    }
    bool StartObject() {
        if (depth_ == 0) {
            ++depth_; // the command object itself
            return true;
        }
        return open();
    }
    bool StartArray() {
        return depth_ > 0 && open(); // an array is never a command
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    using StringMember = std::optional<std::string> CommandMembers::*;
    using NumberMember = std::optional<double> CommandMembers::*;

    static NumberMember numberMember(std::string_view name) {
        if (name == "restoreMs") {
            return &CommandMembers::restoreMs;
        }
        if (name == "deadline") {
            return &CommandMembers::deadline;
        }
        return nullptr;
    }

    static StringMember stringMember(std::string_view name) {
        if (name == "cmd") {
            return &CommandMembers::cmd;
        }
        if (name == "id") {
            return &CommandMembers::id;
        }
        if (name == "key") {
            return &CommandMembers::key;
        }
        if (name == "text") {
            return &CommandMembers::text;
        }
        if (name == "expectBundleId") {
            return &CommandMembers::expectBundleId;
        }
        return nullptr;
    }

    // A scalar: at the top level the line is no command; as a member's value it first clears
    // what the member held, then `keep` stores it if its type is the accepted one.
    template <class Keep> bool value(Keep keep) {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1) {
            clearCurrent();
            keep();
        }
        return true;
    }

    bool open() {
        if (depth_ == 1) {
            clearCurrent(); // an object or array is never of an accepted type
        }
        return ++depth_ <= maxCommandDepth;
    }
    bool close() {
        --depth_;
        return true;
    }

    void clearCurrent() {
        if (current_) {
            (members_.*current_).reset();
        }
        if (currentNumber_) {
            (members_.*currentNumber_).reset();
        }
    }

    CommandMembers& members_;
    int depth_ = 0;
    StringMember current_ = nullptr;
    NumberMember currentNumber_ = nullptr;
};

} // namespace

std::optional<CommandMembers> decodeCommandMembers(std::string_view line) {
    if (!isWellFormedUtf8WithoutNul(line)) {
        return std::nullopt;
    }
    // Parsed in place, in a buffer kept between lines (main thread only): strings are unescaped
    // where they stand and a 100 KB text is copied once, into its member.
    thread_local std::string buffer;
    buffer.assign(line);
    replaceLoneSurrogateEscapes(buffer);
    // The stream ends at the first NUL. The SSE2 scan reads whole aligned 16-byte blocks, so the
    // block that holds the end must lie inside the buffer too.
    buffer.append(16, '\0');
    CommandMembers members;
    MemberReader handler(members);
    rapidjson::Reader reader;
    rapidjson::InsituStringStream stream(buffer.data());
    // Iterative: nesting costs heap, not stack, and the handler bounds it. Without
    // kParseNanAndInfFlag, kParseCommentsFlag or kParseTrailingCommasFlag the grammar is strict
    // RFC 8259; integers beyond 64 bits read as doubles, numbers beyond a double are errors.
    // Normal precision is plenty for the one numeric member (restoreMs), and the library's
    // full-precision path has undefined behaviour on inputs such as 0E85.
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag;
    const bool failed = reader.Parse<flags>(stream, handler).IsError();
    // Kept for ordinary lines only: a huge one must not hold its memory for the helper's life.
    if (buffer.capacity() > (std::size_t(1) << 20)) {
        std::string().swap(buffer);
    }
    if (failed) {
        return std::nullopt;
    }
    return members;
}
