// The keyboard event tap on Linux: the taps the core adds, over the chosen backend's key
// watching. The backend translates its keys (key_translator.h) and hands the events here.
#include "tap.h"

#include "../event_codes.h"
#include "backend_operations.h"
#include "desktop_objects.h"
#include "main_loop.h"

#include <asio/post.hpp>

#include <algorithm>
#include <ctime>

namespace desktop {

namespace linux_backend {

namespace {

std::vector<RunLoopSource> addedSources; // the main run loop holds its sources
bool watching = false;

// For the events that no key record times (a device gone): they happen now.
std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

bool added(const RunLoopSource& source) {
    return std::find(addedSources.begin(), addedSources.end(), source) != addedSources.end();
}

// Posted, as the backend may lose its keys in the middle of a call from the core.
void noticeLost(std::vector<MachPort> lost) {
    if (lost.empty()) {
        return;
    }
    asio::post(mainContext(), [lost = std::move(lost)] {
        for (const auto& port : lost) {
            EventObject event;
            event.type = codes::tapDisabledByTimeout;
            TapProxyObject proxy;
            port->callback(&proxy, event.type, &event, port->userInfo);
        }
    });
}

} // namespace

void deliverKeys(const std::vector<KeyEvent>& events) {
    for (const KeyEvent& key : events) {
        const std::vector<RunLoopSource> sources = addedSources; // a callback may remove one
        for (const auto& source : sources) {
            const MachPort& port = source->port;
            if (!added(source) || !port->enabled ||
                (port->eventsOfInterest & (std::uint64_t{1} << key.type)) == 0) {
                continue;
            }
            EventObject event;
            event.type = key.type;
            event.flags = key.flags;
            event.timestamp = key.timestamp != 0 ? key.timestamp : monotonicNanoseconds();
            event.fields[codes::keyboardEventKeycode] = key.keyCode;
            TapProxyObject proxy;
            port->callback(&proxy, key.type, &event, port->userInfo);
        }
        if (addedSources.empty()) {
            return; // the callback removed the last tap
        }
    }
}

void keysLost() {
    // Like a tap the system switched off, except that it cannot be switched on again: the taps
    // hear of it with the disabled notification and find themselves off.
    std::vector<MachPort> lost;
    for (const auto& source : addedSources) {
        if (!source->port->lost) {
            source->port->lost = true;
            source->port->enabled = false;
            lost.push_back(source->port);
        }
    }
    noticeLost(std::move(lost));
}

bool keysWatched() {
    return watching;
}

} // namespace linux_backend

using linux_backend::backend;

MachPort eventTapCreate(std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t eventsOfInterest,
                        TapCallback callback, void* userInfo) {
    if (callback == nullptr || !backend().canWatchKeys()) {
        return nullptr;
    }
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
    using namespace linux_backend;
    if (!source || added(source)) {
        return;
    }
    addedSources.push_back(source);
    if (watching) {
        return;
    }
    watching = true;
    if (!backend().watchKeys()) {
        // The permission went between creating the tap and adding it: the tap is lost, as when
        // the system takes one away.
        keysLost();
    }
}

void runLoopRemoveSource(const RunLoopSource& source) {
    using namespace linux_backend;
    std::erase(addedSources, source);
    if (addedSources.empty() && watching) {
        watching = false;
        backend().stopWatchingKeys();
    }
}

void eventTapEnable(const MachPort& port, bool enable) {
    if (port) {
        port->enabled = enable && !port->lost;
    }
}

bool eventTapIsEnabled(const MachPort& port) {
    return port && port->enabled;
}

// Neither desktop has a secure input mode that hides keys from the helper's key watching.
bool isSecureEventInputEnabled() {
    return false;
}

// Linux does not defer a background process's timers.
void holdTriggerActivity(bool) {}

std::int64_t eventGetIntegerValueField(EventRef event, std::uint32_t field) {
    return field < 64 ? event->fields[field] : 0;
}
void eventSetIntegerValueField(EventRef event, std::uint32_t field, std::int64_t value) {
    if (field < 64) {
        event->fields[field] = value;
    }
}
std::uint64_t eventGetFlags(EventRef event) {
    return event->flags;
}
std::uint64_t eventGetTimestamp(EventRef event) {
    return event->timestamp;
}
void eventSetFlags(EventRef event, std::uint64_t flags) {
    event->flags = flags;
}

} // namespace desktop
