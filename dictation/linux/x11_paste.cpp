// The paste on X11: the keys the frontmost application pastes with, by its WM_CLASS (Control+V,
// Linux's paste shortcut, or what a terminal emulator or Emacs accepts), on the keys that type
// them in the keyboard's current group (XKB), pressed through XTest and held like a real
// keyboard's; for Shift+Insert, PRIMARY lent with the text first.
#include "backend.h"
#include "paste_hold.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace desktop::x11 {

namespace {

KeyCode keycodeFor(Display* display, KeySym keysym, unsigned evdevFallback) {
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    return keycode != 0 ? keycode : static_cast<KeyCode>(evdevFallback + xKeycodeOffset);
}

} // namespace

KeyCode keycodeTyping(Display* display, KeySym keysym, unsigned evdevFallback) {
    // The map is asked for afresh every time, so that a layout switched just before counts.
    XkbDescPtr map = xkbEventBase() >= 0
                         ? XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)
                         : nullptr;
    XkbStateRec state;
    std::optional<KeyCode> found;
    if (map != nullptr && XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        for (int keycode = map->min_key_code; keycode <= map->max_key_code && !found; ++keycode) {
            unsigned consumed = 0;
            KeySym typed = NoSymbol;
            if (XkbTranslateKeyCode(map, static_cast<KeyCode>(keycode),
                                    XkbBuildCoreState(0, state.group), &consumed, &typed) &&
                typed == keysym) {
                found = static_cast<KeyCode>(keycode);
            }
        }
    }
    if (map != nullptr) {
        XkbFreeKeyboard(map, 0, True);
    }
    return found ? *found : keycodeFor(display, keysym, evdevFallback);
}

namespace {

using linux_backend::longestHold;
using linux_backend::releaseDue;

// Java's toolkit thread queues its selection requests and sends them only when it flushes its
// output, at the latest when its poll times out, and the poll's timeout grows to half a second in
// an idle window; the press came before the request was made. A no-op ClientMessage wakes the
// thread but often not the flush; a PropertyNotify of WM_STATE, sent as an event only (the
// property stays as it is), has it read the property, a round trip, which sends what is queued.
// Until the text is fetched, one goes to the active window's client window this often; other
// toolkits read the unchanged WM_STATE and do nothing.
constexpr auto wakeInterval = std::chrono::milliseconds(5);

// The paste keystroke whose keys are down: the key and the modifier keys pressed with it. They
// come up when the hold is over; work that must not overtake them waits in `afterRelease`.
struct Keystroke {
    KeyCode key = 0;
    std::vector<KeyCode> modifiers;
    Clock::time_point pressed;
    bool watchesRead = false;              // a CLIPBOARD paste, whose read the helper sees
    std::optional<Clock::time_point> read; // when the target fetched the text
    Window wake = None;                    // the active client window, woken until the read
};
std::optional<Keystroke> keystroke;
std::uint64_t keystrokeNumber = 0; // one per keystroke, so that late callbacks know theirs
std::unique_ptr<asio::steady_timer> releaseTimer;
std::unique_ptr<asio::steady_timer> wakeTimer;
std::vector<std::function<void()>> afterRelease;

// A Shift+Insert paste waiting for the user's PRIMARY to be read, by its number.
std::optional<std::uint64_t> waiting;
std::uint64_t waitNumber = 0;

// Once the keys are up the target may still be at its paste: Chromium goes on with a paste that
// waited for an input event only at the release, and fetches the text again then. So work that
// must not overtake the paste waits, after the release, until the clipboard has had no request
// for a while, at most `longestSettle`.
constexpr auto quietAfterRelease = std::chrono::milliseconds(40);
constexpr auto longestSettle = std::chrono::milliseconds(200);
std::optional<Clock::time_point> settlingSince; // the release, while the target settles
Clock::time_point lastRequest;
std::unique_ptr<asio::steady_timer> settleTimer;

void fakeKey(Display* display, KeyCode keycode, bool press) {
    notePostedKey(keycode, press);
    XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
}

// Modifier keys that are down now on the core keyboard: keys bound to Shift, Control or
// Mod1..Mod5, whichever keyboard holds them.
std::vector<KeyCode> heldModifierKeys(Display* display) {
    std::vector<KeyCode> held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return held;
    }
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex) {
            continue;
        }
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
            if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0 &&
                std::find(held.begin(), held.end(), keycode) == held.end()) {
                held.push_back(keycode);
            }
        }
    }
    XFreeModifiermap(map);
    return held;
}

