// The trigger keys, the armed trigger and the life of the keyboard event tap.
#pragma once

#include "desktop.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// One trigger key: its macOS virtual key code and the event-flags bit that is set while that
// particular key (not its left-hand twin) is held.
struct Trigger {
    std::int64_t keyCode;
    std::uint64_t flag;
};

// The five trigger keys by name, built once at start-up.
extern std::map<std::string, Trigger> triggers;

// Process-wide trigger state; main thread only.
extern std::optional<Trigger> trigger;
extern bool triggerDown;
extern desktop::MachPort tap;
extern desktop::RunLoopSource tapSource;
extern desktop::Timer retryTimer;
extern std::optional<bool> lastTapReport;
extern desktop::TapCallback tapCallback;

// Builds `triggers` and puts the trigger state to its start values.
void initializeTriggerState();

// Arms the named trigger and installs the tap, reporting "tap" or "error" events.
void watch(const std::string& name);
// Returns true when a tap exists afterwards.
bool installTap();
// Stops the retry timer and removes the tap; leaves `trigger` as it is.
void removeTap();
// Sends {"event":"tap","ok":ok} when it differs from the last report.
void reportTap(bool ok);

// The event tap callback that `tapCallback` holds: turns key-downs and modifier changes into
// "down", "up", "chord" and "escape", re-enables a tap the system disabled (a tap that stays
// off is dropped: a held trigger gets its "up", "tap" false is reported and the retry timer
// installs a new one), and passes the helper's own marked events by. Returns `event`.
desktop::EventRef onTapEvent(desktop::TapProxy proxy, std::uint32_t type, desktop::EventRef event,
                             void* userInfo);
