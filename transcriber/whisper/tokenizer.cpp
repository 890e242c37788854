/*
 * Maps token ids back to text. Tokenizer::load reads the vocabulary as JSON, splits each token's
 * spelling into code points and turns each of these into one raw byte, giving a table of byte
 * strings indexed by id. decode joins the entries of the ids it is given and passes the result
 * through validUtf8, because a token on its own need not contain whole characters.
 */
#include "tokenizer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <map>
#include <optional>

namespace whisper {

namespace {

// Byte-level BPE's table, inverted: the code point that spells each byte -> the byte. Printable
// Latin-1 bytes spell themselves; the others are moved to 256 and up, in byte order.
const std::map<char32_t, unsigned char>& unicodeToByte() {
    // Built on first use and shared afterwards; the language makes this initialization safe
    // between threads.
    static const auto table = [] {
        std::map<char32_t, unsigned char> result;
        char32_t next = 256;
        for (int byte = 0; byte < 256; ++byte) {
            const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) ||
                                   (byte >= 0xAE && byte <= 0xFF);
            // Bytes 0 to 32 are all moved, so the space, 0x20, is spelled by 256 + 32 = 288
            // (U+0120).
            result[printable ? static_cast<char32_t>(byte) : next++] =
                static_cast<unsigned char>(byte);
        }
        return result;
    }();
    return table;
}

// The code points of a UTF-8 string; none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> codePoints(const std::string& text) {
    std::vector<char32_t> result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; a continuation byte in this place
        // gives 0 and fails.
        const int length = lead < 0x80         ? 1
                           : (lead >> 5) == 6  ? 2
                           : (lead >> 4) == 14 ? 3
                           : (lead >> 3) == 30 ? 4
                                               : 0;
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
            return std::nullopt;
        }
        // The shift leaves just the payload bits of the lead byte. C4 A0 gives 4, then (4 << 6) |
        // 0x20 = 288, which the table above turns back into a space.
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            value = (value << 6) | (next & 0x3F);
        }
        result.push_back(value);
        i += static_cast<std::size_t>(length);
    }
    return result;
}

} // namespace

std::string validUtf8(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t minimum = 0;
        // C0 and C1 could only begin overlong forms, and leads above F4 only values past U+10FFFF,
        // so they keep length 0 and are replaced.
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        char32_t value = length > 1 ? lead & (0x7F >> length) : lead;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Surrogates
        // are refused as well, as UTF-8 does not allow them.
        valid =
            valid && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        if (valid) {
            result.append(text, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so a valid character right after a bad byte is still
            // found. A character cut short after E2 82 therefore yields two replacement marks.
            result += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return result;
}

std::unique_ptr<Tokenizer> Tokenizer::load(const std::string& folder, std::string& error) {
    nlohmann::json vocabulary;
    // tokenizer.json is tried only when vocab.json cannot be opened; a vocab.json that opens but
    // does not parse is an error, not a reason to fall back.
    if (std::ifstream in(folder + "/vocab.json", std::ios::binary); in) {
        vocabulary = nlohmann::json::parse(in, nullptr, false);
    } else if (std::ifstream whole(folder + "/tokenizer.json", std::ios::binary); whole) {
        const auto tokenizer = nlohmann::json::parse(whole, nullptr, false);
        if (tokenizer.is_object() && tokenizer.contains("model") &&
            tokenizer["model"].is_object() && tokenizer["model"].contains("vocab")) {
            vocabulary = tokenizer["model"]["vocab"];
        }
    } else {
        error = "The model lacks its tokenizer (vocab.json or tokenizer.json).";
        return nullptr;
    }
    // Also catches failed parses and a tokenizer.json without model.vocab, since neither leaves an
    // object here.
    if (!vocabulary.is_object() || vocabulary.empty()) {
        error = "The model's tokenizer has no vocabulary.";
        return nullptr;
    }
    auto tokenizer = std::make_unique<Tokenizer>();
    const auto& table = unicodeToByte();
    for (const auto& [text, id] : vocabulary.items()) {
        // The id becomes an index below, so it must not be negative, and the upper limit bounds
        // how far one entry can grow the table.
        if (!id.is_number_integer() || id.get<long long>() < 0 ||
            id.get<long long>() > 10'000'000) {
            error = "The model's vocabulary has an id that is not a token number.";
            return nullptr;
        }
        const auto points = codePoints(text);
        if (!points) {
            error = "The model's vocabulary is not UTF-8.";
            return nullptr;
        }
        std::string bytes;
        for (const char32_t point : *points) {
            const auto found = table.find(point);
            if (found == table.end()) {
                error = "The model's vocabulary is not byte-level BPE.";
                return nullptr;
            }
            bytes += static_cast<char>(found->second);
        }
        const auto index = static_cast<std::size_t>(id.get<long long>());
        // Entries do not come in id order, so the table grows as needed; ids that are skipped keep
        // an empty string.
        if (index >= tokenizer->bytes_.size()) {
            tokenizer->bytes_.resize(index + 1);
        }
        tokenizer->bytes_[index] = std::move(bytes);
    }
    return tokenizer;
}

// Returns a reference to a shared empty string for an unknown id, so callers need no check. Other
// references point into the table and last as long as the tokenizer.
const std::string& Tokenizer::bytes(int id) const {
    static const std::string none;
    return id >= 0 && static_cast<std::size_t>(id) < bytes_.size()
               ? bytes_[static_cast<std::size_t>(id)]
               : none;
}

std::string Tokenizer::decode(const std::vector<int>& ids, int firstSpecial) const {
    std::string text;
    for (const int id : ids) {
        if (id < firstSpecial) {
            text += bytes(id);
        }
    }
    // Validated only after joining: if one token ends in E2 82 and the next begins with AC, the
    // character is whole here, while checking each token alone would destroy it.
    return validUtf8(text);
}

} // namespace whisper
