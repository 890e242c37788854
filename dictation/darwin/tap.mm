// The keyboard event tap on macOS: a CoreGraphics event tap whose callback reaches the core's
// through a trampoline, and the fields and flags of its events.
#include "backend.h"

#include <mach/mach_time.h>

#include <vector>

namespace desktop {

using darwin::adoptShared;
using darwin::fromOpaque;
using darwin::toOpaque;
using darwin::guarded;

namespace {

// The core's TapCallback has the shape of a CGEventTapCallBack but portable types, and calling a
// function through a pointer of another type is undefined; so the port gets a trampoline, and
// its user-data pointer carries the core's callback with the core's own user data.
struct TapBinding {
    TapCallback callback;
    void* userInfo;
};

// The port keeps its user-data pointer for as long as it lives, and nothing tells us when the
// last reference to it (the core's, or the run-loop source's) goes. So bindings are interned and
// never freed: one per distinct callback and user data, which in this program is one.
// Main thread only, like every tap call.
TapBinding* bindingFor(TapCallback callback, void* userInfo) {
    static auto* bindings = new std::vector<std::unique_ptr<TapBinding>>;
    for (const auto& binding : *bindings) {
        if (binding->callback == callback && binding->userInfo == userInfo) {
            return binding.get();
        }
    }
    bindings->push_back(std::make_unique<TapBinding>(TapBinding{callback, userInfo}));
    return bindings->back().get();
}

// A CGEventTapCallBack. It runs on the thread whose run loop holds the tap's source: the main
// thread. The event is not ours (no reference is taken or given back); for a listen-only tap the
// system disregards the returned event, which is the one the core returns.
CGEventRef tapTrampoline(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                         void* userInfo) {
    const auto* binding = static_cast<const TapBinding*>(userInfo);
    EventRef result = toOpaque<EventObject>(event);
    guarded([&] {
        result =
            binding->callback(toOpaque<TapProxyObject>(proxy), static_cast<std::uint32_t>(type),
                              toOpaque<EventObject>(event), binding->userInfo);
    });
    return fromOpaque<CGEventRef>(result);
}

} // namespace

MachPort eventTapCreate(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                        std::uint64_t eventsOfInterest, TapCallback callback, void* userInfo) {
    if (callback == nullptr) {
        return nullptr;
    }
    // Create rule: the port is ours. NULL when the process may not watch the keyboard.
    CFMachPortRef port = CGEventTapCreate(
        static_cast<CGEventTapLocation>(location), static_cast<CGEventTapPlacement>(placement),
        static_cast<CGEventTapOptions>(options), static_cast<CGEventMask>(eventsOfInterest),
        tapTrampoline, bindingFor(callback, userInfo));
    if (port == nullptr) {
        return nullptr;
    }
    // Our last reference goes on unwatch, and when the system has taken the tap away for good:
    // the port is invalidated first, as CFMachPort requires of a port that is done with, or the
    // registered tap can outlive it. That also invalidates the run-loop source made from it,
    // which the core releases after the port.
    return std::shared_ptr<MachPortObject>(toOpaque<MachPortObject>(port),
                                           [](MachPortObject* opaque) {
                                               const auto owned = fromOpaque<CFMachPortRef>(opaque);
                                               CFMachPortInvalidate(owned);
                                               CFRelease(owned);
                                           });
}

RunLoopSource machPortCreateRunLoopSource(const MachPort& port, std::int64_t order) {
    if (!port) {
        return nullptr;
    }
    // Create rule: the source is ours.
    return adoptShared<RunLoopSourceObject>(CFMachPortCreateRunLoopSource(
        kCFAllocatorDefault, fromOpaque<CFMachPortRef>(port.get()), static_cast<CFIndex>(order)));
}

// CFRunLoopGetMain follows the Get rule: the main run loop is not ours to release. The common
// modes keep the tap's callback running while the run loop is in a mode other than the default.
void runLoopAddSource(const RunLoopSource& source) {
    if (source) {
        CFRunLoopAddSource(CFRunLoopGetMain(), fromOpaque<CFRunLoopSourceRef>(source.get()),
                           kCFRunLoopCommonModes);
    }
}

void runLoopRemoveSource(const RunLoopSource& source) {
    if (source) {
        CFRunLoopRemoveSource(CFRunLoopGetMain(), fromOpaque<CFRunLoopSourceRef>(source.get()),
                              kCFRunLoopCommonModes);
    }
}

void eventTapEnable(const MachPort& port, bool enable) {
    if (port) {
        CGEventTapEnable(fromOpaque<CFMachPortRef>(port.get()), enable);
    }
}

bool eventTapIsEnabled(const MachPort& port) {
    return port && CGEventTapIsEnabled(fromOpaque<CFMachPortRef>(port.get()));
}

bool isSecureEventInputEnabled() {
    // Carbon's; true while any process has secure input on, this one's own never (it asks for
    // none).
    return IsSecureEventInputEnabled();
}

std::int64_t eventGetIntegerValueField(EventRef event, std::uint32_t field) {
    return CGEventGetIntegerValueField(fromOpaque<CGEventRef>(event),
                                       static_cast<CGEventField>(field));
}

void eventSetIntegerValueField(EventRef event, std::uint32_t field, std::int64_t value) {
    CGEventSetIntegerValueField(fromOpaque<CGEventRef>(event), static_cast<CGEventField>(field),
                                value);
}

std::uint64_t eventGetFlags(EventRef event) {
    return CGEventGetFlags(fromOpaque<CGEventRef>(event));
}

std::uint64_t eventGetTimestamp(EventRef event) {
    // Documented as nanoseconds, the timestamp is in mach_absolute_time's units (on Apple
    // silicon not nanoseconds): converted with the timebase, it is on the clock that the host's
    // process.hrtime reads.
    static const mach_timebase_info_data_t timebase = [] {
        mach_timebase_info_data_t info{};
        mach_timebase_info(&info);
        return info;
    }();
    const CGEventTimestamp ticks = CGEventGetTimestamp(fromOpaque<CGEventRef>(event));
    if (timebase.denom == 0) {
        return ticks;
    }
    // In two parts, so that the product does not overflow.
    return ticks / timebase.denom * timebase.numer +
           ticks % timebase.denom * timebase.numer / timebase.denom;
}

void eventSetFlags(EventRef event, std::uint64_t flags) {
    CGEventSetFlags(fromOpaque<CGEventRef>(event), static_cast<CGEventFlags>(flags));
}

} // namespace desktop
