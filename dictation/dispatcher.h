// The command dispatcher: one input line to one action.
#pragma once

#include <optional>
#include <string>

// A decoded command with its arguments, defaults filled in.
struct Command {
    enum class Name { watch, unwatch, insert, frontmost };
    Name name;
    std::string id;                            // every command; "" by default
    std::string key;                           // "watch"; "rightOption" by default
    std::string text;                          // "insert"; "" by default
    double restoreAfter = 0.4;                 // "insert": "restoreMs" / 1000, in seconds
    std::optional<std::string> expectBundleId; // "insert"; none means no focus check
    std::optional<double> deadline;            // "insert"; Unix time in milliseconds
};

// The command on `line`, or none when the line is not one JSON object with a known string
// "cmd". Ill-typed arguments take their defaults.
std::optional<Command> decodeCommand(const std::string& line);

// Decodes one command line and carries it out; malformed lines are dropped without a reply.
void handle(const std::string& line);
