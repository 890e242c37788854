#include "trigger.h"

#include "event_codes.h"
#include "protocol.h"

std::map<std::string, Trigger> triggers;
std::optional<Trigger> trigger;
bool triggerDown = false;
desktop::MachPort tap;
desktop::RunLoopSource tapSource;
desktop::Timer retryTimer;
std::optional<bool> lastTapReport;
desktop::TapCallback tapCallback = nullptr;

namespace {

// The permission is polled, never prompted for; 1.5 s keeps the wait after granting it short
// without waking the helper often.
constexpr double retryInterval = 1.5;

// The permission the last failed installTap found missing ("input-monitoring"), for the "tap"
// event to name; none when the tap was refused for another reason.
std::optional<std::string> tapRefusal;

// A listen-only tap at the head of the login session's event stream: it sees every key-down and
// modifier change (key-ups are of no use) and can neither change nor swallow them.
constexpr std::uint32_t sessionEventTap = 1;
constexpr std::uint32_t headInsertEventTap = 0;
constexpr std::uint32_t listenOnly = 1;
constexpr std::uint64_t keyboardEvents =
    (std::uint64_t{1} << codes::keyDown) | (std::uint64_t{1} << codes::flagsChanged);

// Built once: the callback sits on the system's keyboard path and should not build maps there.
const EventMap downEvent{{"event", "down"}};
// While secure event input is on, the system hides key-downs from taps: Escape and chords cannot
// come until it ends, and the host learns so with the "down" that starts the wait.
const EventMap secureDownEvent{{"event", "down"}, {"secureInput", true}};
const EventMap upEvent{{"event", "up"}};
const EventMap chordEvent{{"event", "chord"}};
const EventMap escapeEvent{{"event", "escape"}};

// Sends `event` for the key event `source` with the event's own time, in milliseconds of the
// monotonic clock, when the desktop gives one: events that reach the host late (the helper was
// stopped and continued) still say when the key moved.
void emitKeyEvent(const EventMap& event, desktop::EventRef source) {
    const std::uint64_t timestamp = desktop::eventGetTimestamp(source);
    if (timestamp == 0) {
        emit(event);
        return;
    }
    EventMap timed = event;
    timed.emplace("time", static_cast<std::int64_t>(timestamp / 1'000'000u));
    emit(timed);
}

void retryTick(desktop::TimerObject& timer);

// Every change of the held state goes through here, so that the activity that keeps the system
// from deferring the helper's work is held exactly while the trigger is.
void setTriggerDown(bool down) {
    if (down != triggerDown) {
        triggerDown = down;
        desktop::holdTriggerActivity(down);
    }
}

// The tap is gone and cannot be switched back on (on X11: the server went away). Nobody can
// tell any more whether the trigger is still held, so a held trigger ends here rather than
// leaving the host recording; then watching waits for a new tap as it does for the permission.
void loseTap() {
    if (tapSource) {
        desktop::runLoopRemoveSource(tapSource);
    }
    tap.reset();
    tapSource.reset();
    if (triggerDown) {
        setTriggerDown(false);
        emit(upEvent);
    }
    tapRefusal.reset(); // taken away by the system, not refused for a permission
    reportTap(false);
    if (!retryTimer) {
        retryTimer = desktop::scheduledTimer(retryInterval, retryTick);
    }
}

void retryTick(desktop::TimerObject& timer) {
    if (!installTap()) {
        return; // still no permission; the false state was reported when watching began
    }
    desktop::invalidateTimer(timer);
    retryTimer.reset();
    reportTap(true);
}

} // namespace