// The target must see exactly the paste's modifiers, whatever the user holds. XTest is a
// keyboard of its own beside the physical ones: each keeps its own pressed keys, and the core
// keyboard that applications read merges them. A key held on a physical keyboard cannot be
// lifted there; a press and release through XTest takes it off the core keyboard (the press
// is no news to the core keyboard, the release is) and leaves XTest's own keyboard with
// nothing down. Pressing such a key again afterwards would leave it down on XTest's keyboard
// after the user has let go, stuck: the next shortcut anyone types through XTest would carry
// it, and XTest's own press of it would be swallowed. So the keys stay lifted: one the user
// still holds counts again once it is pressed anew.
void liftHeldModifiers(Display* display) {
    for (const KeyCode keycode : heldModifierKeys(display)) {
        fakeKey(display, keycode, true);
        fakeKey(display, keycode, false);
    }
}

asio::steady_timer& timerIn(std::unique_ptr<asio::steady_timer>& slot) {
    if (!slot) {
        slot = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    return *slot;
}

// Runs the work that waited for the keystroke once the target has settled after the release.
void awaitSettling() {
    if (!settlingSince) {
        return;
    }
    if (keystroke) {
        settlingSince.reset(); // a new keystroke's release settles for both
        return;
    }
    const auto now = Clock::now();
    const auto quietAt = std::max(*settlingSince, lastRequest) + quietAfterRelease;
    const auto limit = *settlingSince + longestSettle;
    if (now < quietAt && now < limit) {
        auto& timer = timerIn(settleTimer);
        timer.expires_at(std::min(quietAt, limit));
        timer.async_wait([](const asio::error_code& error) {
            if (!error) {
                awaitSettling();
            }
        });
        return;
    }
    settlingSince.reset();
    for (auto& work : std::exchange(afterRelease, {})) {
        dispatchMain(std::move(work));
    }
}

// Lets go of the keystroke's keys now, key first, then its modifiers; the work that waited for
// that goes to the main loop once the target has settled. Without a display the keys went with
// the server.
void finishKeystroke(Display* display) {
    if (!keystroke) {
        return;
    }
    for (auto* timer : {&releaseTimer, &wakeTimer}) {
        if (*timer) {
            (*timer)->cancel();
        }
    }
    if (display != nullptr) {
        fakeKey(display, keystroke->key, false);
        for (auto it = keystroke->modifiers.rbegin(); it != keystroke->modifiers.rend(); ++it) {
            fakeKey(display, *it, false);
        }
        XFlush(display);
    }
    keystroke.reset();
    settlingSince = Clock::now();
    awaitSettling();
}

// The keystroke's keys come up when the hold is over, on the main loop, which stays free
// meanwhile. Set again when the read is seen.
void scheduleRelease() {
    if (!keystroke) {
        return;
    }
    auto& timer = timerIn(releaseTimer);
    timer.expires_at(releaseDue(keystroke->pressed, keystroke->watchesRead, keystroke->read));
    timer.async_wait([](const asio::error_code& error) {
        if (!error) {
            finishKeystroke(x11::display());
            scheduleEventDrain();
        }
    });
}

void wakeTarget(std::uint64_t number) {
    Display* display = x11::display();
    if (!keystroke || keystrokeNumber != number || keystroke->read || display == nullptr) {
        return;
    }
    XEvent event = {};
    event.xproperty.type = PropertyNotify;
    event.xproperty.window = keystroke->wake;
    event.xproperty.atom = atom("WM_STATE");
    event.xproperty.state = PropertyNewValue;
    event.xproperty.time = CurrentTime;
    // To the window's own client (an empty event mask).
    XSendEvent(display, keystroke->wake, False, NoEventMask, &event);
    XFlush(display);
    auto& timer = timerIn(wakeTimer);
    timer.expires_after(wakeInterval);
    timer.async_wait([number](const asio::error_code& error) {
        if (!error) {
            wakeTarget(number);
        }
    });
}

// Follows the target's fetch of the pasted text: the wake ends and the release comes due.
void watchRead(PasteboardObject& pasteboard, std::int64_t count) {
    const auto number = keystrokeNumber;
    keystroke->wake = activeClientWindow().value_or(None);
    keystroke->watchesRead = true;
    whenTextRead(pasteboard, count, std::chrono::duration<double>(longestHold).count(),
                 [number](bool) {
                     if (keystroke && keystrokeNumber == number) {
                         keystroke->read = Clock::now();
                         scheduleRelease();
                     }
                 });
    if (keystroke->wake != None) {
        wakeTarget(number);
    }
}

// Presses the paste's keys, after lifting the modifiers the user holds, for the contents at
// `count`; they come up after the hold. Only a CLIPBOARD paste's read can be seen: a terminal
// fetching the lent PRIMARY keeps the shortest hold.
void press(Display* display, PasteboardObject& pasteboard, PasteKeys paste, std::int64_t count) {
    finishKeystroke(display);
    Keystroke stroke;
    if (paste == PasteKeys::shiftInsertPrimary) {
        stroke.key = keycodeFor(display, XK_Insert, 110);
        stroke.modifiers.push_back(keycodeFor(display, XK_Shift_L, 42));
    } else {
        stroke.key = paste == PasteKeys::controlY ? keycodeTyping(display, XK_y, 21)
                                                  : keycodeTyping(display, XK_v, 47);
        stroke.modifiers.push_back(keycodeFor(display, XK_Control_L, 29));
        if (paste == PasteKeys::controlShiftV) {
            stroke.modifiers.push_back(keycodeFor(display, XK_Shift_L, 42));
        }
    }
    liftHeldModifiers(display);
    for (const KeyCode keycode : stroke.modifiers) {
        fakeKey(display, keycode, true);
    }
    fakeKey(display, stroke.key, true);
    stroke.pressed = Clock::now();
    keystroke = std::move(stroke);
    ++keystrokeNumber;
    if (paste != PasteKeys::shiftInsertPrimary) {
        watchRead(pasteboard, count);
    }
    scheduleRelease();
    XFlush(display);
    notePasteKeystroke(pasteboard, count);
    scheduleEventDrain();
}

// A paste that waited and then posted nothing: work held for it runs now.
void releaseAfterPaste() {
    if (!keystroke && !settlingSince) {
        for (auto& work : std::exchange(afterRelease, {})) {
            dispatchMain(std::move(work));
        }
    }
}

} // namespace

