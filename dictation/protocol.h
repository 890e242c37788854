// The host protocol: events going out through the single serial writer, and the framing of
// command lines coming in.
#pragma once

#include "desktop.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// An outgoing message: a flat map from keys to strings or booleans, always with "event".
using EventValue = std::variant<std::string, bool>;
using EventMap = std::map<std::string, EventValue>;

// The serial queue that writes events to standard output, created at start-up.
extern desktop::Queue outputQueue;

// Creates `outputQueue`.
void createOutputQueue();

// Serialises `event` as one compact JSON line and hands it to `outputQueue`. Never blocks on the
// output.
void emit(const EventMap& event);

// Compact UTF-8 JSON for `event`, without the line feed; ill-formed UTF-8 in a string becomes
// U+FFFD.
std::string serializeEvent(const EventMap& event);

// One input line as handed to `handle`: a final LF or CR LF removed, ill-formed UTF-8 replaced
// by U+FFFD.
std::string commandLineFromBytes(std::string_view bytes);

// Ill-formed UTF-8 sequences in `bytes` replaced by U+FFFD, one per maximal ill-formed subpart.
std::string decodeUtf8Lossy(std::string_view bytes);

// The members of a command object that the dispatcher reads, each present only when the line's
// top-level object has it with the accepted type: strings for all but "restoreMs" and
// "deadline", numbers there. Another type counts as absent; when a name appears twice, the later
// member counts.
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
// allowed, nothing else. None for anything else, for ill-formed UTF-8, and for nesting deeper
// than `maxCommandDepth`. A lone surrogate escape (\ud800 without its pair) reads as U+FFFD.
// Main thread only.
std::optional<CommandMembers> decodeCommandMembers(std::string_view line);

// Objects and arrays nested deeper than this make a line invalid; the top-level object counts.
inline constexpr int maxCommandDepth = 1024;
