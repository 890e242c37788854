// Keyboard layout and synthetic keys on X11: XKB answers which keysym a key gives in the
// current group, and XTest posts the paste keystroke as Control+V, Linux's paste shortcut, or as
// the paste that the frontmost terminal emulator accepts.
#include "backend.h"
#include "backend_choice.h"

#include "../wayland/backend.h"

#include "../event_codes.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace desktop {

namespace {

constexpr std::int32_t paramErr = -50;
constexpr std::int32_t outputBufferTooSmall = -25340;

// Event flags (device-independent bits) and the keys that stand for them when posting.
constexpr std::uint64_t flagShift = 0x20000;
constexpr std::uint64_t flagControl = 0x40000;
constexpr std::uint64_t flagOption = 0x80000;
constexpr std::uint64_t flagCommand = 0x100000;

KeyCode keycodeFor(Display* display, KeySym keysym, unsigned evdevFallback) {
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    return keycode != 0 ? keycode : static_cast<KeyCode>(evdevFallback + x11::xKeycodeOffset);
}

// The lowest key that types `keysym` without modifiers in the keyboard's current group, as the
// key for "v" is found: layouts move letters (QWERTZ swaps Y and Z), and shortcuts go by the
// letter typed. Else any key that has it, else the evdev key.
KeyCode keycodeTyping(Display* display, KeySym keysym, unsigned evdevFallback) {
    XkbStateRec state;
    if (x11::xkbEventBase() >= 0 && XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        int minimum = 0;
        int maximum = 0;
        XDisplayKeycodes(display, &minimum, &maximum);
        for (int keycode = minimum; keycode <= maximum; ++keycode) {
            if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), state.group, 0) ==
                keysym) {
                return static_cast<KeyCode>(keycode);
            }
        }
    }
    return keycodeFor(display, keysym, evdevFallback);
}

// How long the paste keystroke's keys stay down. A real keyboard's key is down for tens of
// milliseconds, and toolkits rely on that: Chromium finishes a paste only at an input event that
// comes after it has fetched the text, so keys that are down and up within a millisecond leave
// its paste waiting for the user's next key or for the next clipboard owner, whose contents it
// then does not paste. So the keys come up once the target has fetched the text and a little
// more has passed, but not before the shortest hold, and not after the longest, well below the
// server's autorepeat delay (660 ms by default). A paste the helper cannot see read (PRIMARY
// lent to a terminal) keeps the shortest hold.
constexpr auto shortestHold = std::chrono::milliseconds(40);
constexpr auto holdAfterRead = std::chrono::milliseconds(30);
constexpr auto longestHold = std::chrono::milliseconds(250);

// Java's toolkit thread queues its selection requests and sends them only when it flushes its
// output, at the latest when its poll times out, and the poll's timeout grows to half a second in
// an idle window; the press came before the request was made. A no-op ClientMessage wakes the
// thread but often not the flush; a PropertyNotify of WM_STATE, sent as an event only (the
// property stays as it is), has it read the property, a round trip, which sends what is queued.
// Until the text is fetched, one goes to the active window's client window this often; other
// toolkits read the unchanged WM_STATE and do nothing.
constexpr auto wakeInterval = std::chrono::milliseconds(5);

using Clock = std::chrono::steady_clock;

// The keystroke in progress between a posted key-down and its key-up: the key the core asked
// for, the key pressed for it (Insert, for a Shift+Insert paste) and the modifier keys pressed
// with it. `released` once the core has posted the key-up: the releases are then due when the
// hold is over, and work that must not overtake them waits in `afterRelease`.
struct Keystroke {
    KeyCode requested = 0;
    KeyCode key = 0;
    std::vector<KeyCode> modifiers;
    Clock::time_point pressed;
    bool released = false;
    bool watchesRead = false;              // a CLIPBOARD paste, whose read the helper sees
    std::optional<Clock::time_point> read; // when the target fetched the text
    Window wake = None;                    // the active client window, woken until the read
};
std::optional<Keystroke> keystroke;
std::uint64_t keystrokeNumber = 0; // one per keystroke, so that late callbacks know theirs
std::unique_ptr<asio::steady_timer> releaseTimer;
std::unique_ptr<asio::steady_timer> wakeTimer;
std::vector<std::function<void()>> afterRelease;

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
    x11::notePostedKey(keycode, press);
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

