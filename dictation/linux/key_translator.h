// The one translation of key records into the core's tap events for every Linux backend: the
// Wayland tap feeds it the kernel's records of each keyboard, the X11 tap the raw key events of
// the core keyboard as records of one device. Main thread only.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace desktop::linux_backend {

// One event for the core's tap.
struct KeyEvent {
    std::uint32_t type;          // codes::keyDown, keyUp or flagsChanged
    std::int64_t keyCode;        // macOS virtual key code
    std::uint64_t flags;         // CGEventFlags after the event
    std::uint64_t timestamp = 0; // the record's time, CLOCK_MONOTONIC nanoseconds; 0 unknown
    // What happened, not when: recorded streams replay with the times they were taken at.
    bool operator==(const KeyEvent& other) const {
        return type == other.type && keyCode == other.keyCode && flags == other.flags;
    }
};

// Turns the key records of several keyboards into the core's events. A modifier held on any
// keyboard sets its bits; the kernel's auto-repeat of a modifier is no new event, that of any
// other key is a further key-down, as macOS delivers it.
class KeyTranslator {
public:
    // One record of `device`. Records between a SYN_DROPPED and the next SYN_REPORT were cut
    // short by the kernel; the state is then taken afresh from `held` (the device's keys held
    // now, or none when it cannot tell) and the difference delivered. The events carry the
    // record's time (a device's records are on CLOCK_MONOTONIC, see evdev_keys.cpp).
    void feed(int device, const input_event& record, std::vector<KeyEvent>& out,
              const std::function<std::optional<std::vector<unsigned>>()>& held = {});
    // The device is gone: its held keys count as released.
    void removeDevice(int device, std::vector<KeyEvent>& out);
    // The keys held when a device is opened, so that a release seen first clears the right bits.
    void setHeld(int device, const std::vector<unsigned>& keys);
    // The Caps Lock state when watching starts, where the desktop can tell it.
    void setCapsLocked(bool locked) { capsLocked_ = locked; }
    void clear();
    std::uint64_t flags() const;

private:
    void translate(int device, const input_event& record, std::vector<KeyEvent>& out,
                   const std::function<std::optional<std::vector<unsigned>>()>& held);
    void key(int device, unsigned code, int value, std::vector<KeyEvent>& out);
    bool heldAnywhere(unsigned code) const;

    std::map<int, std::set<unsigned>> held_;
    std::set<int> dropping_;
    bool capsLocked_ = false;
};

} // namespace desktop::linux_backend
