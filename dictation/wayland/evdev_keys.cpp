#include "evdev_keys.h"

#include "../event_codes.h"
#include "../linux/backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace desktop::wayland {

namespace {

constexpr int released = 0;
constexpr int pressed = 1;
constexpr int repeated = 2;

bool testBit(const unsigned long* bits, unsigned bit) {
    constexpr unsigned perLong = sizeof(unsigned long) * 8;
    return (bits[bit / perLong] >> (bit % perLong)) & 1UL;
}

constexpr std::size_t keyLongs = KEY_CNT / (sizeof(unsigned long) * 8) + 1;

bool systemIsKeyboard(int fd) {
    unsigned long types[EV_CNT / (sizeof(unsigned long) * 8) + 1] = {};
    if (::ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0 || !testBit(types, EV_KEY)) {
        return false;
    }
    unsigned long keys[keyLongs] = {};
    if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0) {
        return false;
    }
    // Letters make a keyboard; a device of its own that reports only the trigger keys (some
    // laptops put fn on one) counts too. Power buttons, mice and lid switches have neither.
    for (const unsigned key : {KEY_A, KEY_Z, KEY_SPACE, KEY_FN, KEY_RIGHTALT, KEY_RIGHTMETA}) {
        if (testBit(keys, key)) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<unsigned>> systemHeldKeys(int fd) {
    unsigned long keys[keyLongs] = {};
    if (::ioctl(fd, EVIOCGKEY(sizeof keys), keys) < 0) {
        return std::nullopt;
    }
    std::vector<unsigned> held;
    for (unsigned key = 0; key < KEY_CNT; ++key) {
        if (testBit(keys, key)) {
            held.push_back(key);
        }
    }
    return held;
}

} // namespace

InputDevices systemInputDevices() {
    InputDevices devices;
    devices.open = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    };
    devices.isKeyboard = systemIsKeyboard;
    devices.heldKeys = systemHeldKeys;
    devices.close = [](int fd) { ::close(fd); };
    return devices;
}

// ---- KeyTranslator ----------------------------------------------------------------------------

bool KeyTranslator::heldAnywhere(unsigned code) const {
    return std::any_of(held_.begin(), held_.end(),
                       [code](const auto& device) { return device.second.count(code) != 0; });
}

std::uint64_t KeyTranslator::flags() const {
    std::uint64_t flags = capsLocked_ ? x11::alphaShiftBit : 0;
    for (const auto& [device, keys] : held_) {
        for (const unsigned code : keys) {
            if (code == KEY_FN) {
                flags |= secondaryFunctionFlag;
                continue;
            }
            const auto mac = x11::macKeyForEvdev(code);
            const x11::ModifierKey* modifier = mac ? x11::modifierForMacKey(*mac) : nullptr;
            if (modifier != nullptr && *mac != x11::macCapsLock) {
                flags |= modifier->deviceBit | modifier->independentBit;
            }
        }
    }
    return flags;
}

void KeyTranslator::key(int device, unsigned code, int value, std::vector<KeyEvent>& out) {
    const auto mac =
        code == KEY_FN ? std::optional<std::uint16_t>(macFunctionKey) : x11::macKeyForEvdev(code);
    const bool modifier = code == KEY_FN || (mac && x11::modifierForMacKey(*mac) != nullptr);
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
        if (*mac == x11::macCapsLock) {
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
    const std::int64_t keyCode = mac ? std::int64_t{*mac} : x11::unmappedKeyCode;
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
        const auto mac = x11::macKeyForEvdev(code);
        if (mac && *mac != x11::macCapsLock && x11::modifierForMacKey(*mac) != nullptr) {
            held.insert(code);
        }
    }
}

void KeyTranslator::clear() {
    held_.clear();
    dropping_.clear();
}

// ---- KeyboardSet --------------------------------------------------------------------------------

KeyboardSet::~KeyboardSet() {
    closeAll();
}

KeyboardSet::Scan KeyboardSet::rescan() {
    Scan scan;
    std::set<std::string> present;
    refused_ = false;
    DIR* directory = ::opendir(devices_.directory.c_str());
    directoryFound_ = directory != nullptr;
    if (directory != nullptr) {
        while (const dirent* entry = ::readdir(directory)) {
            if (std::strncmp(entry->d_name, "event", 5) == 0) {
                present.insert(devices_.directory + "/" + entry->d_name);
            }
        }
        ::closedir(directory);
    }
    for (auto it = open_.begin(); it != open_.end();) {
        if (present.count(it->first) == 0) {
            scan.vanished.push_back(it->second);
            devices_.close(it->second);
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(notKeyboards_, [&](const std::string& path) { return present.count(path) == 0; });
    for (const auto& path : present) {
        if (open_.count(path) != 0 || notKeyboards_.count(path) != 0) {
            continue;
        }
        const int fd = devices_.open(path);
        if (fd < 0) {
            // A device udev has not given its group yet looks refused too; the attribute change
            // that follows brings another scan.
            if (fd == -EACCES || fd == -EPERM) {
                refused_ = true;
            }
            continue;
        }
        if (!devices_.isKeyboard(fd)) {
            devices_.close(fd);
            notKeyboards_.insert(path);
            continue;
        }
        open_[path] = fd;
        scan.opened.push_back(fd);
    }
    return scan;
}

void KeyboardSet::drop(int fd) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->second == fd) {
            devices_.close(fd);
            open_.erase(it);
            return;
        }
    }
}

void KeyboardSet::closeAll() {
    for (const auto& [path, fd] : open_) {
        devices_.close(fd);
    }
    open_.clear();
    notKeyboards_.clear();
}

bool KeyboardSet::canWatch() const {
    return directoryFound_ && (!open_.empty() || !refused_);
}

// ---- RecordReader -------------------------------------------------------------------------------

void RecordReader::append(const char* bytes, std::size_t size, std::vector<input_event>& out) {
    pending_.append(bytes, size);
    const std::size_t whole = pending_.size() / sizeof(input_event);
    for (std::size_t i = 0; i < whole; ++i) {
        input_event record;
        std::memcpy(&record, pending_.data() + i * sizeof(input_event), sizeof record);
        out.push_back(record);
    }
    pending_.erase(0, whole * sizeof(input_event));
}

} // namespace desktop::wayland
