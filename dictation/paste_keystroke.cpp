#include "paste_keystroke.h"

#include "desktop.h"
#include "event_codes.h"

#include <optional>
#include <utility>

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
    // Command goes down and up around V, as a real keyboard's does: an application that reads
    // the key state rather than the event's flags (or one that waits for Command's own event)
    // sees the shortcut too. Made before any is posted, so that a Command that goes down always
    // has its up: no key of the helper's may stay down.
    desktop::Event commandDown = desktop::createKeyboardEvent(source, codes::command, true);
    const desktop::Event vDown = desktop::createKeyboardEvent(source, key, true);
    const desktop::Event vUp = desktop::createKeyboardEvent(source, key, false);
    desktop::Event commandUp = desktop::createKeyboardEvent(source, codes::command, false);
    if (!commandDown || !commandUp) {
        commandDown.reset(); // V alone, with Command in its flags, still pastes
        commandUp.reset();
    }
    if (!vDown || !vUp) {
        return; // a V that cannot be pressed and released is not pressed at all
    }
    const std::pair<desktop::EventRef, std::uint64_t> events[] = {
        {commandDown.get(), codes::maskCommand},
        {vDown.get(), codes::maskCommand},
        {vUp.get(), codes::maskCommand},
        {commandUp.get(), 0},
    };
    for (const auto& [event, flags] : events) {
        if (event != nullptr) {
            // Exactly Command while it is down: modifiers the user happens to hold must not
            // turn this into another shortcut.
            desktop::eventSetFlags(event, flags);
            desktop::eventSetIntegerValueField(event, codes::eventSourceUserData,
                                               codes::helperEventMark);
        }
    }
    for (const auto& [event, flags] : events) {
        if (event != nullptr) {
            desktop::eventPost(hidEventTap, event);
        }
    }
}
