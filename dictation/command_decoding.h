// The host protocol's incoming side: the members of one command line that the dispatcher reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The members of a command object that the dispatcher reads, each present only when the line's
// top-level object has it with the accepted type: strings for all but "restoreMs" and
// "deadline", numbers there. Another type counts as absent, and so does a number beyond the
// range of a double (1e400); when a name appears twice, the later member counts.
struct CommandMembers {
    std::optional<std::string> cmd;
    std::optional<std::string> id;
    std::optional<std::string> key;
    std::optional<std::string> text;
    std::optional<double> restoreMs;
    std::optional<std::string> expectBundleId;
    std::optional<double> deadline; // Unix time in milliseconds

    bool operator==(const CommandMembers&) const = default;
};

// Strings with a body of at least this many bytes are decoded by a pass of the helper's own
// instead of the library's lexer, which takes several times as long per byte; the library still
// reads everything else and judges the line. Both follow the same rules: the tests and the fuzz
// target decode with 0 (every string the helper's) and SIZE_MAX (the library alone) and compare.
inline constexpr std::size_t ownStringDecodingFrom = 256;

// Reads `line` as one strict JSON text (RFC 8259) whose top level is an object: blanks around it
// allowed, nothing else. None for anything else, for ill-formed UTF-8 or a NUL byte, and for
// nesting deeper than `maxCommandDepth`. A lone surrogate escape (\ud800 without its pair) reads
// as U+FFFD. No length limit. Main thread only.
std::optional<CommandMembers>
decodeCommandMembers(std::string_view line, std::size_t ownStringsFrom = ownStringDecodingFrom);

// Objects and arrays nested deeper than this make a line invalid; the top-level object counts.
inline constexpr int maxCommandDepth = 1024;
