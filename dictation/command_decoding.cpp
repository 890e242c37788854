#include "command_decoding.h"

#include "json_string.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Where the first \u escape of a surrogate that is not half of a high-low pair begins, at or
// after `from`; npos when there is none. Backslashes only begin escapes, so walking from one
// escape to the next keeps step with the strings; a backslash outside a string makes the line
// invalid whatever is found.
std::size_t nextLoneSurrogateEscape(std::string_view text, std::size_t from) {
    std::size_t at = text.find('\\', from);
    while (at != std::string_view::npos && at + 1 < text.size()) {
        std::size_t next = at + 2;
        const int unit = escapedUnit(text, at);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            const int low = unit <= 0xDBFF ? escapedUnit(text, at + 6) : -1;
            if (low < 0xDC00 || low > 0xDFFF) {
                return at;
            }
            next = at + 12;
        } else if (unit >= 0) {
            next = at + 6;
        }
        at = text.find('\\', next);
    }
    return std::string_view::npos;
}

// Whether `token` is exactly one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
            ++i;
        }
        return i - start;
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == token.size();
}

// Overwrites, in place, every number outside the strings of `text` that is beyond the range of
// a double with "null" and blanks: the library refuses the whole line for such a number, while
// the protocol counts it as an ill-typed member, so that a host waiting for a reply gets one.
// Only whole tokens that follow a delimiter are touched, so a line that was invalid for another
// reason stays invalid. Returns whether anything changed.
bool replaceOutOfRangeNumbers(std::string& text) {
    const auto isNumberByte = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    const auto isDelimiter = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' ||
               c == '[' || c == '{';
    };
    bool changed = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            ++i;
            continue;
        }
        if (!isNumberByte(c) || (i > 0 && !isDelimiter(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isNumberByte(text[end])) {
            ++end;
        }
        const std::string token = text.substr(i, end - i);
        // strtod and isfinite are what the library applies; the program keeps the C locale.
        if (isJsonNumber(token) && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
            // Such a number has five characters at least ("1e309"), room for "null".
            text.replace(i, end - i, "null" + std::string(end - i - 4, ' '));
            changed = true;
        }
        i = end;
    }
    return changed;
}

// The strings of a line that the helper decoded itself, by their place among all the line's
// strings (keys included), in order; the lexer sees each as "".
using OwnStrings = std::vector<std::pair<std::size_t, std::string>>;

// Decodes every string of `text` with a body of at least `from` bytes, and writes to `lexed`
// the line with those bodies taken out. False when a string is invalid: the line is then no
// JSON text whatever else it holds. A quotation mark outside a string begins one in every
// valid JSON text, so the strings found here are the lexer's.
bool takeLongStrings(std::string_view text, std::size_t from, OwnStrings& own, std::string& lexed) {
    std::size_t ordinal = 0, copied = 0, at = 0;
    while ((at = text.find('"', at)) != std::string_view::npos) {
        const std::size_t end = closingQuote(text, at);
        if (end == std::string_view::npos) {
            return false;
        }
        if (end - at - 1 >= from) {
            std::string decoded;
            if (!decodeStringBody(text.substr(at + 1, end - at - 1), decoded)) {
                return false;
            }
            lexed.append(text.substr(copied, at + 1 - copied)).append(1, '"');
            copied = end + 1;
            own.emplace_back(ordinal, std::move(decoded));
        }
        ++ordinal;
        at = end + 1;
    }
    if (!own.empty()) {
        lexed.append(text.substr(copied));
    }
    return true;
}

// SAX handler that keeps the top-level members of a command object. Every value of a member
// replaces what an earlier member of that name left, so the last one counts even when it has
// another type. Nested values are only counted for depth.
class MemberReader {
public:
    using Json = nlohmann::json;

    MemberReader(CommandMembers& members, OwnStrings& own) : members_(members), own_(own) {}

