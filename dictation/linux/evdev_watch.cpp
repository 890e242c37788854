// Key watching on the Wayland desktops: the keyboards under /dev/input, read on the main loop,
// translated by the Linux key translator and handed to the shared tap (tap.cpp). The devices stay
// open while a tap is added; a keyboard plugged in meanwhile is opened when the directory says
// so, one pulled out releases its keys. The helper's own keys (a virtual keyboard, KWin's fake
// input, GNOME's remote-desktop session) live in the compositor and never show up here.
#include "evdev_watch.h"

#include "key_translator.h"
#include "main_loop.h"
#include "tap.h"

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

namespace desktop::linux_backend {

using wayland::InputDevices;
using wayland::KeyboardSet;
using wayland::RecordReader;
using wayland::systemInputDevices;

namespace {

std::optional<InputDevices> devicesOverride;
std::uint64_t devicesOpened = 0;

struct Device {
    int fd;
    std::uint64_t serial = ++devicesOpened;
    asio::posix::stream_descriptor stream;
    RecordReader reader;
    std::array<char, 64 * sizeof(input_event)> buffer{};
    Device(int descriptor) : fd(descriptor), stream(mainContext(), descriptor) {}
    ~Device() { stream.release(); } // the KeyboardSet closes it
};

struct Watch {
    KeyboardSet keyboards;
    KeyTranslator translator;
    std::map<int, std::unique_ptr<Device>> reading;
    std::unique_ptr<asio::posix::stream_descriptor> hotPlug;
    std::array<char, 4096> hotPlugBuffer{};
    explicit Watch(InputDevices devices) : keyboards(std::move(devices)) {}
};
std::unique_ptr<Watch> watch;

void deliver(const std::vector<KeyEvent>& events) {
    deliverKeys(events);
}

void read(Device& device);

void forget(int fd) {
    std::vector<KeyEvent> out;
    watch->translator.removeDevice(fd, out);
    watch->reading.erase(fd);
    watch->keyboards.drop(fd);
    deliver(out);
}

void startReading(int fd) {
    auto device = std::make_unique<Device>(fd);
    if (const auto held = watch->keyboards.devices().heldKeys(fd)) {
        watch->translator.setHeld(fd, *held);
    }
    Device& ref = *device;
    watch->reading[fd] = std::move(device);
    read(ref);
}

void read(Device& device) {
    const int fd = device.fd;
    const std::uint64_t serial = device.serial;
    // The device may be gone when the handler runs (a tap callback removed the tap), and its
    // descriptor number may belong to another one by then.
    const auto current = [fd, serial]() -> Device* {
        if (!watch) {
            return nullptr;
        }
        const auto found = watch->reading.find(fd);
        return found != watch->reading.end() && found->second->serial == serial
                   ? found->second.get()
                   : nullptr;
    };
    device.stream.async_read_some(
        asio::buffer(device.buffer),
        [fd, current](const asio::error_code& error, std::size_t size) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            Device* device = current();
            if (device == nullptr) {
                return;
            }
            if (error) { // unplugged (ENODEV), or the end of a recorded stream
                forget(fd);
                return;
            }
            std::vector<input_event> records;
            device->reader.append(device->buffer.data(), size, records);
            std::vector<KeyEvent> out;
            const auto held = [fd] { return watch->keyboards.devices().heldKeys(fd); };
            for (const auto& record : records) {
                watch->translator.feed(fd, record, out, held);
            }
            deliver(out);
            if (Device* still = current()) {
                read(*still);
            }
        });
}

void rescan() {
    const auto scan = watch->keyboards.rescan();
    std::vector<KeyEvent> out;
    for (const int fd : scan.vanished) {
        watch->translator.removeDevice(fd, out);
        watch->reading.erase(fd);
    }
    for (const int fd : scan.opened) {
        startReading(fd);
    }
    deliver(out);
}

void watchHotPlug() {
    watch->hotPlug->async_read_some(asio::buffer(watch->hotPlugBuffer),
                                    [](const asio::error_code& error, std::size_t) {
                                        if (error || !watch) {
                                            return;
                                        }
                                        rescan();
                                        if (watch) {
                                            watchHotPlug();
                                        }
                                    });
}

// Opens the keyboards; false when none can be watched.
bool startWatch() {
    if (watch) {
        return watch->keyboards.canWatch();
    }
    watch = std::make_unique<Watch>(devicesOverride ? *devicesOverride : systemInputDevices());
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify >= 0) {
        // Attribute changes too: udev gives a new device its group a moment after creating it.
        ::inotify_add_watch(notify, watch->keyboards.devices().directory.c_str(),
                            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM);
        watch->hotPlug = std::make_unique<asio::posix::stream_descriptor>(mainContext(), notify);
        watchHotPlug();
    }
    rescan();
    if (!watch->keyboards.canWatch()) {
        watch.reset();
        return false;
    }
    return true;
}

} // namespace

void useInputDevices(InputDevices devices) {
    devicesOverride = std::move(devices);
}

bool canWatchEvdevKeys() {
    const bool can = startWatch();
    if (!keysWatched()) {
        stopWatchingEvdevKeys(); // opened again when a tap is added
    }
    return can;
}

bool watchEvdevKeys() {
    return startWatch();
}

void stopWatchingEvdevKeys() {
    if (watch) {
        watch->reading.clear();
        watch->keyboards.closeAll();
        watch.reset();
    }
}

} // namespace desktop::linux_backend
