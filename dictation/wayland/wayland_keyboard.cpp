// The keyboard of the paste on Wayland (linux/paste.cpp presses and holds the keys): one virtual
// keyboard that lives as long as the helper. It has the keymap the compositor hands the seat's
// keyboard, so the key found there for "v" (xkbcommon) types "v" in the target too. A fresh
// virtual keyboard loses its first key in wlroots compositors, which is why it is made once and
// primed at the start.
#include "backend.h"
#include "connection.h"
#include "kde.h"

#include "../linux/evdev_codes.h"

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

constexpr unsigned keyLeftControl = 29;
constexpr unsigned keyLeftShift = 42;
constexpr unsigned keyLeftAlt = 56;
constexpr xkb_keycode_t evdevOffset = linux_backend::xkbKeycodeOffset;

KeyboardState& state() {
    return connection().keyboard;
}

std::uint32_t now() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Gives the virtual keyboard the keymap, through a sealed-size memory file as the protocol
// wants it.
void uploadKeymap() {
    if (state().virtualKeyboard == nullptr || state().keymapText.empty()) {
        return;
    }
    const int fd = ::memfd_create("veltara-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const std::size_t size = state().keymapText.size() + 1;
    if (::write(fd, state().keymapText.c_str(), size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return;
    }
    zwp_virtual_keyboard_v1_keymap(state().virtualKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);
}

// The seat's keymap as the helper's own keyboard has it: the keys a paste presses that would
// repeat (the keys typing v and y in the first layout, and Insert) do not. Wayland clients repeat
// a held key themselves, as the keymap says, so a helper stopped while its paste key is down
// would otherwise have the target paste again and again until it goes on.
std::string withoutPasteRepeat(xkb_keymap* keymap, std::string text);

void useKeymap(xkb_keymap* keymap) {
    if (keymap == nullptr) {
        return;
    }
    char* serialized = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (serialized == nullptr) {
        xkb_keymap_unref(keymap);
        return;
    }
    const std::string text = serialized;
    std::free(serialized);
    // Once the helper's own keyboard is the seat's, the seat hands its keymap back: giving it to
    // the virtual keyboard again would make the compositor send it to every client, the helper
    // included, round and round.
    if (text == state().keymapText) {
        xkb_keymap_unref(keymap);
        return;
    }
    if (state().userKeymap != nullptr) {
        xkb_keymap_unref(state().userKeymap);
    }
    state().userKeymap = keymap;
    // What the compositor will hand back is the keymap as xkbcommon writes it.
    std::string own = withoutPasteRepeat(keymap, text);
    if (xkb_keymap* compiled = xkb_keymap_new_from_string(
            state().context, own.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
        if (char* written = xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            own = written;
            std::free(written);
        }
        xkb_keymap_unref(compiled);
    } else {
        own = text;
    }
    if (own != state().keymapText) {
        state().keymapText = std::move(own);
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
    useKeymap(xkb_keymap_new_from_string(state().context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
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
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && state().seatKeyboard == nullptr) {
        state().seatKeyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(state().seatKeyboard, &keyboardListener, nullptr);
    }
}
void onName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{onCapabilities, onName};

std::uint32_t modifierMask(const char* name) {
    if (state().userKeymap == nullptr) {
        return 0;
    }
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(state().userKeymap, name);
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
    if (state().virtualKeyboard == nullptr) {
        kde::fakeKey(key, press); // KWin tracks the modifiers of its seat itself
        return;
    }
    zwp_virtual_keyboard_v1_key(state().virtualKeyboard, now(), key,
                                press ? WL_KEYBOARD_KEY_STATE_PRESSED
                                      : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (const std::uint32_t mask = maskOfKey(key)) {
        state().depressed = press ? (state().depressed | mask) : (state().depressed & ~mask);
        zwp_virtual_keyboard_v1_modifiers(state().virtualKeyboard, state().depressed, 0, 0, 0);
    }
}

// The evdev key that types `keysym` without modifiers in the keymap's first layout, the one the
// virtual keyboard types with: layouts move letters (Dvorak), and shortcuts go by the letter
// typed. Else `fallback`.
unsigned keyTyping(xkb_keysym_t keysym, unsigned fallback) {
    if (state().userKeymap == nullptr) {
        return fallback;
    }
    const xkb_keycode_t last = xkb_keymap_max_keycode(state().userKeymap);
    for (xkb_keycode_t keycode = xkb_keymap_min_keycode(state().userKeymap); keycode <= last;
         ++keycode) {
        const xkb_keysym_t* symbols = nullptr;
        if (keycode >= evdevOffset &&
            xkb_keymap_key_get_syms_by_level(state().userKeymap, keycode, 0, 0, &symbols) == 1 &&
            symbols[0] == keysym) {
            return keycode - evdevOffset;
        }
    }
    return fallback;
}

// The keys go through the virtual keyboard, or KWin's fake input.
bool hasKeyboard() {
    return state().virtualKeyboard != nullptr || kde::hasFakeInput();
}

std::string withoutPasteRepeat(xkb_keymap* keymap, std::string text) {
    const unsigned keys[] = {keyTyping(XKB_KEY_v, 47), keyTyping(XKB_KEY_y, 21), 110};
    for (const unsigned key : keys) {
        const char* name = xkb_keymap_key_get_name(keymap, key + evdevOffset);
        if (name == nullptr) {
            continue;
        }
        const std::string head = std::string("key <") + name + ">";
        const auto at = text.find(head);
        const auto open = at == std::string::npos ? at : text.find('{', at + head.size());
        const auto close = open == std::string::npos ? open : text.find("};", open);
        if (close == std::string::npos || text.find_first_not_of(" \t", at + head.size()) != open ||
            text.substr(open, close - open).find("repeat=") != std::string::npos) {
            continue;
        }
        text.insert(open + 1, " repeat= No,");
    }
    return text;
}

bool ready() {
    return offersProtocols() && hasKeyboard();
}

std::vector<std::string> applicationNames(const PasteRequest& request) {
    if (request.application && request.application->bundleIdentifier) {
        return {*request.application->bundleIdentifier};
    }
    return {};
}

// The modifiers and Insert sit where the evdev codes say on every layout the virtual keyboard is
// given.
unsigned keyFor(std::uint32_t, unsigned evdev) {
    return evdev;
}

std::optional<std::uint64_t> focusedWindow() {
    if (const std::uint64_t toplevel = frontmostToplevel()) {
        return toplevel;
    }
    return std::nullopt;
}

void notePasteKeystrokeOperation(Pasteboard, std::int64_t count) {
    notePasteKeystroke(count);
}

std::optional<std::vector<PasteboardItem>> primaryToSaveOperation(Pasteboard) {
    return primaryToSave();
}

void readPrimaryOperation(Pasteboard, std::function<void(std::vector<PasteboardItem>)> done) {
    readPrimary(std::move(done));
}

void lendPrimaryOperation(Pasteboard, std::vector<PasteboardItem> saved) {
    lendPrimary(std::move(saved));
}

} // namespace

const linux_backend::PasteKeyboard pasteKeyboard{
    .ready = ready,
    .applicationNames = applicationNames,
    .keyTyping = keyTyping,
    .keyFor = keyFor,
    // The virtual keyboard is a keyboard of its own: the compositor gives the target only its
    // modifiers.
    .liftHeldModifiers = nullptr,
    .sendKey = sendKey,
    .flush = flush,
    .focusedWindow = focusedWindow,
    // A client cannot see another's keyboard grab or the compositor's lock here.
    .keyboardTakenElsewhere = nullptr,
    // The clipboard reports the data-control `send` of the text itself.
    .watchPasteFetch = nullptr,
    .seesPrimaryFetch = true,
    .settlesAfterRelease = false,
    .needsFocusedWindow = true,
    .notePasteKeystroke = notePasteKeystrokeOperation,
    .notePasteWaiting = nullptr,
    .primaryToSave = primaryToSaveOperation,
    .readPrimary = readPrimaryOperation,
    .lendPrimary = lendPrimaryOperation,
};

void keyboardConnected() {
    if (state().context == nullptr) {
        state().context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    }
    if (globals().seat != nullptr) {
        wl_seat_add_listener(globals().seat, &seatListener, nullptr);
    }
}

void keyboardReady() {
    if (state().userKeymap == nullptr && state().context != nullptr) {
        // No keyboard on the seat yet: the layout the environment names (XKB_DEFAULT_*), else
        // the system's default.
        useKeymap(xkb_keymap_new_from_names(state().context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(globals().virtualKeyboardManager);
    if (manager == nullptr || globals().seat == nullptr || state().virtualKeyboard != nullptr) {
        return;
    }
    state().virtualKeyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, globals().seat);
    uploadKeymap();
    // The compositor takes a fresh keyboard's first event to make it the seat's keyboard; let
    // that be a modifier state of nothing held rather than the first paste's Control. (A key
    // that types nothing, sent here instead, made foot ignore the first paste.)
    zwp_virtual_keyboard_v1_modifiers(state().virtualKeyboard, 0, 0, 0, 0);
    flush();
}

bool canPostKeystrokes() {
    return ready();
}

} // namespace desktop::wayland
