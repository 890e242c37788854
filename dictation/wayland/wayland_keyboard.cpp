// Keyboard layout and synthetic keys on Wayland. The layout is the keymap the compositor hands
// the seat's keyboard (xkbcommon answers which keysym a key gives); the paste keystroke goes
// through one virtual keyboard that lives as long as the helper, with that same keymap, so that
// the key the core found for "v" types "v" in the target too. A fresh virtual keyboard loses its
// first key in wlroots compositors, which is why it is made once and primed at the start.
#include "backend.h"

#include "../event_codes.h"
#include "../linux/backend.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace desktop::wayland {

namespace {

constexpr std::int32_t paramErr = -50;
constexpr std::int32_t outputBufferTooSmall = -25340;

constexpr std::uint64_t flagShift = 0x20000;
constexpr std::uint64_t flagControl = 0x40000;
constexpr std::uint64_t flagOption = 0x80000;
constexpr std::uint64_t flagCommand = 0x100000;

constexpr unsigned keyLeftControl = 29;
constexpr unsigned keyLeftShift = 42;
constexpr unsigned keyLeftAlt = 56;
constexpr unsigned keyInsert = 110;

xkb_context* context = nullptr;
xkb_keymap* userKeymap = nullptr; // the seat keyboard's, or the default one
std::string keymapText;           // what the virtual keyboard was given
wl_keyboard* seatKeyboard = nullptr;
zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;

struct Keystroke {
    unsigned requested = 0;
    unsigned key = 0;
    std::vector<unsigned> modifiers;
};
std::optional<Keystroke> keystroke;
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
    zwp_virtual_keyboard_v1_key(virtualKeyboard, now(), key,
                                press ? WL_KEYBOARD_KEY_STATE_PRESSED
                                      : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (const std::uint32_t mask = maskOfKey(key)) {
        depressed = press ? (depressed | mask) : (depressed & ~mask);
        zwp_virtual_keyboard_v1_modifiers(virtualKeyboard, depressed, 0, 0, 0);
    }
}

void finishKeystroke() {
    if (!keystroke) {
        return;
    }
    sendKey(keystroke->key, false);
    for (auto it = keystroke->modifiers.rbegin(); it != keystroke->modifiers.rend(); ++it) {
        sendKey(*it, false);
    }
    keystroke.reset();
}

void postKeyDown(unsigned key, std::uint64_t flags) {
    finishKeystroke();
    Keystroke stroke;
    stroke.requested = key;
    stroke.key = key;
    const auto paste =
        (flags & flagCommand) != 0 ? pasteKeysForAppId(frontmostAppId()) : PasteKeys::controlV;
    if (paste == PasteKeys::shiftInsertPrimary) {
        lendPrimary();
        stroke.key = keyInsert;
        stroke.modifiers.push_back(keyLeftShift);
    } else {
        if ((flags & (flagCommand | flagControl)) != 0) {
            stroke.modifiers.push_back(keyLeftControl);
        }
        if ((flags & flagShift) != 0 || paste == PasteKeys::controlShiftV) {
            stroke.modifiers.push_back(keyLeftShift);
        }
        if ((flags & flagOption) != 0) {
            stroke.modifiers.push_back(keyLeftAlt);
        }
    }
    for (const unsigned modifier : stroke.modifiers) {
        sendKey(modifier, true);
    }
    sendKey(stroke.key, true);
    keystroke = std::move(stroke);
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

InputSource copyCurrentKeyboardLayoutInputSource() {
    globals();
    if (userKeymap == nullptr) {
        return nullptr;
    }
    auto source = std::make_shared<InputSourceObject>();
    source->keymap = xkb_keymap_ref(userKeymap);
    return source;
}

std::optional<KeyLayoutData> unicodeKeyLayoutData(const InputSource& source) {
    if (!source || source->keymap == nullptr) {
        return std::nullopt;
    }
    return KeyLayoutData{source.get(), sizeof(InputSourceObject)};
}

std::uint8_t keyboardType() {
    return 0;
}

std::int32_t keyTranslate(const KeyLayoutData& layout, std::uint16_t virtualKeyCode, std::uint16_t,
                          std::uint32_t modifierKeyState, std::uint32_t, std::uint32_t,
                          std::uint32_t& deadKeyState, std::size_t capacity, std::size_t& length,
                          char16_t* output) {
    length = 0;
    const auto* source = static_cast<const InputSourceObject*>(layout.bytes);
    if (source == nullptr || layout.length != sizeof(InputSourceObject) ||
        source->keymap == nullptr) {
        return paramErr;
    }
    const auto evdev = x11::evdevForMacKey(virtualKeyCode);
    if (!evdev) {
        return 0;
    }
    xkb_keymap* keymap = source->keymap;
    const auto mask = [keymap](const char* name) -> std::uint32_t {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
        return index == XKB_MOD_INVALID ? 0 : (1u << index);
    };
    // Carbon modifier bits, shifted right by 8: Shift 2, Caps Lock 4, Option 8, Control 16.
    std::uint32_t modifiers = 0;
    if (modifierKeyState & 2) {
        modifiers |= mask(XKB_MOD_NAME_SHIFT);
    }
    if (modifierKeyState & 4) {
        modifiers |= mask(XKB_MOD_NAME_CAPS);
    }
    if (modifierKeyState & 8) {
        modifiers |= mask("Mod5"); // the third level on XKB layouts
    }
    if (modifierKeyState & 16) {
        modifiers |= mask(XKB_MOD_NAME_CTRL);
    }
    xkb_state* state = xkb_state_new(keymap);
    if (state == nullptr) {
        return paramErr;
    }
    xkb_state_update_mask(state, modifiers, 0, 0, 0, 0,
                          static_cast<xkb_layout_index_t>(source->group));
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, *evdev + x11::xKeycodeOffset);
    xkb_state_unref(state);
    if (keysym == XKB_KEY_NoSymbol) {
        return 0;
    }
    if (keysym >= XKB_KEY_dead_grave && keysym <= XKB_KEY_dead_greek) {
        deadKeyState = keysym;
        return 0;
    }
    deadKeyState = 0;
    const char32_t character = xkb_keysym_to_utf32(keysym);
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

bool canPostKeystrokes() {
    return offersProtocols() && virtualKeyboard != nullptr;
}

EventSource eventSourceCreate(std::int32_t) {
    if (!offersProtocols() || virtualKeyboard == nullptr) {
        return nullptr;
    }
    return std::make_shared<EventSourceObject>();
}

void eventPost(std::uint32_t, EventRef event) {
    if (event == nullptr || !offersProtocols() || virtualKeyboard == nullptr) {
        return;
    }
    const auto virtualKeyCode =
        static_cast<std::uint16_t>(event->fields[codes::keyboardEventKeycode]);
    const auto evdev = x11::evdevForMacKey(virtualKeyCode);
    if (!evdev) {
        return;
    }
    if (event->type == codes::keyDown) {
        postKeyDown(*evdev, event->flags);
    } else if (event->type == codes::keyUp) {
        if (keystroke && keystroke->requested == *evdev) {
            finishKeystroke();
        } else {
            sendKey(*evdev, false);
        }
    }
    flush();
}

} // namespace desktop::wayland