void noteSelectionRequest() {
    lastRequest = Clock::now();
}

void afterPasteKeystroke(std::function<void()> work) {
    if (keystroke || settlingSince || waiting) {
        afterRelease.push_back(std::move(work));
    } else {
        work();
    }
}

void postPaste(const PasteRequest& request) {
    waiting.reset(); // a paste still waiting for PRIMARY is given up: this one is newer
    Display* display = x11::display();
    if (display == nullptr || !canWatchAndType()) {
        releaseAfterPaste();
        return;
    }
    PasteboardObject& pasteboard = *request.pasteboard;
    const auto paste = frontmostPasteKeys();
    if (paste != PasteKeys::shiftInsertPrimary) {
        press(display, pasteboard, paste, request.changeCount);
        return;
    }
    if (auto saved = primaryToSave(pasteboard)) {
        lendPrimary(pasteboard, std::move(*saved));
        press(display, pasteboard, paste, request.changeCount);
        return;
    }
    // PRIMARY changed since the snapshot read it (or a burst went on without one): it is read
    // now, off the main thread, and the keys wait for it. Meanwhile only the focused
    // application's reads count, and work that must not overtake the paste waits too.
    const auto number = ++waitNumber;
    const auto window = activeClientWindow();
    waiting = number;
    notePasteKeystroke(pasteboard, request.changeCount);
    readSelection(
        "PRIMARY", [number, window, &pasteboard, count = request.changeCount](auto saved) {
            if (waiting != number) {
                return;
            }
            waiting.reset();
            Display* display = x11::display();
            // Another window has the focus, or the text is gone: no keys into what the core did not
            // check. The read it waits for times out.
            if (display == nullptr || connectionBroken() || activeClientWindow() != window ||
                changeCount(&pasteboard) != count) {
                releaseAfterPaste();
                return;
            }
            // A selection that could not be read in time is not given back, as with a failed read.
            lendPrimary(pasteboard, saved ? std::move(*saved) : std::vector<PasteboardItem>());
            press(display, pasteboard, PasteKeys::shiftInsertPrimary, count);
        });
}

} // namespace desktop::x11
