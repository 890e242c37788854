// The paste and the keyboard layout on macOS: every application pastes with Command-V, which the
// core's postCommandV finds on the layout (the Text Input Sources and UCKeyTranslate of Carbon)
// and posts as CoreGraphics events to the HID tap.
#include "backend.h"

#include "../paste_keystroke.h"

namespace desktop {

using darwin::adoptShared;
using darwin::fromOpaque;

InputSource copyCurrentKeyboardLayoutInputSource() {
    // Copy rule: the source is ours. NULL when there is no current keyboard layout.
    return adoptShared<InputSourceObject>(TISCopyCurrentKeyboardLayoutInputSource());
}

std::optional<KeyLayoutData> unicodeKeyLayoutData(const InputSource& source) {
    if (!source) {
        return std::nullopt;
    }
    // Get rule: the data belongs to the source and stays valid while the caller holds the source.
    // NULL for a layout without Unicode key layout data.
    const void* property = TISGetInputSourceProperty(fromOpaque<TISInputSourceRef>(source.get()),
                                                     kTISPropertyUnicodeKeyLayoutData);
    if (property == nullptr || CFGetTypeID(property) != CFDataGetTypeID()) {
        return std::nullopt;
    }
    const auto data = static_cast<CFDataRef>(property);
    return KeyLayoutData{CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data))};
}

std::uint8_t keyboardType() {
    return LMGetKbdType();
}

std::int32_t keyTranslate(const KeyLayoutData& layout, std::uint16_t virtualKeyCode,
                          std::uint16_t keyAction, std::uint32_t modifierKeyState,
                          std::uint32_t keyboardType, std::uint32_t keyTranslateOptions,
                          std::uint32_t& deadKeyState, std::size_t capacity, std::size_t& length,
                          char16_t* output) {
    static_assert(sizeof(UniChar) == sizeof(char16_t));
    length = 0;
    // Empty data has no layout header; UCKeyTranslate would read past it.
    if (layout.bytes == nullptr || layout.length == 0) {
        return paramErr;
    }
    UInt32 deadKeys = deadKeyState;
    UniCharCount produced = 0;
    const OSStatus status = UCKeyTranslate(
        static_cast<const UCKeyboardLayout*>(layout.bytes), virtualKeyCode, keyAction,
        modifierKeyState, keyboardType, keyTranslateOptions, &deadKeys,
        static_cast<UniCharCount>(capacity), &produced, reinterpret_cast<UniChar*>(output));
    deadKeyState = deadKeys;
    length = static_cast<std::size_t>(produced);
    return status;
}

EventSource eventSourceCreate(std::int32_t stateId) {
    // Create rule: the source is ours; NULL on failure.
    return adoptShared<EventSourceObject>(
        CGEventSourceCreate(static_cast<CGEventSourceStateID>(stateId)));
}

Event createKeyboardEvent(const EventSource& source, std::uint16_t virtualKeyCode, bool keyDown) {
    // A NULL source is allowed. Create rule: the event is ours; NULL on failure.
    return adoptShared<EventObject>(
        CGEventCreateKeyboardEvent(fromOpaque<CGEventSourceRef>(source.get()),
                                   static_cast<CGKeyCode>(virtualKeyCode), keyDown));
}

void releasePasteKeys() {
    // Command-V goes down and up in one go (postCommandV): no key of the helper's is held.
}

bool keyboardTakenElsewhere() {
    // Keys posted while the session is off the console (fast user switching) or the screen is
    // locked reach the login window, not the frontmost application. Create rule: the dictionary
    // is ours; NULL outside a window server session.
    CFDictionaryRef session = CGSessionCopyCurrentDictionary();
    if (session == nullptr) {
        return true;
    }
    const auto onConsole =
        static_cast<CFBooleanRef>(CFDictionaryGetValue(session, kCGSessionOnConsoleKey));
    const auto locked =
        static_cast<CFBooleanRef>(CFDictionaryGetValue(session, CFSTR("CGSSessionScreenIsLocked")));
    const bool taken = (onConsole != nullptr && !CFBooleanGetValue(onConsole)) ||
                       (locked != nullptr && CFBooleanGetValue(locked));
    CFRelease(session);
    return taken;
}

void postPaste(const PasteRequest&) {
    // The pasteboard's provider cannot tell one reader from another (a clipboard manager's read
    // counts too), so there is no target to take note of.
    postCommandV();
}

void eventPost(std::uint32_t tapLocation, EventRef event) {
    if (event != nullptr) {
        // CGEventPost does not take over the event; the caller still releases it.
        CGEventPost(static_cast<CGEventTapLocation>(tapLocation), fromOpaque<CGEventRef>(event));
    }
}

} // namespace desktop
