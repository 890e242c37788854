// The keyboard event tap on Wayland: the keyboards under /dev/input, read on the main loop and
// translated by KeyTranslator. The devices stay open while a tap's source is on the run loop; a
// keyboard plugged in meanwhile is opened when the directory says so, one pulled out releases
// its keys. The helper's own virtual keyboard lives in the compositor and never shows up here.
#include "backend.h"

#include "../event_codes.h"
#include "../linux/backend.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

namespace desktop::wayland {

namespace {

std::vector<RunLoopSource> addedSources;
std::optional<InputDevices> devicesOverride;
std::uint64_t devicesOpened = 0;

struct Device {
    int fd;
    std::uint64_t serial = ++devicesOpened;
    asio::posix::stream_descriptor stream;
    RecordReader reader;
    std::array<char, 64 * sizeof(input_event)> buffer{};
    Device(int descriptor) : fd(descriptor), stream(linux_backend::mainContext(), descriptor) {}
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
    for (const KeyEvent& key : events) {
        std::vector<RunLoopSource> sources = addedSources; // a callback may remove its source
        for (const auto& source : sources) {
            const MachPort& port = source->port;
            if (!port->enabled || (port->eventsOfInterest & (std::uint64_t{1} << key.type)) == 0) {
                continue;
            }
            EventObject event;
            event.type = key.type;
            event.flags = key.flags;
            event.fields[codes::keyboardEventKeycode] = key.keyCode;
            TapProxyObject proxy;
            port->callback(&proxy, key.type, &event, port->userInfo);
            if (!watch) {
                return; // the callback removed the last tap
            }
        }
    }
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
        watch->hotPlug =
            std::make_unique<asio::posix::stream_descriptor>(linux_backend::mainContext(), notify);
        watchHotPlug();
    }
    rescan();
    if (!watch->keyboards.canWatch()) {
        watch.reset();
        return false;
    }
    return true;
}

void stopWatchIfUnused() {
    if (addedSources.empty() && watch) {
        watch->reading.clear();
        watch->keyboards.closeAll();
        watch.reset();
    }
}

} // namespace

void useInputDevices(InputDevices devices) {
    devicesOverride = std::move(devices);
}

MachPort eventTapCreate(std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t eventsOfInterest,
                        TapCallback callback, void* userInfo) {
    if (callback == nullptr || !startWatch()) {
        return nullptr;
    }
    stopWatchIfUnused(); // opened again when its source is added
    auto port = std::make_shared<MachPortObject>();
    port->callback = callback;
    port->userInfo = userInfo;
    port->eventsOfInterest = eventsOfInterest;
    return port;
}

RunLoopSource machPortCreateRunLoopSource(const MachPort& port, std::int64_t) {
    if (!port) {
        return nullptr;
    }
    auto source = std::make_shared<RunLoopSourceObject>();
    source->port = port;
    return source;
}

void runLoopAddSource(const RunLoopSource& source) {
    if (!source ||
        std::find(addedSources.begin(), addedSources.end(), source) != addedSources.end()) {
        return;
    }
    addedSources.push_back(source);
    if (!startWatch()) {
        // The permission went between creating the tap and adding it: the tap is lost, as
        // when the system takes one away.
        source->port->lost = true;
        source->port->enabled = false;
        const MachPort port = source->port;
        asio::post(linux_backend::mainContext(), [port] {
            EventObject event;
            event.type = codes::tapDisabledByTimeout;
            TapProxyObject proxy;
            port->callback(&proxy, event.type, &event, port->userInfo);
        });
    }
}

void runLoopRemoveSource(const RunLoopSource& source) {
    std::erase(addedSources, source);
    stopWatchIfUnused();
}

void eventTapEnable(const MachPort& port, bool enable) {
    if (port) {
        port->enabled = enable && !port->lost;
    }
}

bool eventTapIsEnabled(const MachPort& port) {
    return port && port->enabled;
}

} // namespace desktop::wayland
