// The paste's keyboard on GNOME: the remote-desktop session's. The shared paste (linux/paste.cpp)
// names its keys by evdev code; they go out as the keysyms those keys carry on a US layout, so
// that GNOME finds each on the user's own layout (the key that types "v" there), and any other
// key by its code.
#include "backend.h"

#include <systemd/sd-bus.h>

#include <linux/input-event-codes.h>

namespace desktop::gnome {

namespace {

std::optional<std::uint32_t> keysymOf(unsigned evdev) {
    switch (evdev) {
    case KEY_V:
        return 0x0076; // v
    case KEY_Y:
        return 0x0079; // y
    case KEY_INSERT:
        return 0xff63;
    case KEY_LEFTSHIFT:
        return 0xffe1;
    case KEY_LEFTCTRL:
        return 0xffe3;
    case KEY_LEFTALT:
        return 0xffe9;
    default:
        return std::nullopt;
    }
}

void sendKey(unsigned evdev, bool press) {
    if (const auto keysym = keysymOf(evdev)) {
        callSession("NotifyKeyboardKeysym", [keysym, press](sd_bus_message* m) {
            sd_bus_message_append(m, "ub", *keysym, press ? 1 : 0);
        });
        return;
    }
    callSession("NotifyKeyboardKeycode", [evdev, press](sd_bus_message* m) {
        sd_bus_message_append(m, "ub", evdev, press ? 1 : 0);
    });
}

void flush() {} // every call is answered before the next goes out

bool ready() {
    return canPostKeystrokes();
}

std::vector<std::string> applicationNames(const PasteRequest& request) {
    if (request.application && request.application->bundleIdentifier) {
        return {*request.application->bundleIdentifier};
    }
    return {};
}

// The keysym goes out, not the key: the fallback stands for it (sendKey).
unsigned keyTyping(std::uint32_t, unsigned evdev) {
    return evdev;
}

std::optional<std::uint64_t> focusedWindow() {
    if (const auto focused = gnome::focusedWindow()) {
        return focused->window;
    }
    return std::nullopt;
}

void notePasteKeystrokeOperation(Pasteboard, std::int64_t count) {
    notePasteKeystroke(count);
}

// The session has no primary selection: nothing is lent, nothing given back.
std::optional<std::vector<PasteboardItem>> primaryToSave(Pasteboard) {
    return std::vector<PasteboardItem>{};
}

void readPrimary(Pasteboard, std::function<void(std::vector<PasteboardItem>)> done) {
    dispatchMain([done = std::move(done)] { done({}); });
}

// The table hands the saved selection over by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void lendPrimary(Pasteboard, std::vector<PasteboardItem>) {}

} // namespace

const linux_backend::PasteKeyboard pasteKeyboard{
    .ready = ready,
    .applicationNames = applicationNames,
    .keyTyping = keyTyping,
    .keyFor = keyTyping,
    // The session's keyboard is one of its own: GNOME merges only its modifiers.
    .liftHeldModifiers = nullptr,
    .sendKey = sendKey,
    .flush = flush,
    .focusedWindow = focusedWindow,
    // Not asked of the shell yet (its screen shield's state on the session bus).
    .keyboardTakenElsewhere = nullptr,
    // The clipboard reports the first transfer of the text after the keys itself.
    .watchPasteFetch = nullptr,
    .seesPrimaryFetch = false,
    .settlesAfterRelease = false,
    .needsFocusedWindow = false,
    .notePasteKeystroke = notePasteKeystrokeOperation,
    .notePasteWaiting = nullptr,
    .primaryToSave = primaryToSave,
    .readPrimary = readPrimary,
    .lendPrimary = lendPrimary,
};

} // namespace desktop::gnome
