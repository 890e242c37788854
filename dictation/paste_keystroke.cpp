#include "paste_keystroke.h"

#include "desktop.h"
#include "event_codes.h"

#include <optional>

namespace {

constexpr std::uint16_t keyActionDisplay = 3; // kUCKeyActionDisplay
constexpr std::uint32_t noModifier = 0;
constexpr std::uint32_t commandModifier = 1; // cmdKey >> 8
constexpr std::int32_t eventSourceStateCombined = 0;
constexpr std::uint32_t hidEventTap = 0;

// The lowest key code that types exactly one lower-case "v" under `modifierKeyState`.
std::optional<std::uint16_t> keyTypingV(const desktop::KeyLayoutData& layout,
                                        std::uint32_t modifierKeyState) {
    for (std::uint16_t key = 0; key <= 127; ++key) {
        // A fresh dead-key state per key: a dead key must not colour the next key's output.
        std::uint32_t deadKeyState = 0;
        std::size_t length = 0;
        char16_t output[4] = {};
        const std::int32_t status =
            desktop::keyTranslate(layout, key, keyActionDisplay, modifierKeyState,
                                  desktop::keyboardType(), 0, deadKeyState, 4, length, output);
        if (status == 0 && length == 1 && output[0] == u'v') {
            return key;
        }
    }
    return std::nullopt;
}

} // namespace

std::uint16_t keyCodeForV() {
    const auto source = desktop::copyCurrentKeyboardLayoutInputSource();
    if (!source) {
        return codes::ansiV;
    }
    const auto layout = desktop::unicodeKeyLayoutData(source);
    if (!layout || layout->length == 0) {
        return codes::ansiV;
    }
    // Command first: layouts such as "Dvorak – QWERTY ⌘" switch tables while Command is held,
    // and the key that pastes is the one that types "v" with Command down. On ordinary layouts
    // both scans find the same key.
    if (const auto key = keyTypingV(*layout, commandModifier)) {
        return *key;
    }
    if (const auto key = keyTypingV(*layout, noModifier)) {
        return *key;
    }
    return codes::ansiV;
}

void postCommandV() {
    const auto source = desktop::eventSourceCreate(eventSourceStateCombined);
    const std::uint16_t key = keyCodeForV();
    const desktop::Event events[] = {desktop::createKeyboardEvent(source, key, true),
                                     desktop::createKeyboardEvent(source, key, false)};
    for (const auto& event : events) {
        if (event) {
            // Exactly Command: modifiers the user happens to hold must not turn this into
            // another shortcut.
            desktop::eventSetFlags(event.get(), codes::maskCommand);
            desktop::eventSetIntegerValueField(event.get(), codes::eventSourceUserData,
                                               codes::helperEventMark);
        }
    }
    for (const auto& event : events) {
        if (event) {
            desktop::eventPost(hidEventTap, event.get());
        }
    }
}
