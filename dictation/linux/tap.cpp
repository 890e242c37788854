// The keyboard event tap on X11: XInput2 raw key events from the root window, turned into the
// core's key-down and flags-changed events through the positional key table. Raw events carry
// no auto-repeat, so the tap repeats a held key itself with the server's repeat settings.
#include "backend.h"
#include "backend_choice.h"

#include "../wayland/backend.h"

#include "../event_codes.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <set>
#include <vector>

namespace desktop {

namespace x11 {

namespace {

std::vector<RunLoopSource> addedSources; // the main run loop holds its sources
bool rawEventsSelected = false;

// Modifier keys held now, as macOS key codes, and the Caps Lock state.
std::set<std::uint16_t> heldModifiers;
bool capsLocked = false;

struct PostedKey {
    unsigned keycode;
    bool press;
    Clock::time_point at;
};
std::deque<PostedKey> postedKeys;
// An echo comes back within milliseconds; an entry the server swallowed (a press of a key that
// was already down) must not hide a real key for long.
constexpr auto echoLifetime = std::chrono::seconds(1);

struct RepeatSettings {
    bool enabled = true;
    unsigned delayMs = 660;
    unsigned intervalMs = 40;
    unsigned char perKey[32] = {};
    bool perKeyKnown = false;
};
RepeatSettings repeat;
std::unique_ptr<asio::steady_timer> repeatTimer;
unsigned repeatingKeycode = 0;

bool wantsRawEvents() {
    return std::any_of(addedSources.begin(), addedSources.end(),
                       [](const RunLoopSource& source) { return source->port->enabled; });
}

void stopRepeat() {
    repeatingKeycode = 0;
    if (repeatTimer) {
        repeatTimer->cancel();
    }
}

void readRepeatSettings() {
    Display* display = x11::display();
    if (display == nullptr || xkbEventBase() < 0) {
        return;
    }
    XkbDescPtr description = XkbGetKeyboard(display, 0, XkbUseCoreKbd);
    if (description == nullptr) {
        return;
    }
    if (XkbGetControls(display, XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask,
                       description) == Success &&
        description->ctrls != nullptr) {
        repeat.enabled = (description->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
        repeat.delayMs = description->ctrls->repeat_delay;
        repeat.intervalMs = std::max(1u, unsigned(description->ctrls->repeat_interval));
        std::copy(std::begin(description->ctrls->per_key_repeat),
                  std::end(description->ctrls->per_key_repeat), std::begin(repeat.perKey));
        repeat.perKeyKnown = true;
    }
    XkbFreeKeyboard(description, 0, True);
}

bool keyRepeats(unsigned keycode) {
    if (!repeat.enabled) {
        return false;
    }
    return !repeat.perKeyKnown || (repeat.perKey[keycode / 8] & (1u << (keycode % 8))) != 0;
}

std::uint64_t currentFlags() {
    std::uint64_t flags = capsLocked ? alphaShiftBit : 0;
    for (const std::uint16_t key : heldModifiers) {
        if (const ModifierKey* modifier = modifierForMacKey(key)) {
            flags |= modifier->deviceBit | modifier->independentBit;
        }
    }
    return flags;
}

void deliver(std::uint32_t type, std::int64_t keyCode) {
    std::vector<RunLoopSource> sources = addedSources; // a callback may remove its own source
    for (const auto& source : sources) {
        const MachPort& port = source->port;
        if (!port->enabled || (port->eventsOfInterest & (std::uint64_t{1} << type)) == 0) {
            continue;
        }
        EventObject event;
        event.type = type;
        event.flags = currentFlags();
        event.fields[codes::keyboardEventKeycode] = keyCode;
        TapProxyObject proxy;
        port->callback(&proxy, type, &event, port->userInfo);
    }
}

void scheduleRepeat(unsigned keycode, std::int64_t macKey, unsigned delayMs) {
    if (!repeatTimer) {
        repeatTimer = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    repeatingKeycode = keycode;
    repeatTimer->expires_after(std::chrono::milliseconds(delayMs));
    repeatTimer->async_wait([keycode, macKey](const asio::error_code& error) {
        if (error || repeatingKeycode != keycode) {
            return;
        }
        deliver(codes::keyDown, macKey);
        if (repeatingKeycode == keycode) {
            scheduleRepeat(keycode, macKey, repeat.intervalMs);
        }
    });
}

bool isOwnEcho(unsigned keycode, bool press) {
    const auto now = Clock::now();
    while (!postedKeys.empty() && now - postedKeys.front().at > echoLifetime) {
        postedKeys.pop_front();
    }
    const auto found = std::find_if(postedKeys.begin(), postedKeys.end(), [&](const PostedKey& k) {
        return k.keycode == keycode && k.press == press;
    });
    if (found == postedKeys.end()) {
        return false;
    }
    postedKeys.erase(found);
    return true;
}

void handleRawKey(unsigned keycode, bool press) {
    if (isOwnEcho(keycode, press)) {
        return;
    }
    const auto macKey =
        keycode >= xKeycodeOffset ? macKeyForEvdev(keycode - xKeycodeOffset) : std::nullopt;
    if (macKey && modifierForMacKey(*macKey) != nullptr) {
        if (*macKey == macCapsLock) {
            if (!press) {
                return;
            }
            capsLocked = !capsLocked;
        } else if (press) {
            heldModifiers.insert(*macKey);
        } else {
            heldModifiers.erase(*macKey);
        }
        deliver(codes::flagsChanged, *macKey);
        return;
    }
    const std::int64_t code = macKey ? std::int64_t{*macKey} : unmappedKeyCode;
    if (press) {
        deliver(codes::keyDown, code);
        // As the server does: the key pressed last repeats, until it is released.
        if (keyRepeats(keycode)) {
            scheduleRepeat(keycode, code, repeat.delayMs);
        } else {
            stopRepeat();
        }
    } else {
        if (repeatingKeycode == keycode) {
            stopRepeat();
        }
        deliver(codes::keyUp, code);
    }
}

// What is held when watching starts, so that a release seen first clears the right bits.
void readHeldModifiers() {
    heldModifiers.clear();
    Display* display = x11::display();
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (unsigned keycode = xKeycodeOffset; keycode < 256; ++keycode) {
        if ((keys[keycode / 8] & (1 << (keycode % 8))) == 0) {
            continue;
        }
        const auto macKey = macKeyForEvdev(keycode - xKeycodeOffset);
        if (macKey && *macKey != macCapsLock && modifierForMacKey(*macKey) != nullptr) {
            heldModifiers.insert(*macKey);
        }
    }
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        capsLocked = (state.locked_mods & LockMask) != 0;
    }
}

void updateRawSelection() {
    Display* display = x11::display();
    const bool wanted = wantsRawEvents();
    if (display == nullptr || xinputOpcode() < 0 || wanted == rawEventsSelected) {
        if (!wanted) {
            stopRepeat();
        }
        return;
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    if (wanted) {
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawKeyRelease);
    }
    XIEventMask eventMask{XIAllMasterDevices, sizeof mask, mask};
    XISelectEvents(display, DefaultRootWindow(display), &eventMask, 1);
    if (wanted) {
        readHeldModifiers();
        readRepeatSettings();
    } else {
        stopRepeat();
    }
    XFlush(display);
    rawEventsSelected = wanted;
    scheduleEventDrain();
}

} // namespace

void tapConnected() {
    rawEventsSelected = false;
    postedKeys.clear();
    Display* display = x11::display();
    if (xkbEventBase() >= 0) {
        XkbSelectEvents(display, XkbUseCoreKbd, XkbControlsNotifyMask, XkbControlsNotifyMask);
    }
    updateRawSelection();
}

void tapDisconnected() {
    rawEventsSelected = false;
    stopRepeat();
    heldModifiers.clear();
    postedKeys.clear();
    // Like a tap the system switched off, except that it cannot be switched on again: the taps
    // hear of it with the disabled notification and find themselves off. Posted, as the
    // connection may close in the middle of a call from the core.
    std::vector<MachPort> lost;
    for (const auto& source : addedSources) {
        if (!source->port->lost) {
            source->port->lost = true;
            source->port->enabled = false;
            lost.push_back(source->port);
        }
    }
    if (lost.empty()) {
        return;
    }
    asio::post(linux_backend::mainContext(), [lost = std::move(lost)] {
        for (const auto& port : lost) {
            EventObject event;
            event.type = codes::tapDisabledByTimeout;
            TapProxyObject proxy;
            port->callback(&proxy, event.type, &event, port->userInfo);
        }
    });
}

void tapHandleEvent(XEvent& event) {
    Display* display = x11::display();
    if (event.type == GenericEvent) {
        if (event.xcookie.extension != xinputOpcode() || !XGetEventData(display, &event.xcookie)) {
            return;
        }
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
            const bool press = event.xcookie.evtype == XI_RawKeyPress;
            const auto keycode = static_cast<unsigned>(raw->detail);
            XFreeEventData(display, &event.xcookie);
            if (rawEventsSelected) {
                handleRawKey(keycode, press);
            }
            return;
        }
        XFreeEventData(display, &event.xcookie);
        return;
    }
    const auto* xkb = reinterpret_cast<const XkbAnyEvent*>(&event);
    if (xkb->xkb_type == XkbControlsNotify && rawEventsSelected) {
        readRepeatSettings();
    }
}

void notePostedKey(unsigned xKeycode, bool press) {
    postedKeys.push_back({xKeycode, press, Clock::now()});
}

} // namespace x11

MachPort eventTapCreate(std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t eventsOfInterest,
                        TapCallback callback, void* userInfo) {
    if (linux_backend::watchesEvdev())
        return wayland::eventTapCreate({}, {}, {}, eventsOfInterest, callback, userInfo);
    if (x11::display() == nullptr || !x11::canWatchAndType() || callback == nullptr) {
        return nullptr;
    }
    auto port = std::make_shared<MachPortObject>();
    port->callback = callback;
    port->userInfo = userInfo;
    port->eventsOfInterest = eventsOfInterest;
    return port;
}

RunLoopSource machPortCreateRunLoopSource(const MachPort& port, std::int64_t) {
    if (!port) {
        return nullptr;
    }
    auto source = std::make_shared<RunLoopSourceObject>();
    source->port = port;
    return source;
}

void runLoopAddSource(const RunLoopSource& source) {
    if (linux_backend::watchesEvdev())
        return wayland::runLoopAddSource(source);
    if (source && std::find(x11::addedSources.begin(), x11::addedSources.end(), source) ==
                      x11::addedSources.end()) {
        x11::addedSources.push_back(source);
        x11::updateRawSelection();
    }
}

void runLoopRemoveSource(const RunLoopSource& source) {
    if (linux_backend::watchesEvdev())
        return wayland::runLoopRemoveSource(source);
    std::erase(x11::addedSources, source);
    x11::updateRawSelection();
}

void eventTapEnable(const MachPort& port, bool enable) {
    if (linux_backend::watchesEvdev())
        return wayland::eventTapEnable(port, enable);
    if (port) {
        port->enabled = enable && !port->lost;
        x11::updateRawSelection();
    }
}

bool eventTapIsEnabled(const MachPort& port) {
    return port && port->enabled;
}

// X11 has no secure input mode that hides keys from other clients' raw events.
bool isSecureEventInputEnabled() {
    return false;
}

// Linux does not defer a background process's timers.
void holdTriggerActivity(bool) {}

std::int64_t eventGetIntegerValueField(EventRef event, std::uint32_t field) {
    return field < 64 ? event->fields[field] : 0;
}
void eventSetIntegerValueField(EventRef event, std::uint32_t field, std::int64_t value) {
    if (field < 64) {
        event->fields[field] = value;
    }
}
std::uint64_t eventGetFlags(EventRef event) {
    return event->flags;
}
void eventSetFlags(EventRef event, std::uint64_t flags) {
    event->flags = flags;
}

} // namespace desktop
