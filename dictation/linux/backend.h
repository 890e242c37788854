// What the parts of the Linux backend share: the main loop, the one X connection, its helper
// window, atoms, bounded waits for events, the hooks through which the connection hands events
// to the tap and the pasteboard, and the positional key table. Main thread only.
#pragma once

#include "../desktop.h"

#include <X11/Xlib.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace desktop {

// ---- Main loop (main_loop.cpp) ----------------------------------------------------------------

namespace linux_backend {

// The io_context that stands for the main dispatch queue and the main run loop. Everything
// posted to it runs on the main thread.
asio::io_context& mainContext();

} // namespace linux_backend

// A keyboard event, as the tap delivers it or as the helper creates it for posting.
struct EventObject {
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::int64_t fields[64] = {};
};

namespace x11 {

// ---- The X connection (x11_connection.cpp) ----------------------------------------------------

using Clock = std::chrono::steady_clock;

// The open connection, or null. With `attempt`, a missing connection is opened first; without
// it, only the very first use opens one (later attempts come from the accessibility check).
Display* display(bool attempt = false);
// Whether the server offers what watching and typing need (XInput2 raw events and XTest).
bool canWatchAndType();
int xinputOpcode();
int xfixesEventBase(); // -1 without XFixes
int xkbEventBase();    // -1 without XKB
Window helperWindow();
Atom atom(const char* name);

// Whether the connection broke during the last calls; the backend then closes it at its next
// turn and behaves as if there were no display.
bool connectionBroken();

// Waits, at most until `deadline`, for a queued or arriving event that `match` accepts, and
// removes it from the queue; every other event stays queued for the main loop. False on
// timeout or a broken connection.
bool waitForEvent(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                  XEvent& event);

// A server timestamp for ownership changes, taken from a property change on the helper window;
// CurrentTime when the server does not answer in time.
Time serverTime();

// Makes the main loop look at events that Xlib has already read into its queue.
void scheduleEventDrain();

// ---- Hooks of the parts ------------------------------------------------------------------------

// Hooks of the parts, called by the connection on the main thread.
void tapConnected();
void tapDisconnected();
void tapHandleEvent(XEvent& event); // XInput2 and XKB events
void clipboardConnected();
void clipboardDisconnected();
void clipboardHandleEvent(XEvent& event); // selection, property and XFixes events
// Processes queued XFixes selection events at once, leaving other events queued.
void clipboardTakeOwnerChanges();

// Key events the helper posted itself, so that their echoes can be told apart.
void notePostedKey(unsigned xKeycode, bool press);

// How the frontmost application pastes the CLIPBOARD's text. Terminal emulators read Control+V
// as a literal ^V, and some bind no key to the CLIPBOARD at all.
enum class PasteKeys {
    controlV,           // applications in general
    controlShiftV,      // most terminal emulators
    shiftInsertPrimary, // Shift+Insert, which pastes PRIMARY: `lendPrimary` puts the text there
};
PasteKeys frontmostPasteKeys();

// Makes the helper's CLIPBOARD contents the PRIMARY selection for one paste; the user's PRIMARY
// comes back once another client has fetched the text, or after two seconds.
void lendPrimary();

// ---- The positional key table (x11_keycodes.cpp) ----------------------------------------------
//
// Evdev key codes (X keycode minus 8) to macOS virtual key codes, by physical position, so that a
// layout that turns right Alt into AltGr or moves the letters still shows the key where it sits.

// X keycodes of an evdev keymap are the kernel's codes plus this offset.
constexpr unsigned xKeycodeOffset = 8;

// The key code given to a key without a macOS counterpart: still a key, never Escape.
constexpr std::int64_t unmappedKeyCode = 0xFFFF;

std::optional<std::uint16_t> macKeyForEvdev(unsigned evdevCode);
std::optional<unsigned> evdevForMacKey(std::uint16_t macKey);

// A modifier key and the event-flags bits that are set while it is held: its own
// device-dependent bit and the device-independent bit it shares with its twin.
struct ModifierKey {
    std::uint16_t macKey;
    std::uint64_t deviceBit;
    std::uint64_t independentBit;
};
// None for keys that are not modifiers. Caps Lock is one, with the alpha-shift bit as a lock.
const ModifierKey* modifierForMacKey(std::uint16_t macKey);

constexpr std::uint16_t macCapsLock = 57;
constexpr std::uint64_t alphaShiftBit = 0x10000;

} // namespace x11
} // namespace desktop