desktop::EventRef onTapEvent(desktop::TapProxy, std::uint32_t type, desktop::EventRef event,
                             void*) {
    if (type == codes::tapDisabledByTimeout || type == codes::tapDisabledByUserInput) {
        // The system switched the tap off; switching it back on is usually all there is to do,
        // and `triggerDown` carries over the gap.
        if (tap) {
            desktop::eventTapEnable(tap, true);
            if (!desktop::eventTapIsEnabled(tap)) {
                loseTap();
            }
        }
        return event;
    }
    if (!trigger) {
        return event;
    }
    // Our own synthetic Command-V comes back through the tap; while the trigger is held it would
    // otherwise read as the user's chord.
    if (desktop::eventGetIntegerValueField(event, codes::eventSourceUserData) ==
        codes::helperEventMark) {
        return event;
    }
    const std::int64_t keyCode =
        desktop::eventGetIntegerValueField(event, codes::keyboardEventKeycode);
    if (type == codes::keyDown) {
        if (keyCode == codes::escape) {
            emitKeyEvent(escapeEvent, event);
        } else if (triggerDown) {
            emitKeyEvent(chordEvent, event);
        }
    } else if (type == codes::flagsChanged) {
        if (keyCode == trigger->keyCode) {
            // The key's own device-dependent bit, not a toggle: a missed event or a held
            // left-hand twin cannot leave the state inverted.
            const bool down = (desktop::eventGetFlags(event) & trigger->flag) != 0;
            if (down != triggerDown) {
                setTriggerDown(down);
                if (!down) {
                    emitKeyEvent(upEvent, event);
                } else {
                    emitKeyEvent(desktop::isSecureEventInputEnabled() ? secureDownEvent : downEvent,
                                 event);
                }
            }
        } else if (triggerDown) {
            emitKeyEvent(chordEvent, event);
        }
    }
    return event;
}

void initializeTriggerState() {
    triggers = {
        {"rightOption", Trigger{61, 0x40}},    {"rightCommand", Trigger{54, 0x10}},
        {"rightControl", Trigger{62, 0x2000}}, {"rightShift", Trigger{60, 0x4}},
        {"fn", Trigger{63, 0x800000}},
    };
    trigger.reset();
    triggerDown = false;
    tap.reset();
    tapSource.reset();
    retryTimer.reset();
    lastTapReport.reset();
    tapCallback = onTapEvent;
}

void watch(const std::string& name) {
    const auto found = triggers.find(name);
    if (found == triggers.end()) {
        emit({{"event", "error"}, {"message", "unknown key " + name}});
        return;
    }
    trigger = found->second;
    setTriggerDown(false); // a key held at this moment ends without an "up"
    if (installTap()) {
        // A timer left from an earlier failed attempt stops itself on its next tick.
        reportTap(true);
        return;
    }
    reportTap(false);
    if (retryTimer) {
        desktop::invalidateTimer(*retryTimer);
    }
    retryTimer = desktop::scheduledTimer(retryInterval, retryTick);
}

bool installTap() {
    if (tap) {
        return true;
    }
    tapRefusal.reset();
    if (auto refusal = desktop::keyboardListenRefusal()) {
        if (!refusal->empty()) {
            tapRefusal = std::move(refusal);
        }
        return false;
    }
    auto port = desktop::eventTapCreate(sessionEventTap, headInsertEventTap, listenOnly,
                                        keyboardEvents, tapCallback, nullptr);
    if (!port) {
        return false;
    }
    tap = std::move(port);
    tapSource = desktop::machPortCreateRunLoopSource(tap, 0);
    desktop::runLoopAddSource(tapSource);
    desktop::eventTapEnable(tap, true);
    return true;
}

void removeTap() {
    if (retryTimer) {
        desktop::invalidateTimer(*retryTimer);
        retryTimer.reset();
    }
    if (tapSource) {
        desktop::runLoopRemoveSource(tapSource);
    }
    if (tap) {
        desktop::eventTapEnable(tap, false);
        tap.reset();
    }
    tapSource.reset();
    setTriggerDown(false);
    lastTapReport.reset(); // the next state is reported whatever it is
}

void reportTap(bool ok) {
    if (lastTapReport == ok) {
        return;
    }
    lastTapReport = ok;
    if (!ok && tapRefusal) {
        // The host is told which permission to ask for; the helper never prompts.
        emit({{"event", "tap"}, {"ok", ok}, {"error", *tapRefusal}});
        return;
    }
    emit({{"event", "tap"}, {"ok", ok}});
}
