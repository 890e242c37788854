#include "key_translator.h"

#include "../event_codes.h"
#include "evdev_codes.h"

#include <algorithm>

namespace desktop::linux_backend {

namespace {

constexpr int released = 0;
constexpr int pressed = 1;
constexpr int repeated = 2;

} // namespace

bool KeyTranslator::heldAnywhere(unsigned code) const {
    return std::any_of(held_.begin(), held_.end(),
                       [code](const auto& device) { return device.second.count(code) != 0; });
}

std::uint64_t KeyTranslator::flags() const {
    std::uint64_t flags = capsLocked_ ? alphaShiftBit : 0;
    for (const auto& [device, keys] : held_) {
        for (const unsigned code : keys) {
            if (code == KEY_FN) {
                flags |= secondaryFunctionFlag;
                continue;
            }
            const auto mac = macKeyForEvdev(code);
            const ModifierKey* modifier = mac ? modifierForMacKey(*mac) : nullptr;
            if (modifier != nullptr && *mac != macCapsLock) {
                flags |= modifier->deviceBit | modifier->independentBit;
            }
        }
    }
    return flags;
}

void KeyTranslator::key(int device, unsigned code, int value, std::vector<KeyEvent>& out) {
    const auto mac =
        code == KEY_FN ? std::optional<std::uint16_t>(macFunctionKey) : macKeyForEvdev(code);
    const bool modifier = code == KEY_FN || (mac && modifierForMacKey(*mac) != nullptr);
    if (modifier) {
        if (value == repeated) {
            return; // a held modifier changes nothing by repeating
        }
        const bool before = heldAnywhere(code);
        if (value == pressed) {
            held_[device].insert(code);
        } else {
            held_[device].erase(code);
        }
        if (*mac == macCapsLock) {
            if (value == pressed && !before) {
                capsLocked_ = !capsLocked_;
                out.push_back({codes::flagsChanged, *mac, flags()});
            }
            return;
        }
        // The same modifier on a second keyboard changes no bit.
        if (before != heldAnywhere(code)) {
            out.push_back({codes::flagsChanged, *mac, flags()});
        }
        return;
    }
    const std::int64_t keyCode = mac ? std::int64_t{*mac} : unmappedKeyCode;
    if (value == released) {
        held_[device].erase(code);
        out.push_back({codes::keyUp, keyCode, flags()});
    } else {
        held_[device].insert(code);
        out.push_back({codes::keyDown, keyCode, flags()});
    }
}

void KeyTranslator::feed(int device, const input_event& record, std::vector<KeyEvent>& out,
                         const std::function<std::optional<std::vector<unsigned>>()>& held) {
    const std::size_t first = out.size();
    translate(device, record, out, held);
    const std::uint64_t timestamp =
        static_cast<std::uint64_t>(record.input_event_sec) * 1'000'000'000u +
        static_cast<std::uint64_t>(record.input_event_usec) * 1'000u;
    for (std::size_t i = first; i < out.size(); ++i) {
        out[i].timestamp = timestamp;
    }
}

void KeyTranslator::translate(int device, const input_event& record, std::vector<KeyEvent>& out,
                              const std::function<std::optional<std::vector<unsigned>>()>& held) {
    if (record.type == EV_SYN && record.code == SYN_DROPPED) {
        dropping_.insert(device);
        return;
    }
    if (dropping_.count(device) != 0) {
        if (record.type != EV_SYN || record.code != SYN_REPORT) {
            return;
        }
        dropping_.erase(device);
        const auto now = held ? held() : std::nullopt;
        // Keys that were let go while records were lost are released; keys pressed meanwhile
        // are pressed now. Without an answer every key counts as released: a trigger held
        // through the gap then reports "up" rather than staying down for good.
        const std::set<unsigned> next =
            now ? std::set<unsigned>(now->begin(), now->end()) : std::set<unsigned>{};
        const std::set<unsigned> before = held_[device];
        for (const unsigned code : before) {
            if (next.count(code) == 0) {
                key(device, code, released, out);
            }
        }
        for (const unsigned code : next) {
            if (before.count(code) == 0) {
                key(device, code, pressed, out);
            }
        }
        return;
    }
    if (record.type != EV_KEY || record.code >= KEY_CNT || record.value < 0 ||
        record.value > repeated) {
        return;
    }
    // Mouse buttons share EV_KEY with keys; they are no keys of the keyboard.
    if (record.code >= BTN_MISC && record.code < KEY_OK && record.code != KEY_FN) {
        return;
    }
    key(device, record.code, record.value, out);
}

void KeyTranslator::removeDevice(int device, std::vector<KeyEvent>& out) {
    const auto found = held_.find(device);
    dropping_.erase(device);
    if (found == held_.end()) {
        return;
    }
    const std::set<unsigned> keys = found->second;
    for (const unsigned code : keys) {
        key(device, code, released, out);
    }
    held_.erase(device);
}

void KeyTranslator::setHeld(int device, const std::vector<unsigned>& keys) {
    auto& held = held_[device];
    held.clear();
    for (const unsigned code : keys) {
        if (code == KEY_FN) {
            held.insert(code);
            continue;
        }
        const auto mac = macKeyForEvdev(code);
        if (mac && *mac != macCapsLock && modifierForMacKey(*mac) != nullptr) {
            held.insert(code);
        }
    }
}

void KeyTranslator::clear() {
    held_.clear();
    dropping_.clear();
}

} // namespace desktop::linux_backend
