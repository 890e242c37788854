// The result record and the one way the transcriber ends: one JSON line and an exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Output {
    std::optional<std::string> text;
    std::optional<std::string> error;
    std::optional<std::string> message;
};

// The compact JSON object of `output`: "text", "error", "message" in that order, each only when
// present, "/" written as "\/", non-ASCII as UTF-8 (ill-formed bytes become U+FFFD). None when
// it cannot be encoded.
std::optional<std::string> encodeOutput(const Output& output);

// Writes `output` as one line on standard output and ends the process with `code`. The first
// caller wins: a second caller on another thread waits for the process to end.
[[noreturn]] void emit(const Output& output, int code);

// `emit` of an error record with exit status 1.
[[noreturn]] void fail(const std::string& error, const std::string& message);

// Makes the ends that no path of the program chose still write one object: exit() called by
// a library (the speech engine does on fatal errors) and an exception that nothing caught (a
// failed allocation) both end in `fail` with "failed" and a message that says what happened.
// Called once by the program's entry.
void guardUnexpectedEnds();

// `text` without leading and trailing whitespace and newlines: Unicode category Z, U+0009 to
// U+000D and U+0085.
std::string trimWhitespaceAndNewlines(std::string_view text);
