#include "evdev_keys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace desktop::wayland {

namespace {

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
        if (fd < 0) {
            return -errno;
        }
        // The kernel times records by the wall clock unless asked; the key events' times are
        // monotonic, which a change of the wall clock does not move.
        int clock = CLOCK_MONOTONIC;
        ::ioctl(fd, EVIOCSCLOCKID, &clock);
        return fd;
    };
    devices.isKeyboard = systemIsKeyboard;
    devices.heldKeys = systemHeldKeys;
    devices.close = [](int fd) { ::close(fd); };
    return devices;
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
