#include "command_decoding.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>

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

// The code unit of the \uXXXX escape at `at`, or -1 when there is none there.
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
            text.replace(i, end - i, "null" + std::string(end - i - 4, ' '));
            changed = true;
        }
        i = end;
    }
    return changed;
}

// SAX handler that keeps the top-level members of a command object. Every value of a member
// replaces what an earlier member of that name left, so the last one counts even when it has
// another type. Nested values are only counted for depth.
class MemberReader {
public:
    using Json = nlohmann::json;

    explicit MemberReader(CommandMembers& members) : members_(members) {}

    bool key(std::string& name) {
        if (depth_ == 1) {
            stringMember_ = stringMember(name);
            numberMember_ = numberMember(name);
        }
        return true;
    }
    bool string(std::string& text) {
        return value([&] {
            if (stringMember_) {
                // The lexer's own buffer, taken rather than copied once more.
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
    int depth_ = 0;
    StringMember stringMember_ = nullptr;
    NumberMember numberMember_ = nullptr;
    bool outOfRange_ = false;
};

// One strict parse of `text`: its members, or none; `outOfRange` tells whether it failed on a
// number beyond a double.
[[gnu::flatten]] std::optional<CommandMembers> parse(std::string_view text, bool& outOfRange) {
    CommandMembers members;
    MemberReader reader(members);
    // Strict: nothing but blanks after the object; comments are errors. The parser is iterative,
    // so nesting costs heap rather than stack, and the reader bounds it.
    const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                                  nlohmann::json::input_format_t::json, true,
                                                  false);
    outOfRange = reader.outOfRange();
    if (!parsed) {
        return std::nullopt;
    }
    return members;
}

} // namespace

std::optional<CommandMembers> decodeCommandMembers(std::string_view line) {
    // A raw NUL is never valid JSON, but the library's lexer takes one outside a string for the
    // end of the input.
    if (line.find('\0') != std::string_view::npos) {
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
    auto members = parse(text, outOfRange);
    if (!members && outOfRange) {
        if (!copied) {
            repaired.assign(line);
        }
        if (replaceOutOfRangeNumbers(repaired)) {
            members = parse(repaired, outOfRange);
        }
    }
    return members;
}
