// The host protocol's outgoing side: events, and the single serial writer through which every
// one of them leaves the helper. The incoming side is line_reader.h (one line of standard input
// as `handle` gets it) and command_decoding.h (the members of one command line).
#pragma once

#include "desktop.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

// An outgoing message: a flat map from keys to strings, booleans or integers, always with
// "event". Integers are the key events' "time" alone.
using EventValue = std::variant<std::string, bool, std::int64_t>;
using EventMap = std::map<std::string, EventValue>;

// The serial queue that writes events to standard output, created at start-up.
extern desktop::Queue outputQueue;

// Creates `outputQueue`.
void createOutputQueue();

// Serialises `event` as one compact JSON line and hands it to `outputQueue`. Never blocks on the
// output; an event that cannot be serialised is dropped.
void emit(const EventMap& event);

// Compact UTF-8 JSON for `event`, without the line feed; ill-formed UTF-8 in a string becomes
// U+FFFD (decodeUtf8Lossy). None when it cannot be serialised.
std::optional<std::string> serializeEvent(const EventMap& event);
