// The host protocol's incoming side: the members of one command line that the dispatcher reads.
#pragma once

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
};

// Reads `line` as one strict JSON text (RFC 8259) whose top level is an object: blanks around it
// allowed, nothing else. None for anything else, for ill-formed UTF-8 or a NUL byte, and for
// nesting deeper than `maxCommandDepth`. A lone surrogate escape (\ud800 without its pair) reads
// as U+FFFD. No length limit. Main thread only.
std::optional<CommandMembers> decodeCommandMembers(std::string_view line);

// Objects and arrays nested deeper than this make a line invalid; the top-level object counts.
inline constexpr int maxCommandDepth = 1024;
