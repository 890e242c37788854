// Key watching on Wayland, where the compositor gives clients no global key stream: the kernel's
// keyboards under /dev/input, read as struct input_event records. This header is the part that
// needs no main loop: the seam through which devices are found, opened and asked, the device set
// that follows hot-plug and permission, and the translation of key records into the core's
// key-down, key-up and flags-changed events (linux/key_translator.h).
// Main thread only.
#pragma once

#include <linux/input.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace desktop::wayland {

// How the watcher reaches the devices. The real one opens /dev/input/event*; the tests hand in
// pipes that carry recorded records.
struct InputDevices {
    // The directory that holds the event devices; it is watched for devices coming and going.
    std::string directory = "/dev/input";
    // Opens one device for reading, non-blocking: a descriptor, or minus errno.
    std::function<int(const std::string& path)> open;
    // Whether the device behind the descriptor is a keyboard: it reports EV_KEY and keys that only
    // keyboards have.
    std::function<bool(int fd)> isKeyboard;
    // The keys held now on the device (EVIOCGKEY), as evdev codes; none when it cannot say.
    std::function<std::optional<std::vector<unsigned>>(int fd)> heldKeys;
    std::function<void(int fd)> close;
};

// The devices of the running system.
InputDevices systemInputDevices();

// The open keyboards, by path, as far as permission allows.
class KeyboardSet {
public:
    explicit KeyboardSet(InputDevices devices) : devices_(std::move(devices)) {}
    ~KeyboardSet();
    KeyboardSet(const KeyboardSet&) = delete;
    KeyboardSet& operator=(const KeyboardSet&) = delete;

    struct Scan {
        std::vector<int> opened;   // descriptors of keyboards opened by this scan
        std::vector<int> vanished; // descriptors of keyboards whose device file is gone
    };
    // Looks at the directory again: opens keyboards not open yet, drops those that are gone.
    Scan rescan();
    // Closes one device (read error, unplugged).
    void drop(int fd);
    void closeAll();

    // Whether keys can be watched: the directory is there, and a keyboard is open or no device
    // was refused (a keyboard plugged in later is opened then).
    bool canWatch() const;
    std::size_t keyboards() const { return open_.size(); }
    const InputDevices& devices() const { return devices_; }

private:
    InputDevices devices_;
    std::map<std::string, int> open_;
    std::set<std::string> notKeyboards_; // devices that are something else, not opened again
    bool directoryFound_ = false;
    bool refused_ = false;
};

// Takes whole records out of a byte stream; a read may end in the middle of one.
class RecordReader {
public:
    void append(const char* bytes, std::size_t size, std::vector<input_event>& out);

private:
    std::string pending_;
};

} // namespace desktop::wayland
