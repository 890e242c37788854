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
// failed allocation) both end in `fail` with "failed" and a message that says what happened;
// a fatal signal ends in a fixed "failed" object (fatal_signals.h). Called once by the
// program's entry.
void guardUnexpectedEnds();

// Standard output's one line, taken by its writer right before it writes, with the status the
// process is to end with: true for the first taker only. Lock-free, so that the fault handler
// may take it too.
bool takeTheLine(int status) noexcept;

// For a writer that could not take the line: the status its taker ends the process with,
// once the line is written or at the latest after `seconds`. Async-signal-safe.
int statusOfTheLineTaken(unsigned seconds) noexcept;

// `text` without leading and trailing whitespace and newlines: Unicode category Z, U+0009 to
// U+000D and U+0085.
std::string trimWhitespaceAndNewlines(std::string_view text);
