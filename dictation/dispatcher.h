// The command dispatcher: one input line to one action.
#pragma once

#include "insertion.h"

#include <optional>
#include <string>
#include <variant>

// "watch": arms the named trigger.
struct WatchCommand {
    std::string key = "rightOption";
};

// "unwatch": disarms the trigger and removes the tap.
struct UnwatchCommand {};

// "frontmost": answers with the frontmost application; the reply carries `id`.
struct FrontmostCommand {
    std::string id; // "" by default
};

// "insert" without a string "text": answered as an invalid command, and nothing else is done.
// Taken as "" it would replace the user's clipboard for a moment and report a paste of nothing.
struct InvalidInsert {
    std::string id; // "" by default
};

// A decoded command with its arguments, defaults filled in; "insert" is the queue's own record.
using Command =
    std::variant<WatchCommand, UnwatchCommand, InsertRequest, InvalidInsert, FrontmostCommand>;

// The command on `line`, or none when the line is not one JSON object with a known string
// "cmd". Ill-typed arguments take their defaults, but for an insert's "text". Main thread only.
std::optional<Command> decodeCommand(const std::string& line);

// Decodes one command line and carries it out, an insertion through `insertions`; malformed lines
// are dropped without a reply. Main thread only.
void handle(const std::string& line, Insertions& insertions);
