// The macOS event vocabulary the core speaks, whichever backend delivers the events.
#pragma once

#include <cstdint>

namespace codes {

// Event types (CGEventType).
constexpr std::uint32_t keyDown = 10;                      // kCGEventKeyDown
constexpr std::uint32_t keyUp = 11;                        // kCGEventKeyUp
constexpr std::uint32_t flagsChanged = 12;                 // kCGEventFlagsChanged
constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE; // kCGEventTapDisabledByTimeout
constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

// Integer fields of an event (CGEventField).
constexpr std::uint32_t keyboardEventKeycode = 9; // kCGKeyboardEventKeycode
constexpr std::uint32_t eventSourceUserData = 42; // kCGEventSourceUserData

// Event flags (CGEventFlags).
constexpr std::uint64_t maskCommand = 0x100000; // kCGEventFlagMaskCommand

// Virtual key codes.
constexpr std::int64_t escape = 53;   // kVK_Escape
constexpr std::uint16_t ansiV = 9;    // kVK_ANSI_V
constexpr std::uint16_t command = 55; // kVK_Command

// The value the helper puts into the source user-data field of every event it posts, so that
// its own keystrokes, when the tap sees them come back, are not taken for the user's.
constexpr std::int64_t helperEventMark = 0x56454C5441524131; // "VELTARA1"

} // namespace codes