// Once the core has let go of the keystroke, its keys come up when the hold is over, on the main
// loop, which stays free meanwhile. Set again when the read is seen.
void scheduleRelease() {
    if (!keystroke || !keystroke->released) {
        return;
    }
    auto due = keystroke->pressed + shortestHold;
    if (keystroke->watchesRead) {
        due = keystroke->read ? std::max(due, *keystroke->read + holdAfterRead)
                              : keystroke->pressed + longestHold;
        due = std::min(due, keystroke->pressed + longestHold);
    }
    auto& timer = timerIn(releaseTimer);
    timer.expires_at(due);
    timer.async_wait([](const asio::error_code& error) {
        if (!error) {
            finishKeystroke(x11::display());
            x11::scheduleEventDrain();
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
    event.xproperty.atom = x11::atom("WM_STATE");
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
void watchRead() {
    const auto number = keystrokeNumber;
    keystroke->wake = x11::activeClientWindow().value_or(None);
    keystroke->watchesRead = true;
    x11::whenTextRead(*generalPasteboard(), changeCount(generalPasteboard()),
                      std::chrono::duration<double>(longestHold).count(), [number](bool) {
                          if (keystroke && keystrokeNumber == number) {
                              keystroke->read = Clock::now();
                              scheduleRelease();
                          }
                      });
    if (keystroke->wake != None) {
        wakeTarget(number);
    }
}

void postKeyDown(Display* display, KeyCode key, std::uint64_t flags) {
    finishKeystroke(display);
    Keystroke stroke;
    stroke.requested = key;
    stroke.key = key;
    const auto paste =
        (flags & flagCommand) != 0 ? x11::frontmostPasteKeys() : x11::PasteKeys::controlV;
    if (paste == x11::PasteKeys::shiftInsertPrimary) {
        x11::lendPrimary(*generalPasteboard());
        stroke.key = keycodeFor(display, XK_Insert, 110);
        stroke.modifiers.push_back(keycodeFor(display, XK_Shift_L, 42));
    } else {
        if (paste == x11::PasteKeys::controlY) {
            stroke.key = keycodeTyping(display, XK_y, 21);
        }
        if ((flags & (flagCommand | flagControl)) != 0) {
            stroke.modifiers.push_back(keycodeFor(display, XK_Control_L, 29));
        }
        if ((flags & flagShift) != 0 || paste == x11::PasteKeys::controlShiftV) {
            stroke.modifiers.push_back(keycodeFor(display, XK_Shift_L, 42));
        }
        if ((flags & flagOption) != 0) {
            stroke.modifiers.push_back(keycodeFor(display, XK_Alt_L, 56));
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
    if ((flags & flagCommand) != 0 && paste != x11::PasteKeys::shiftInsertPrimary) {
        watchRead();
    }
}

void encodeUtf16(char32_t c, std::vector<char16_t>& out) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

} // namespace

namespace x11 {

void noteSelectionRequest() {
    lastRequest = Clock::now();
}

void afterPasteKeystroke(std::function<void()> work) {
    if ((keystroke && keystroke->released) || settlingSince) {
        afterRelease.push_back(std::move(work));
    } else {
        work();
    }
}

} // namespace x11

InputSource copyCurrentKeyboardLayoutInputSource() {
    if (linux_backend::usesWayland())
        return wayland::copyCurrentKeyboardLayoutInputSource();
    Display* display = x11::display();
    if (display == nullptr || x11::xkbEventBase() < 0) {
        return nullptr;
    }
    // Asked afresh every time, so that a layout switch counts for the next paste.
    XkbDescPtr description = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (description == nullptr) {
        x11::scheduleEventDrain();
        return nullptr;
    }
    auto source = std::make_shared<InputSourceObject>();
    source->description = description;
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        source->group = state.group;
    }
    x11::scheduleEventDrain();
    return source;
}

std::optional<KeyLayoutData> unicodeKeyLayoutData(const InputSource& source) {
    if (linux_backend::usesWayland())
        return wayland::unicodeKeyLayoutData(source);
    if (!source || source->description == nullptr) {
        return std::nullopt;
    }
    return KeyLayoutData{source.get(), sizeof(InputSourceObject)};
}

std::uint8_t keyboardType() {
    if (linux_backend::usesWayland())
        return wayland::keyboardType();
    return 0;
}

std::int32_t keyTranslate(const KeyLayoutData& layout, std::uint16_t virtualKeyCode, std::uint16_t,
                          std::uint32_t modifierKeyState, std::uint32_t, std::uint32_t,
                          std::uint32_t& deadKeyState, std::size_t capacity, std::size_t& length,
                          char16_t* output) {
    if (linux_backend::usesWayland())
        return wayland::keyTranslate(layout, virtualKeyCode, {}, modifierKeyState, {}, {},
                                     deadKeyState, capacity, length, output);
    length = 0;
    const auto* source = static_cast<const InputSourceObject*>(layout.bytes);
    if (source == nullptr || layout.length != sizeof(InputSourceObject) ||
        source->description == nullptr) {
        return paramErr;
    }
    const auto evdev = x11::evdevForMacKey(virtualKeyCode);
    if (!evdev) {
        return 0; // a key this keyboard does not have types nothing
    }
    const auto keycode = static_cast<KeyCode>(*evdev + x11::xKeycodeOffset);
    XkbDescPtr description = source->description;
    if (keycode < description->min_key_code || keycode > description->max_key_code) {
        return 0;
    }
    // Carbon modifier bits, shifted right by 8: Shift 2, Caps Lock 4, Option 8, Control 16.
    unsigned modifiers = 0;
    if (modifierKeyState & 2) {
        modifiers |= ShiftMask;
    }
    if (modifierKeyState & 4) {
        modifiers |= LockMask;
    }
    if (modifierKeyState & 8) {
        modifiers |= Mod5Mask; // the third level on XKB layouts
    }
    if (modifierKeyState & 16) {
        modifiers |= ControlMask;
    }
    unsigned consumed = 0;
    KeySym keysym = NoSymbol;
    if (!XkbTranslateKeyCode(description, keycode, XkbBuildCoreState(modifiers, source->group),
                             &consumed, &keysym) ||
        keysym == NoSymbol) {
        return 0;
    }
    if (keysym >= XK_dead_grave && keysym <= XK_dead_greek) {
        deadKeyState = static_cast<std::uint32_t>(keysym);
        return 0;
    }
    deadKeyState = 0;
    const char32_t character = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
    if (character == 0) {
        return 0;
    }
    std::vector<char16_t> units;
    encodeUtf16(character, units);
    if (units.size() > capacity) {
        return outputBufferTooSmall;
    }
    std::copy(units.begin(), units.end(), output);
    length = units.size();
    return 0;
}

EventSource eventSourceCreate(std::int32_t) {
    if (linux_backend::usesWayland())
        return wayland::eventSourceCreate({});
    if (x11::display() == nullptr || !x11::canWatchAndType()) {
        return nullptr;
    }
    return std::make_shared<EventSourceObject>();
}

Event createKeyboardEvent(const EventSource&, std::uint16_t virtualKeyCode, bool keyDown) {
    auto event = std::make_shared<EventObject>();
    event->type = keyDown ? codes::keyDown : codes::keyUp;
    event->fields[codes::keyboardEventKeycode] = virtualKeyCode;
    return event;
}

void eventPost(std::uint32_t, EventRef event) {
    if (linux_backend::usesWayland())
        return wayland::eventPost({}, event);
    Display* display = x11::display();
    if (event == nullptr || display == nullptr || !x11::canWatchAndType()) {
        return;
    }
    const auto virtualKeyCode =
        static_cast<std::uint16_t>(event->fields[codes::keyboardEventKeycode]);
    const auto evdev = x11::evdevForMacKey(virtualKeyCode);
    if (!evdev) {
        return;
    }
    const auto key = static_cast<KeyCode>(*evdev + x11::xKeycodeOffset);
    if (event->type == codes::keyDown) {
        postKeyDown(display, key, event->flags);
    } else if (event->type == codes::keyUp) {
        if (keystroke && keystroke->requested == key) {
            if (!keystroke->released) {
                keystroke->released = true;
                scheduleRelease();
            }
        } else {
            fakeKey(display, key, false);
        }
    }
    XFlush(display);
    x11::scheduleEventDrain();
}

} // namespace desktop
