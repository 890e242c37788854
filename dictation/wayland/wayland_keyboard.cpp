// The paste on Wayland: the keys the frontmost application pastes with, by its app_id, through
// one virtual keyboard that lives as long as the helper. It has the keymap the compositor hands
// the seat's keyboard, so the key found there for "v" (xkbcommon) types "v" in the target too. A
// fresh virtual keyboard loses its first key in wlroots compositors, which is why it is made once
// and primed at the start. The keys are held like a real keyboard's, and a Shift+Insert paste
// may wait, with the main loop free, for the user's primary selection to be read first.
#include "backend.h"
#include "kde.h"

#include "../linux/backend.h"
#include "../linux/paste_hold.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace desktop::wayland {

namespace {

constexpr unsigned keyV = 47;
constexpr unsigned keyLeftControl = 29;
constexpr unsigned keyLeftShift = 42;
constexpr unsigned keyLeftAlt = 56;
constexpr unsigned keyInsert = 110;
// Evdev key codes are xkbcommon's minus this.
constexpr xkb_keycode_t evdevOffset = 8;

xkb_context* context = nullptr;
xkb_keymap* userKeymap = nullptr; // the seat keyboard's, or the default one
std::string keymapText;           // what the virtual keyboard was given
wl_keyboard* seatKeyboard = nullptr;
zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;

std::uint32_t depressed = 0; // the modifier mask of the keys the helper holds down

std::uint32_t now() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Gives the virtual keyboard the keymap, through a sealed-size memory file as the protocol
// wants it.
void uploadKeymap() {
    if (virtualKeyboard == nullptr || keymapText.empty()) {
        return;
    }
    const int fd = ::memfd_create("veltara-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const std::size_t size = keymapText.size() + 1;
    if (::write(fd, keymapText.c_str(), size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return;
    }
    zwp_virtual_keyboard_v1_keymap(virtualKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);
}

void useKeymap(xkb_keymap* keymap) {
    if (keymap == nullptr) {
        return;
    }
    if (userKeymap != nullptr) {
        xkb_keymap_unref(userKeymap);
    }
    userKeymap = keymap;
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (text == nullptr) {
        return;
    }
    // Once the helper's own keyboard is the seat's, the seat hands its keymap back: giving it to
    // the virtual keyboard again would make the compositor send it to every client, the helper
    // included, round and round.
    const bool changed = keymapText != text;
    keymapText = text;
    std::free(text);
    if (changed) {
        uploadKeymap();
    }
}

void onKeymap(void*, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
        ::close(fd);
        return;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return;
    }
    const std::string text(static_cast<const char*>(mapped),
                           strnlen(static_cast<const char*>(mapped), size));
    ::munmap(mapped, size);
    useKeymap(xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS));
}
void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}
void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener keyboardListener{onKeymap, onEnter,     onLeave,
                                            onKey,    onModifiers, onRepeatInfo};

void onCapabilities(void*, wl_seat* seat, std::uint32_t capabilities) {
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && seatKeyboard == nullptr) {
        seatKeyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(seatKeyboard, &keyboardListener, nullptr);
    }
}
void onName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{onCapabilities, onName};

std::uint32_t modifierMask(const char* name) {
    if (userKeymap == nullptr) {
        return 0;
    }
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(userKeymap, name);
    return index == XKB_MOD_INVALID ? 0 : (1u << index);
}

std::uint32_t maskOfKey(unsigned key) {
    switch (key) {
    case keyLeftControl:
        return modifierMask(XKB_MOD_NAME_CTRL);
    case keyLeftShift:
        return modifierMask(XKB_MOD_NAME_SHIFT);
    case keyLeftAlt:
        return modifierMask(XKB_MOD_NAME_ALT);
    default:
        return 0;
    }
}

