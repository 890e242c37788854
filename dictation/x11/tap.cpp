// Key watching on X11: XInput2 raw key events from the root window, fed to the Linux key
// translator as the records of one keyboard and handed to the shared tap (linux/tap.cpp). Raw
// events carry no auto-repeat, so a held key repeats here with the server's repeat settings.
#include "backend.h"

#include "../event_codes.h"
#include "../linux/evdev_codes.h"
#include "../linux/key_translator.h"
#include "../linux/tap.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <ctime>
#include <deque>
#include <vector>

namespace desktop::x11 {

namespace {

using linux_backend::KeyEvent;
using linux_backend::xkbKeycodeOffset;

bool rawEventsSelected = false;

// The core keyboard, which merges every keyboard's keys, as the translator's one device.
constexpr int coreKeyboard = 0;
linux_backend::KeyTranslator translator;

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

std::uint64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

// An event's server time, milliseconds that wrap at 32 bits, as milliseconds of CLOCK_MONOTONIC:
// the X server on this machine counts that clock (Xorg and Xvfb, a coarse reading of it), so the
// time is the one a moment ago, or just ahead, that has those low 32 bits.
std::uint64_t monotonicFromServerTime(Time serverTime) {
    const std::uint64_t now = monotonicMilliseconds();
    const auto behind = static_cast<std::uint32_t>(now - serverTime);
    if (behind <= 0x7FFFFFFFu) {
        return now - behind;
    }
    return now + static_cast<std::uint32_t>(serverTime - now);
}

// Feeds one key record of the core keyboard; `value` as the kernel's: 0 up, 1 down, 2 repeat;
// `at` in milliseconds of CLOCK_MONOTONIC.
std::vector<KeyEvent> translate(unsigned keycode, int value, std::uint64_t at) {
    input_event record{};
    record.input_event_sec = static_cast<decltype(record.input_event_sec)>(at / 1000);
    record.input_event_usec = static_cast<decltype(record.input_event_usec)>(at % 1000 * 1000);
    record.type = EV_KEY;
    record.code = static_cast<std::uint16_t>(keycode - xkbKeycodeOffset);
    record.value = value;
    std::vector<KeyEvent> events;
    translator.feed(coreKeyboard, record, events);
    return events;
}

void scheduleRepeat(unsigned keycode, unsigned delayMs) {
    if (!repeatTimer) {
        repeatTimer = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    repeatingKeycode = keycode;
    repeatTimer->expires_after(std::chrono::milliseconds(delayMs));
    repeatTimer->async_wait([keycode](const asio::error_code& error) {
        if (error || repeatingKeycode != keycode) {
            return;
        }
        linux_backend::deliverKeys(translate(keycode, 2, monotonicMilliseconds()));
        if (repeatingKeycode == keycode) {
            scheduleRepeat(keycode, repeat.intervalMs);
        }
    });
}

void dropExpiredPostedKeys(Clock::time_point now) {
    while (!postedKeys.empty() && now - postedKeys.front().at > echoLifetime) {
        postedKeys.pop_front();
    }
}

bool isOwnEcho(unsigned keycode, bool press) {
    dropExpiredPostedKeys(Clock::now());
    const auto found = std::find_if(postedKeys.begin(), postedKeys.end(), [&](const PostedKey& k) {
        return k.keycode == keycode && k.press == press;
    });
    if (found == postedKeys.end()) {
        return false;
    }
    postedKeys.erase(found);
    return true;
}

void handleRawKey(unsigned keycode, bool press, Time serverTime) {
    if (isOwnEcho(keycode, press) || keycode < xkbKeycodeOffset) {
        return;
    }
    const auto events = translate(keycode, press ? 1 : 0, monotonicFromServerTime(serverTime));
    // As the server does: the key pressed last repeats, until it is released. Modifiers change
    // flags and never repeat.
    const bool isKey = !events.empty() && events.front().type != codes::flagsChanged;
    if (press && isKey) {
        if (keyRepeats(keycode)) {
            scheduleRepeat(keycode, repeat.delayMs);
        } else {
            stopRepeat();
        }
    } else if (!press && repeatingKeycode == keycode) {
        stopRepeat();
    }
    linux_backend::deliverKeys(events);
}

// What is held when watching starts, so that a release seen first clears the right bits.
void readHeldModifiers() {
    Display* display = x11::display();
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::vector<unsigned> held;
    for (unsigned keycode = xkbKeycodeOffset; keycode < 256; ++keycode) {
        if ((keys[keycode / 8] & (1 << (keycode % 8))) != 0) {
            held.push_back(keycode - xkbKeycodeOffset);
        }
    }
    translator.setHeld(coreKeyboard, held); // only the modifiers count
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        translator.setCapsLocked((state.locked_mods & LockMask) != 0);
    }
}

void updateRawSelection() {
    Display* display = x11::display();
    const bool wanted = linux_backend::keysWatched();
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
    translator.clear();
    postedKeys.clear();
    linux_backend::keysLost();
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
            const Time serverTime = raw->time;
            XFreeEventData(display, &event.xcookie);
            if (rawEventsSelected) {
                handleRawKey(keycode, press, serverTime);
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
    // Pruned here too: with no key watched no echo comes to prune the list, which would grow
    // with every paste for the helper's life.
    const auto now = Clock::now();
    dropExpiredPostedKeys(now);
    postedKeys.push_back({xKeycode, press, now});
}

bool canWatchKeys() {
    return x11::display() != nullptr && canWatchAndType();
}

bool watchKeys() {
    updateRawSelection();
    return true;
}

void stopWatchingKeys() {
    updateRawSelection();
}

} // namespace desktop::x11
