#include "json_string.h"

#include "utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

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

// Writes `c` as UTF-8 at `out` and returns the end.
char* writeCodePoint(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The high bit of each of the eight bytes of `word` that needs a closer look: not ASCII, a
// control character or a backslash. Borrows may mark bytes above a marked one too, so only the
// lowest mark is exact.
std::uint64_t specialBytes(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    const std::uint64_t backslashes = word ^ (ones * '\\');
    return (word | ((word - ones * 0x20) & ~word) | ((backslashes - ones) & ~backslashes)) & high;
}

} // namespace

int escapedUnit(std::string_view text, std::size_t at) {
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

std::size_t closingQuote(std::string_view text, std::size_t at) {
    for (std::size_t end = text.find('"', at + 1); end != std::string_view::npos;
         end = text.find('"', end + 1)) {
        std::size_t backslashes = 0;
        while (text[end - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return end;
        }
    }
    return std::string_view::npos;
}

bool decodeStringBody(std::string_view body, std::string& out) {
    // The decoded text is never longer than its JSON form.
    out.resize(body.size());
    char* write = out.data();
    std::size_t i = 0;
    while (i < body.size()) {
        // Eight bytes at a time up to the first that needs a closer look (little-endian loads
        // only): dictated text is mostly plain ASCII. The output never runs ahead of the input,
        // so eight bytes written at `write` stay inside it.
        if (body.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, body.data() + i, 8);
            const std::uint64_t special = specialBytes(word);
            std::size_t plain = 8;
            if (special != 0) {
                plain = 0;
                if constexpr (std::endian::native == std::endian::little) {
                    plain = static_cast<std::size_t>(std::countr_zero(special) / 8);
                }
            }
            std::memcpy(write, &word, 8);
            write += plain;
            i += plain;
            if (plain == 8) {
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(body[i]);
        if (c >= 0x80) {
            const int length = utf8SequenceLength(body.substr(i));
            if (length < 0) {
                return false;
            }
            std::memcpy(write, body.data() + i, static_cast<std::size_t>(length));
            write += length;
            i += static_cast<std::size_t>(length);
            continue;
        }
        if (c < 0x20) {
            return false;
        }
        if (c != '\\') {
            *write++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 == body.size()) {
            return false;
        }
        const char escaped = body[i + 1];
        i += 2;
        switch (escaped) {
        case '"':
        case '\\':
        case '/':
            *write++ = escaped;
            break;
        case 'b':
            *write++ = '\b';
            break;
        case 'f':
            *write++ = '\f';
            break;
        case 'n':
            *write++ = '\n';
            break;
        case 'r':
            *write++ = '\r';
            break;
        case 't':
            *write++ = '\t';
            break;
        case 'u': {
            const int unit = escapedUnit(body, i - 2);
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
                return false;
            }
            i += 4;
            auto point = static_cast<char32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const int low = i < body.size() ? escapedUnit(body, i) : -1;
                if (low < 0xDC00 || low > 0xDFFF) {
                    return false;
                }
                point = 0x10000 + ((point - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                i += 6;
            }
            // At most four bytes for the six or twelve of the escape.
            write = writeCodePoint(write, point);
            break;
        }
        default:
            return false;
        }
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    return true;
}
