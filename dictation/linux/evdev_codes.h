// The positional key table that every Linux backend translates keys through: evdev key codes
// (the kernel's, and X keycodes minus 8) to macOS virtual key codes, by physical position, so
// that a layout that turns right Alt into AltGr or moves the letters still shows the key where
// it sits.
#pragma once

#include <cstdint>
#include <optional>

namespace desktop::linux_backend {

// X keycodes of an evdev keymap, and xkbcommon's keycodes, are the kernel's codes plus this.
constexpr unsigned xkbKeycodeOffset = 8;

// The key code given to a key without a macOS counterpart: still a key, never Escape.
constexpr std::int64_t unmappedKeyCode = 0xFFFF;

std::optional<std::uint16_t> macKeyForEvdev(unsigned evdevCode);
std::optional<unsigned> evdevForMacKey(std::uint16_t macKey);

// A modifier key and the event-flags bits that are set while it is held: its own
// device-dependent bit and the device-independent bit it shares with its twin.
struct ModifierKey {
    std::uint16_t macKey;
    std::uint64_t deviceBit;
    std::uint64_t independentBit;
};
// None for keys that are not modifiers. Caps Lock is one, with the alpha-shift bit as a lock.
const ModifierKey* modifierForMacKey(std::uint16_t macKey);

constexpr std::uint16_t macCapsLock = 57;
constexpr std::uint64_t alphaShiftBit = 0x10000;

// KEY_FN, which only some keyboards report, stands for the fn key and its flag.
constexpr std::uint16_t macFunctionKey = 63;
constexpr std::uint64_t secondaryFunctionFlag = 0x800000;

} // namespace desktop::linux_backend
