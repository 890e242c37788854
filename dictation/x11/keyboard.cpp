// The keyboard of the paste on X11 (linux/paste.cpp presses and holds the keys): the keys that
// type the paste's letters in the keyboard's current group (XKB), pressed through XTest, the
// modifiers the user holds lifted first, and the target woken until it has fetched the text.
#include "backend.h"

#include "../linux/evdev_codes.h"
#include "../linux/paste.h"
#include "../linux/paste_hold.h"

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
    return keycode != 0 ? keycode
                        : static_cast<KeyCode>(evdevFallback + linux_backend::xkbKeycodeOffset);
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

// Java's toolkit thread queues its selection requests and sends them only when it flushes its
// output, at the latest when its poll times out, and the poll's timeout grows to half a second in
// an idle window; the press came before the request was made. A no-op ClientMessage wakes the
// thread but often not the flush; a PropertyNotify of WM_STATE, sent as an event only (the
// property stays as it is), has it read the property, a round trip, which sends what is queued.
// Until the text is fetched, one goes to the active window's client window this often; other
// toolkits read the unchanged WM_STATE and do nothing.
constexpr auto wakeInterval = std::chrono::milliseconds(5);

bool ready() {
    return x11::display() != nullptr && canWatchAndType();
}

std::vector<std::string> applicationNames(const PasteRequest&) {
    // Read afresh: the window the keys go to, not the application the core last asked about.
    return frontmostClassNames();
}

unsigned keyTyping(std::uint32_t keysym, unsigned evdevFallback) {
    return keycodeTyping(x11::display(), keysym, evdevFallback) - linux_backend::xkbKeycodeOffset;
}

unsigned keyFor(std::uint32_t keysym, unsigned evdevFallback) {
    return keycodeFor(x11::display(), keysym, evdevFallback) - linux_backend::xkbKeycodeOffset;
}

void fakeKey(Display* display, KeyCode keycode, bool press) {
    notePostedKey(keycode, press);
    XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
}

void sendKey(unsigned evdev, bool press) {
    // Without a display the keys went with the server.
    if (Display* display = x11::display()) {
        const auto keycode = static_cast<KeyCode>(evdev + linux_backend::xkbKeycodeOffset);
        // Before the press, so that a helper stopped or killed while the key is down leaves it
        // neither repeating nor down.
        guardKey(display, keycode, press, true);
        fakeKey(display, keycode, press);
    }
}

void flush() {
    if (Display* display = x11::display()) {
        XFlush(display);
    }
    scheduleEventDrain();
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
void liftHeldModifiers() {
    Display* display = x11::display();
    if (display == nullptr) {
        return;
    }
    for (const KeyCode keycode : heldModifierKeys(display)) {
        fakeKey(display, keycode, true);
        fakeKey(display, keycode, false);
    }
}

std::optional<std::uint64_t> focusedWindow() {
    return activeClientWindow();
}

// A client that grabs the keyboard (a popup menu, a launcher, a screen locker such as i3lock or
// xscreensaver once it locks) takes every key, whatever window the window manager calls active,
// and a trial grab of the helper's own fails while it does. Ours is let go at once; it reaches
// the focused window only as a focus change marked as a grab's, which toolkits pass over.
bool keyboardTakenElsewhere() {
    Display* display = x11::display();
    if (display == nullptr) {
        return false;
    }
    const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        XFlush(display);
        return false;
    }
    return status == AlreadyGrabbed || status == GrabFrozen;
}

void wakeTarget(Window window, std::uint64_t keystroke) {
    Display* display = x11::display();
    if (!linux_backend::pasteAwaitsFetch(keystroke) || display == nullptr) {
        return;
    }
    XEvent event = {};
    event.xproperty.type = PropertyNotify;
    event.xproperty.window = window;
    event.xproperty.atom = atom("WM_STATE");
    event.xproperty.state = PropertyNewValue;
    event.xproperty.time = CurrentTime;
    // To the window's own client (an empty event mask).
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    auto& wake = selections().wakeTimer;
    if (!wake) {
        wake = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    wake->expires_after(wakeInterval);
    wake->async_wait([window, keystroke](const asio::error_code& error) {
        if (!error) {
            wakeTarget(window, keystroke);
        }
    });
}

// Follows the target's fetch of the pasted text: the wake ends and the release comes due.
void watchPasteFetch(Pasteboard pasteboard, std::int64_t count, std::uint64_t keystroke) {
    const Window wake = activeClientWindow().value_or(None);
    whenTextRead(selections(pasteboard), count,
                 std::chrono::duration<double>(linux_backend::longestHold).count(),
                 [keystroke](bool) { linux_backend::notePasteTextFetched(keystroke); });
    if (wake != None) {
        wakeTarget(wake, keystroke);
    }
}

void notePasteKeystrokeOperation(Pasteboard pasteboard, std::int64_t count) {
    notePasteKeystroke(selections(pasteboard), count);
}

std::optional<std::vector<PasteboardItem>> primaryToSaveOperation(Pasteboard pasteboard) {
    return primaryToSave(selections(pasteboard));
}

void readPrimary(Pasteboard, std::function<void(std::vector<PasteboardItem>)> done) {
    readSelection("PRIMARY", [done = std::move(done)](auto saved) {
        done(saved ? std::move(*saved) : std::vector<PasteboardItem>());
    });
}

void lendPrimaryOperation(Pasteboard pasteboard, std::vector<PasteboardItem> saved) {
    lendPrimary(selections(pasteboard), std::move(saved));
}

} // namespace

const linux_backend::PasteKeyboard pasteKeyboard{
    .ready = ready,
    .applicationNames = applicationNames,
    .keyTyping = keyTyping,
    .keyFor = keyFor,
    .liftHeldModifiers = liftHeldModifiers,
    .sendKey = sendKey,
    .flush = flush,
    .focusedWindow = focusedWindow,
    .keyboardTakenElsewhere = keyboardTakenElsewhere,
    .watchPasteFetch = watchPasteFetch,
    // A terminal fetching the lent PRIMARY is not told apart from anyone else's request.
    .seesPrimaryFetch = false,
    .settlesAfterRelease = true,
    .needsFocusedWindow = false,
    .notePasteKeystroke = notePasteKeystrokeOperation,
    // Meanwhile only the focused application's reads count.
    .notePasteWaiting = notePasteKeystrokeOperation,
    .primaryToSave = primaryToSaveOperation,
    .readPrimary = readPrimary,
    .lendPrimary = lendPrimaryOperation,
};

} // namespace desktop::x11
