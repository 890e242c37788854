/*
 * Judges UTF-8 one sequence at a time and repairs whole strings with that judgement. The decoder
 * copies ASCII runs directly, then lets the sign of the sequence length choose between copying
 * bytes and substituting U+FFFD.
 */
#include "utf8.h"

int utf8SequenceLength(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    int need = 0;
    // The range the second byte must fall in; the later ones are plain continuation bytes.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            // Below 0x90 the value would fit in three bytes, so it would be overlong.
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing past U+10FFFF
        }
    } else {
        // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards can't start a sequence.
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (at >= bytes.size()) {
            // Input ended early; the i bytes present were acceptable so far.
            return -i;
        }
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The offending byte isn't counted, as it may start the next sequence: E0 80 gives -1,
        // then 80 is judged alone.
        if (byte(at) < lo || byte(at) > hi) {
            return -i;
        }
    }
    return need + 1;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: one bad byte grows to three.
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
        // Never zero, so each pass shortens `bytes` and the loop ends.
        const int length = utf8SequenceLength(bytes);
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