    bool key(std::string& lexed) {
        std::string& name = take(lexed);
        if (depth_ == 1) {
            stringMember_ = stringMember(name);
            numberMember_ = numberMember(name);
        }
        return true;
    }
    bool string(std::string& lexed) {
        std::string& text = take(lexed);
        return value([&] {
            if (stringMember_) {
                // The lexer's buffer or the helper's own decoding, taken rather than copied.
                members_.*stringMember_ = std::move(text);
            }
        });
    }
    bool number_float(Json::number_float_t number, const std::string&) {
        return value([&] {
            if (numberMember_) {
                members_.*numberMember_ = number;
            }
        });
    }
    bool number_integer(Json::number_integer_t number) {
        return number_float(static_cast<double>(number), {});
    }
    bool number_unsigned(Json::number_unsigned_t number) {
        return number_float(static_cast<double>(number), {});
    }
    bool null() {
        return value([] {});
    }
    bool boolean(bool) {
        return value([] {});
    }
    bool binary(Json::binary_t&) {
        return false; // JSON text has none
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) {
            ++depth_; // the command object itself
            return true;
        }
        return open();
    }
    bool start_array(std::size_t) {
        return depth_ > 0 && open(); // an array is never a command
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // 406: a number beyond the range of a double.
        outOfRange_ = error.id == 406;
        return false;
    }

    bool outOfRange() const { return outOfRange_; }

private:
    using StringMember = std::optional<std::string> CommandMembers::*;
    using NumberMember = std::optional<double> CommandMembers::*;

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
    static NumberMember numberMember(std::string_view name) {
        if (name == "restoreMs") {
            return &CommandMembers::restoreMs;
        }
        if (name == "deadline") {
            return &CommandMembers::deadline;
        }
        return nullptr;
    }

    // The string the lexer passed, or in its place the one decoded by the helper.
    std::string& take(std::string& lexed) {
        const std::size_t ordinal = ordinal_++;
        if (next_ < own_.size() && own_[next_].first == ordinal) {
            return own_[next_++].second;
        }
        return lexed;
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
        if (stringMember_) {
            (members_.*stringMember_).reset();
        }
        if (numberMember_) {
            (members_.*numberMember_).reset();
        }
    }

    CommandMembers& members_;
    OwnStrings& own_;
    std::size_t next_ = 0, ordinal_ = 0;
    int depth_ = 0;
    StringMember stringMember_ = nullptr;
    NumberMember numberMember_ = nullptr;
    bool outOfRange_ = false;
};

// One strict parse of `text`, the strings of `own` in their places: its members, or none;
// `outOfRange` tells whether it failed on a number beyond a double.
std::optional<CommandMembers> parse(std::string_view text, OwnStrings own, bool& outOfRange) {
    CommandMembers members;
    MemberReader reader(members, own);
    // Strict: nothing but blanks after the object; comments are errors. The parser is iterative,
    // so nesting costs heap rather than stack, and the reader bounds it.
    const bool parsed =
        nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                  nlohmann::json::input_format_t::json, true, false);
    outOfRange = reader.outOfRange();
    if (!parsed) {
        return std::nullopt;
    }
    return members;
}

// `parse` after the long strings of `text` are taken out.
std::optional<CommandMembers> parseTaking(std::string_view text, std::size_t ownStringsFrom,
                                          bool& outOfRange) {
    OwnStrings own;
    std::string lexed;
    outOfRange = false;
    if (!takeLongStrings(text, ownStringsFrom, own, lexed)) {
        return std::nullopt;
    }
    const std::string_view toLex = own.empty() ? text : std::string_view(lexed);
    return parse(toLex, std::move(own), outOfRange);
}

} // namespace

std::optional<CommandMembers> decodeCommandMembers(std::string_view line,
                                                   std::size_t ownStringsFrom) {
    // A raw NUL is never valid JSON, but the library's lexer takes one outside a string for the
    // end of the input; and it skips a byte order mark at the start, which a JSON text on the
    // wire must not have and the helper has always refused.
    if (line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // The library refuses a lone surrogate escape; the host's text goes through with U+FFFD
    // instead, as ill-formed UTF-8 does. The line is copied only when it has one (both escapes
    // are six bytes, so positions stay).
    std::string repaired;
    bool copied = false;
    std::string_view text = line;
    if (std::size_t at = nextLoneSurrogateEscape(line, 0); at != std::string_view::npos) {
        repaired.assign(line);
        copied = true;
        do {
            repaired.replace(at + 2, 4, "fffd");
            at = nextLoneSurrogateEscape(repaired, at + 6);
        } while (at != std::string_view::npos);
        text = repaired;
    }
    bool outOfRange = false;
    auto members = parseTaking(text, ownStringsFrom, outOfRange);
    if (!members && outOfRange) {
        if (!copied) {
            repaired.assign(line);
        }
        if (replaceOutOfRangeNumbers(repaired)) {
            members = parseTaking(repaired, ownStringsFrom, outOfRange);
        }
    }
    return members;
}
