// The host protocol: events going out through the single serial writer, and the framing of
// command lines coming in.
#pragma once

#include "desktop.h"

#include <map>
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