void sendKey(unsigned key, bool press) {
    if (virtualKeyboard == nullptr) {
        kde::fakeKey(key, press); // KWin tracks the modifiers of its seat itself
        return;
    }
    zwp_virtual_keyboard_v1_key(virtualKeyboard, now(), key,
                                press ? WL_KEYBOARD_KEY_STATE_PRESSED
                                      : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (const std::uint32_t mask = maskOfKey(key)) {
        depressed = press ? (depressed | mask) : (depressed & ~mask);
        zwp_virtual_keyboard_v1_modifiers(virtualKeyboard, depressed, 0, 0, 0);
    }
}

// The evdev key that types `keysym` without modifiers in the keymap's first layout, the one the
// virtual keyboard types with: layouts move letters (Dvorak), and shortcuts go by the letter
// typed. Else `fallback`.
unsigned keyTyping(xkb_keysym_t keysym, unsigned fallback) {
    if (userKeymap == nullptr) {
        return fallback;
    }
    const xkb_keycode_t last = xkb_keymap_max_keycode(userKeymap);
    for (xkb_keycode_t keycode = xkb_keymap_min_keycode(userKeymap); keycode <= last; ++keycode) {
        const xkb_keysym_t* symbols = nullptr;
        if (keycode >= evdevOffset &&
            xkb_keymap_key_get_syms_by_level(userKeymap, keycode, 0, 0, &symbols) == 1 &&
            symbols[0] == keysym) {
            return keycode - evdevOffset;
        }
    }
    return fallback;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct TerminalPaste {
    std::string_view appId; // in lower case
    PasteKeys keys;
};
// Terminal emulators by app_id (XWayland windows carry their WM_CLASS class there) and the paste
// their default bindings accept; every other application gets Control+V.
constexpr TerminalPaste terminalPastes[] = {
    // Stock xterm and urxvt bind no key to the clipboard; Shift+Insert pastes PRIMARY.
    {"xterm", PasteKeys::shiftInsertPrimary},
    {"uxterm", PasteKeys::shiftInsertPrimary},
    {"urxvt", PasteKeys::shiftInsertPrimary},
    {"rxvt-unicode", PasteKeys::shiftInsertPrimary},
    {"rxvt", PasteKeys::shiftInsertPrimary},
    // xfce4-terminal asks before a multi-line Control+Shift+V paste, not before Shift+Insert.
    {"xfce4-terminal", PasteKeys::shiftInsertPrimary},
    // The VTE family.
    {"org.gnome.terminal", PasteKeys::controlShiftV},
    {"gnome-terminal", PasteKeys::controlShiftV},
    {"gnome-terminal-server", PasteKeys::controlShiftV},
    {"org.gnome.console", PasteKeys::controlShiftV},
    {"kgx", PasteKeys::controlShiftV},
    {"lxterminal", PasteKeys::controlShiftV},
    {"mate-terminal", PasteKeys::controlShiftV},
    {"com.gexperts.tilix", PasteKeys::controlShiftV},
    {"tilix", PasteKeys::controlShiftV},
    {"terminator", PasteKeys::controlShiftV},
    {"sakura", PasteKeys::controlShiftV},
    // The others that paste the clipboard with Control+Shift+V.
    {"org.kde.konsole", PasteKeys::controlShiftV},
    {"konsole", PasteKeys::controlShiftV},
    {"kitty", PasteKeys::controlShiftV},
    {"alacritty", PasteKeys::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::controlShiftV},
    {"wezterm", PasteKeys::controlShiftV},
    {"foot", PasteKeys::controlShiftV},
    {"footclient", PasteKeys::controlShiftV},
    {"st", PasteKeys::controlShiftV},
    {"st-256color", PasteKeys::controlShiftV},
    {"qterminal", PasteKeys::controlShiftV},
    {"terminology", PasteKeys::controlShiftV},
};

using Clock = std::chrono::steady_clock;

// The keys are held as on X11 (linux/paste_hold.h); the data-control `send` of the text stands for
// the target's fetch.
using linux_backend::releaseDue;

// The paste keystroke whose keys are down; work that must not overtake it waits in
// `afterRelease`.
struct Keystroke {
    unsigned key = 0;
    std::vector<unsigned> modifiers;
    Clock::time_point pressed;
    std::optional<Clock::time_point> requested; // the first request for the text since
};
std::optional<Keystroke> keystroke;
std::unique_ptr<asio::steady_timer> releaseTimer;
std::vector<std::function<void()>> afterRelease;

// A Shift+Insert paste waiting for the user's primary selection to be read, by its number.
std::optional<std::uint64_t> waiting;
std::uint64_t waitNumber = 0;

void runAfterRelease() {
    if (!keystroke && !waiting) {
        for (auto& work : std::exchange(afterRelease, {})) {
            dispatchMain(std::move(work));
        }
    }
}

// Lets go of the keystroke's keys now, key first, then its modifiers.
void finishKeystroke() {
    if (!keystroke) {
        return;
    }
    if (releaseTimer) {
        releaseTimer->cancel();
    }
    sendKey(keystroke->key, false);
    for (auto it = keystroke->modifiers.rbegin(); it != keystroke->modifiers.rend(); ++it) {
        sendKey(*it, false);
    }
    flush();
    keystroke.reset();
    runAfterRelease();
}

// The keys come up when the hold is over, on the main loop, which stays free meanwhile. Set again
// when the text is asked for.
void scheduleRelease() {
    if (!keystroke) {
        return;
    }
    if (!releaseTimer) {
        releaseTimer = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    releaseTimer->expires_at(releaseDue(keystroke->pressed, true, keystroke->requested));
    releaseTimer->async_wait([](const asio::error_code& error) {
        if (!error) {
            finishKeystroke();
        }
    });
}

// Presses the paste's keys for the contents at `count`; they come up after the hold.
void press(PasteKeys paste, std::int64_t count) {
    finishKeystroke();
    Keystroke stroke;
    stroke.key = keyTyping(XKB_KEY_v, keyV);
    stroke.modifiers = {keyLeftControl};
    if (paste == PasteKeys::shiftInsertPrimary) {
        stroke.key = keyInsert;
        stroke.modifiers = {keyLeftShift};
    } else if (paste == PasteKeys::controlShiftV) {
        stroke.modifiers.push_back(keyLeftShift);
    }
    for (const unsigned modifier : stroke.modifiers) {
        sendKey(modifier, true);
    }
    sendKey(stroke.key, true);
    stroke.pressed = Clock::now();
    keystroke = std::move(stroke);
    scheduleRelease();
    flush();
    notePasteKeystroke(count);
}

} // namespace

PasteKeys pasteKeysForAppId(const std::optional<std::string>& appId) {
    if (!appId) {
        return PasteKeys::controlV;
    }
    const std::string name = lower(*appId);
    for (const auto& terminal : terminalPastes) {
        if (terminal.appId == name) {
            return terminal.keys;
        }
    }
    return PasteKeys::controlV;
}

void keyboardConnected() {
    if (context == nullptr) {
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    }
    if (globals().seat != nullptr) {
        wl_seat_add_listener(globals().seat, &seatListener, nullptr);
    }
}

void keyboardReady() {
    if (userKeymap == nullptr && context != nullptr) {
        // No keyboard on the seat yet: the layout the environment names (XKB_DEFAULT_*), else
        // the system's default.
        useKeymap(xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(globals().virtualKeyboardManager);
    if (manager == nullptr || globals().seat == nullptr || virtualKeyboard != nullptr) {
        return;
    }
    virtualKeyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, globals().seat);
    uploadKeymap();
    // The compositor takes a fresh keyboard's first event to make it the seat's keyboard; let
    // that be a modifier state of nothing held rather than the first paste's Control. (A key
    // that types nothing, sent here instead, made foot ignore the first paste.)
    zwp_virtual_keyboard_v1_modifiers(virtualKeyboard, 0, 0, 0, 0);
    flush();
}

// Whether the paste has keys to press: the virtual keyboard, or KWin's fake input.
bool hasKeyboard() {
    return virtualKeyboard != nullptr || kde::hasFakeInput();
}

bool canPostKeystrokes() {
    return offersProtocols() && hasKeyboard();
}

void postPaste(const PasteRequest& request) {
    waiting.reset(); // a paste still waiting for the primary selection is given up: this is newer
    if (!offersProtocols() || !hasKeyboard()) {
        runAfterRelease();
        return;
    }
    const auto paste = pasteKeysForAppId(request.application ? request.application->bundleIdentifier
                                                             : std::nullopt);
    if (paste != PasteKeys::shiftInsertPrimary) {
        press(paste, request.changeCount);
        return;
    }
    if (auto saved = primaryToSave()) {
        lendPrimary(std::move(*saved));
        press(paste, request.changeCount);
        return;
    }
    // Another client owns the primary selection: it is read off the main thread, and the keys
    // wait for it, into the window the core checked only, while the text is still the helper's.
    const auto number = ++waitNumber;
    const std::uint64_t window = frontmostToplevel();
    waiting = number;
    readPrimary([number, window, count = request.changeCount](std::vector<PasteboardItem> saved) {
        if (waiting != number) {
            return;
        }
        waiting.reset();
        // No keys into what the core did not check; the read it waits for times out.
        if (!offersProtocols() || !hasKeyboard() || window == 0 ||
            frontmostToplevel() != window || changeCount(nullptr) != count) {
            runAfterRelease();
            return;
        }
        // A selection that could not be read in time is not given back, as with a failed read.
        lendPrimary(std::move(saved));
        press(PasteKeys::shiftInsertPrimary, count);
    });
}

void notePasteTextRequested() {
    if (keystroke && !keystroke->requested) {
        keystroke->requested = Clock::now();
        scheduleRelease();
    }
}

void releasePasteKeys() {
    waiting.reset();
    finishKeystroke();
}

bool pasteWaiting() {
    return waiting.has_value();
}

void afterPasteKeystroke(std::function<void()> work) {
    if (keystroke || waiting) {
        afterRelease.push_back(std::move(work));
    } else {
        work();
    }
}

} // namespace desktop::wayland
