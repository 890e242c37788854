// The fake desktop backend for unit tests: scriptable state, a log of the calls the core makes,
// and a virtual clock. Nothing runs until a test drives it: main-queue work with `runMain`,
// delayed work and timer ticks with `advance`. The output queue runs its work inline, so
// `output()` holds every emitted line as soon as `emit` returns.
#pragma once

#include "../desktop.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

// One pasteboard item as the fake holds it: its types in order, each with data or without
// (a type that the item lists but cannot deliver).
struct Item {
    std::vector<std::pair<std::string, std::optional<desktop::Bytes>>> entries;
    bool operator==(const Item&) const = default;
};

// A keyboard layout: what each key types under a modifier state (the Carbon modifier mask
// shifted right by 8; 0 is no modifier, 1 is Command). A key missing from the map types
// nothing; a key listed in `deadKeys` for a modifier state starts a dead-key sequence, and a key
// translated while that state is still set types the accent U+00B4 before its own characters.
struct Layout {
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::u16string> keys;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> deadKeys;
};

// A synthetic keyboard event that the core posted.
struct PostedEvent {
    std::uint32_t location;
    std::uint16_t keyCode;
    bool keyDown;
    std::uint64_t flags;
    std::int64_t sourceUserData;
    bool hadSource;
};

struct State {
    // Accessibility and workspace.
    bool trusted = true;
    bool canListenToKeyboard = true;  // CGPreflightListenEventAccess (Input Monitoring)
    bool tapCreateFails = false;      // CGEventTapCreate refuses although permitted
    bool secureEventInput = false;    // another program holds secure event input
    bool triggerActivityHeld = false; // holdTriggerActivity's last word
    bool canPostKeystrokes = true;    // CGPreflightPostEventAccess
    bool keyboardTaken = false;       // another client holds the keyboard, or the screen is locked
    std::optional<desktop::RunningApplication> frontmost;
    // The CGEventGetTimestamp of the events that `deliver` delivers, nanoseconds; 0 as a desktop
    // that gives none.
    std::uint64_t eventTimestamp = 0;

    // Pasteboard.
    std::vector<Item> pasteboard;
    std::int64_t changeCount = 0;
    bool pasteboardCannotList = false;
    // What `pasteboardAccessBehavior` reports. While `denied`, reads of the contents fail as the
    // system's do: no item list, no data.
    desktop::PasteboardAccess pasteboardAccess = desktop::PasteboardAccess::allowed;
    // When set, work waiting for the pasteboard to be read waits until `pasteboardRead()` or its
    // timeout; otherwise it runs at once, as on a platform that cannot observe reads.
    bool observesPasteboardReads = false;
    // How long reading the contents takes, as with a slow owner on X11.
    double pasteboardReadDelay = 0;
    // The owner does not deliver everything it offers in time.
    bool pasteboardReadIncomplete = false;
    // The pasteboard refuses this many writes, the next ones go through; and it refuses a
    // string the helper sets (macOS: not valid UTF-8).
    int failingWrites = 0;
    bool setStringFails = false;

    // Keyboard layout: none means no current input source; `layoutHasData` false means a source
    // without Unicode layout data, `layoutDataEmpty` layout data of length 0.
    std::optional<Layout> layout;
    bool layoutHasData = true;
    bool layoutDataEmpty = false;
    std::uint8_t keyboardType = 40;
    int translations = 0; // UCKeyTranslate calls made

    // Synthetic events.
    bool eventSourceFails = false;
    bool keyboardEventFails = false;
    // Single events CGEventCreateKeyboardEvent refuses: (key code, key-down).
    std::vector<std::pair<std::uint16_t, bool>> keyboardEventFailsFor;
    std::vector<PostedEvent> posted;
    // Runs inside every `eventPost`, after the event is recorded: a stand-in for the target
    // application reacting to the keystroke.
    std::function<void()> onEventPost;
    // When set, every posted event comes back through an installed tap as a key-down, the way
    // the system shows a process its own synthetic keystrokes.
    bool postedEventsReachTap = false;

    // Calls the core made into the backend, in order ("clearContents", "writeObjects 1", ...).
    std::vector<std::string> calls;

    // The wall clock at the virtual clock's 0, Unix time in milliseconds.
    double unixTimeAtStart = 1.8e12;

    // Lines written to standard output, without their line feeds.
    std::vector<std::string> output;
    // When set, writes to standard output cost nothing and keep nothing (for benchmarks).
    bool discardOutput = false;
};

// The fake's state; `reset` gives a fresh one and puts the clock back to 0.
State& state();
void reset();

// The virtual clock, in seconds.
double now();
// Runs main-queue work that is due now, including work that it submits.
void runMain();
// Moves the clock forward, running due work and timer ticks in deadline order.
void advance(double seconds);
// Timers that are scheduled and not invalidated.
int activeTimers();

// The tap: whether one has been created and not released, whether delivery is on.
bool tapExists();
bool tapEnabled();
// Delivers one event to the tap callback as the system would: only while a tap exists, is
// enabled and its source is on the run loop (the disable notifications are delivered whenever
// a tap exists). Returns whether the callback ran and handed the same event back.
bool deliver(std::uint32_t type, std::int64_t keyCode = 0, std::uint64_t flags = 0,
             std::int64_t sourceUserData = 0);

// The system takes the tap away for good, as the X server's end does on X11: the port can no
// longer be switched on, and the callback hears that its tap was disabled.
void loseTap();

// An event as the tap delivers it, for calling the tap callback directly.
desktop::Event makeEvent(std::uint32_t type, std::int64_t keyCode = 0, std::uint64_t flags = 0,
                         std::int64_t sourceUserData = 0);

// The paste target reads the pasteboard's current contents (another program, before any paste
// keystroke); work waiting for that read runs, and so does work that asks to wait for it later,
// until the contents change. A read is also a request (`pasteboardRequested`).
void pasteboardRead();
// The paste target asks for the current contents without reading the text (its types, say).
void pasteboardRequested();

// The handler that `watchTermination` was given, or null.
const std::function<void(int)>& terminationHandler();

// The emitted lines parsed as JSON; `takeEvents` also clears them.
std::vector<nlohmann::json> events();
std::vector<nlohmann::json> takeEvents();

} // namespace fake
