// The macOS backend of the desktop layer: AppKit's application loop, libdispatch, NSTimer,
// CoreGraphics event taps and synthetic events, Accessibility, NSWorkspace, NSPasteboard and the
// Carbon keyboard-layout calls.
//
// Built with ARC. The Objective-C objects that C++ holds here (the output queue, timers,
// pasteboard items) then live exactly as long as the C++ objects that point at them, and a block
// that captures a C++ value copies and destroys it with its constructors. Manual retain/release
// would put a hand-written release in every destructor for no gain. Core Foundation and
// CoreGraphics objects are outside ARC; cf_ref.h spells out their ownership.
#include "../desktop.h"
#include "cf_ref.h"

#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <Carbon/Carbon.h>
#include <dispatch/dispatch.h>

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace desktop {

using darwin::adoptShared;
using darwin::fromOpaque;
using darwin::toOpaque;

// Objective-C objects are held through small structs of our own: ARC needs a strong member to
// retain them, and a bridged cast to a C++ pointer would hold nothing. EventObject, TapProxyObject,
// MachPortObject, RunLoopSourceObject, InputSourceObject and EventSourceObject stay undefined:
// pointers to them are the Core Foundation references themselves (cf_ref.h).

struct QueueObject {
    explicit QueueObject(dispatch_queue_t q) : queue(q) {}
    dispatch_queue_t queue;
};

struct TimerObject {
    explicit TimerObject(std::function<void(TimerObject&)> body) : tick(std::move(body)) {}
    NSTimer* timer = nil;
    std::function<void(TimerObject&)> tick;
};

struct PasteboardObject {
    explicit PasteboardObject(NSPasteboard* p) : pasteboard(p) {}
    NSPasteboard* pasteboard;
};

struct PasteboardItemObject {
    explicit PasteboardItemObject(NSPasteboardItem* i) : item(i) {}
    NSPasteboardItem* item;
};

namespace {

// Runs a piece of the core inside a frame of AppKit, libdispatch or CoreGraphics. An exception
// must not unwind through those frames; nothing in the core throws on purpose, so a stray one is
// dropped, as the Linux backend's loop does. The pool frees what the Cocoa calls autorelease.
template <class Body> void guarded(Body&& body) noexcept {
    @autoreleasepool {
        try {
            body();
        } catch (...) {
        }
    }
}

// A work item moves to the heap once and belongs to the one dispatch job that runs it, so the
// bytes it carries are never copied on the way (dispatch_async_f and dispatch_after_f take a
// context pointer and a function instead of a block).
void* newWorkItem(std::function<void()> work) {
    return new std::function<void()>(std::move(work));
}
void runWorkItem(void* context) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    guarded(*work);
}

dispatch_time_t deadlineAfter(double seconds) {
    // dispatch_time takes signed nanoseconds: NaN and past deadlines mean now, and absurd delays
    // are clamped instead of overflowing the conversion.
    constexpr double limit = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0)) {
        return dispatch_time(DISPATCH_TIME_NOW, 0);
    }
    const double clamped = seconds < limit ? seconds : limit;
    return dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(clamped * NSEC_PER_SEC));
}

// Strings from Foundation as UTF-8. UTF8String would give NULL for a string that holds an unpaired
// surrogate; the lossy conversion replaces it instead.
std::optional<std::string> utf8(NSString* string) {
    if (string == nil) {
        return std::nullopt;
    }
    NSData* data = [string dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
    if (data == nil || data.length == 0) {
        return std::string();
    }
    return std::string(static_cast<const char*>(data.bytes), data.length);
}

// nil when the bytes are not UTF-8; the core only passes strings it has made valid.
NSString* nsString(const std::string& string) {
    return [[NSString alloc] initWithBytes:string.data()
                                    length:string.size()
                                  encoding:NSUTF8StringEncoding];
}

NSData* nsData(const Bytes& bytes) {
    return [NSData dataWithBytes:bytes.data() length:bytes.size()];
}

// ---- Event tap trampoline ------------------------------------------------------------------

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

// ---- Application, threads and I/O -----------------------------------------------------------

void runApplication() {
    @autoreleasepool {
        NSApplication* app = [NSApplication sharedApplication];
        // Prohibited: no Dock icon, no menu bar, never the active application. No delegate, no
        // window, no menu.
        [app setActivationPolicy:NSApplicationActivationPolicyProhibited];
        // Serves, on this thread, the main dispatch queue, timers and the tap's run-loop source.
        // It returns only after -stop:, which nothing sends.
        [app run];
    }
}

void detachNewThread(std::function<void()> body) {
    // The block keeps its own copy of `body`; nobody joins the thread. The pool catches what the
    // call itself autoreleases, since start-up runs before the application loop has any pool.
    @autoreleasepool {
        [NSThread detachNewThreadWithBlock:^{
          guarded(body);
        }];
    }
}

std::size_t readStandardInput(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, capacity);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

void exitProcess(int status) {
    // _exit, not exit: exit would run static destructors and atexit handlers while the main
    // thread and the output queue are still using the process-wide state. Nothing waits in a
    // stdio buffer, since events are written with write(2).
    ::_exit(status);
}

void dispatchMain(std::function<void()> work) {
    // The main queue runs on the main thread, in submission order, once the application loop runs.
    dispatch_async_f(dispatch_get_main_queue(), newWorkItem(std::move(work)), runWorkItem);
}

void dispatchMainAfter(double seconds, std::function<void()> work) {
    dispatch_after_f(deadlineAfter(seconds), dispatch_get_main_queue(),
                     newWorkItem(std::move(work)), runWorkItem);
}

Queue createSerialQueue(const char* label) {
    // DISPATCH_QUEUE_SERIAL is no attributes: serial, default quality of service, and no target
    // queue is set. The queue is never released, so it lives until the process ends.
    return new QueueObject(dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL));
}

void dispatchAsync(Queue queue, std::function<void()> work) {
    dispatch_async_f(queue->queue, newWorkItem(std::move(work)), runWorkItem);
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    // write(2) rather than NSFileHandle's writeData:, which raises an Objective-C exception on a
    // failed write; here a failure is ignored, and a closed pipe still ends the process through
    // SIGPIPE, which the helper leaves at its default action. Both are unbuffered.
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

Timer scheduledTimer(double interval, std::function<void(TimerObject&)> tick) {
    auto timer = std::make_shared<TimerObject>(std::move(tick));
    // The run loop holds the NSTimer while it is scheduled, the NSTimer holds the block, and the
    // block holds the TimerObject: dropping the core's reference does not stop the ticks.
    // invalidateTimer clears the TimerObject's reference to the NSTimer, which breaks the cycle.
    const std::shared_ptr<TimerObject> owner = timer;
    void (^fire)(NSTimer*) = ^(NSTimer*) {
      // A reference of its own: the tick may invalidate the timer, and with it release this
      // block.
      const std::shared_ptr<TimerObject> keep = owner;
      guarded([&] { keep->tick(*keep); });
    };
    // Scheduled on the current (main) run loop in the default mode; the block runs there.
    timer->timer = [NSTimer scheduledTimerWithTimeInterval:interval repeats:YES block:fire];
    return timer;
}

void invalidateTimer(TimerObject& timer) {
    // Messaging nil is a no-op, so invalidating twice is harmless.
    [timer.timer invalidate];
    timer.timer = nil;
}

// ---- Keyboard event tap ---------------------------------------------------------------------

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
    return adoptShared<MachPortObject>(port);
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

void eventSetFlags(EventRef event, std::uint64_t flags) {
    CGEventSetFlags(fromOpaque<CGEventRef>(event), static_cast<CGEventFlags>(flags));
}

// ---- Accessibility and workspace ------------------------------------------------------------

bool isProcessTrusted() {
    // Unlike AXIsProcessTrustedWithOptions, never shows the permission prompt.
    return AXIsProcessTrusted();
}

std::optional<RunningApplication> frontmostApplication() {
    // nil when no application has the keyboard. NSWorkspace keeps the property current from
    // notifications delivered on the main run loop, which is the one running here.
    NSRunningApplication* app = [[NSWorkspace sharedWorkspace] frontmostApplication];
    if (app == nil) {
        return std::nullopt;
    }
    return RunningApplication{utf8(app.localizedName), utf8(app.bundleIdentifier)};
}

// ---- Pasteboard -----------------------------------------------------------------------------

Pasteboard generalPasteboard() {
    // The general pasteboard is a shared instance for the life of the process.
    static auto* general = new PasteboardObject([NSPasteboard generalPasteboard]);
    return general;
}

std::int64_t changeCount(Pasteboard pasteboard) {
    return pasteboard->pasteboard.changeCount;
}

namespace {

std::optional<std::vector<PasteboardItem>> currentItems(Pasteboard pasteboard) {
    // nil when the pasteboard cannot list its items. These items belong to the pasteboard's
    // current contents: they answer dataForType: until the contents change, and cannot be
    // written again, which is why a restore builds new items.
    NSArray<NSPasteboardItem*>* items = [pasteboard->pasteboard pasteboardItems];
    if (items == nil) {
        return std::nullopt;
    }
    std::vector<PasteboardItem> result;
    result.reserve(items.count);
    for (NSPasteboardItem* item in items) {
        result.push_back(std::make_shared<PasteboardItemObject>(item));
    }
    return result;
}

} // namespace

void readPasteboardItems(Pasteboard pasteboard, PasteboardItemsHandler done) {
    // The pasteboard server answers on the spot; the handler still runs on a later turn, as the
    // caller expects. The items are taken now, before anything else can change the contents.
    dispatchMain([done = std::move(done), items = currentItems(pasteboard)]() mutable {
        done(std::move(items));
    });
}

std::vector<std::string> itemTypes(const PasteboardItem& item) {
    std::vector<std::string> types;
    for (NSPasteboardType type in item->item.types) {
        types.push_back(utf8(type).value_or(std::string()));
    }
    return types;
}

SharedBytes itemDataForType(const PasteboardItem& item, const std::string& type) {
    NSString* name = nsString(type);
    if (name == nil) {
        return nullptr;
    }
    // May ask the owning application for data it only promised; nil when it delivers none.
    NSData* data = [item->item dataForType:name];
    if (data == nil) {
        return nullptr;
    }
    if (data.length == 0) {
        return std::make_shared<const Bytes>();
    }
    return std::make_shared<const Bytes>(static_cast<const char*>(data.bytes), data.length);
}

std::int64_t clearContents(Pasteboard pasteboard) {
    return [pasteboard->pasteboard clearContents];
}

PasteboardItem createPasteboardItem() {
    return std::make_shared<PasteboardItemObject>([[NSPasteboardItem alloc] init]);
}

bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type) {
    NSString* string = nsString(text);
    NSString* name = nsString(type);
    if (string == nil || name == nil) {
        return false;
    }
    return [item->item setString:string forType:name];
}

bool itemSetData(const PasteboardItem& item, const SharedBytes& data, const std::string& type) {
    NSString* name = nsString(type);
    if (name == nil) {
        return false;
    }
    return [item->item setData:nsData(data ? *data : Bytes()) forType:name];
}

bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items) {
    NSMutableArray<id<NSPasteboardWriting>>* objects =
        [NSMutableArray arrayWithCapacity:items.size()];
    for (const auto& item : items) {
        [objects addObject:item->item];
    }
    return [pasteboard->pasteboard writeObjects:objects];
}

void whenPasteboardRead(Pasteboard, std::int64_t, double, std::function<void()> work) {
    // NSPasteboard tells nobody when another program reads it, so there is nothing to wait for.
    dispatchMain(std::move(work));
}

bool observesPasteboardReads() {
    return false;
}

void handOverPasteboard(Pasteboard, std::function<void()> done) {
    // The pasteboard server keeps what was written with its data; nothing dies with the helper.
    dispatchMain(std::move(done));
}

std::optional<int> runBackendProcess() {
    return std::nullopt;
}

PasteboardAccess pasteboardAccessBehavior(Pasteboard pasteboard) {
    // The property exists from macOS 15.4 and in SDKs from 15.4 (which define __MAC_15_4); reading
    // it never shows the alert, only reading the contents does.
#ifdef __MAC_15_4
    if (@available(macOS 15.4, *)) {
        switch (pasteboard->pasteboard.accessBehavior) {
        case NSPasteboardAccessBehaviorAlwaysAllow:
            return PasteboardAccess::allowed;
        case NSPasteboardAccessBehaviorAlwaysDeny:
            return PasteboardAccess::denied;
        case NSPasteboardAccessBehaviorDefault: // the system asks until the user has decided
        case NSPasteboardAccessBehaviorAsk:
            return PasteboardAccess::asks;
        }
        return PasteboardAccess::asks; // a behaviour newer than this code: assume the system asks
    }
#endif
    (void)pasteboard;
    return PasteboardAccess::allowed;
}

const std::string& pasteboardTypeString() {
    static const std::string type = utf8(NSPasteboardTypeString).value_or(std::string());
    return type;
}

// ---- Keyboard layout and synthetic keys -----------------------------------------------------

InputSource copyCurrentKeyboardLayoutInputSource() {
    // Copy rule: the source is ours. NULL when there is no current keyboard layout.
    return adoptShared<InputSourceObject>(TISCopyCurrentKeyboardLayoutInputSource());
}

std::optional<KeyLayoutData> unicodeKeyLayoutData(const InputSource& source) {
    if (!source) {
        return std::nullopt;
    }
    // Get rule: the data belongs to the source and stays valid while the caller holds the source.
    // NULL for a layout without Unicode key layout data.
    const void* property = TISGetInputSourceProperty(fromOpaque<TISInputSourceRef>(source.get()),
                                                     kTISPropertyUnicodeKeyLayoutData);
    if (property == nullptr || CFGetTypeID(property) != CFDataGetTypeID()) {
        return std::nullopt;
    }
    const auto data = static_cast<CFDataRef>(property);
    return KeyLayoutData{CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data))};
}

std::uint8_t keyboardType() {
    return LMGetKbdType();
}

std::int32_t keyTranslate(const KeyLayoutData& layout, std::uint16_t virtualKeyCode,
                          std::uint16_t keyAction, std::uint32_t modifierKeyState,
                          std::uint32_t keyboardType, std::uint32_t keyTranslateOptions,
                          std::uint32_t& deadKeyState, std::size_t capacity, std::size_t& length,
                          char16_t* output) {
    static_assert(sizeof(UniChar) == sizeof(char16_t));
    length = 0;
    // Empty data has no layout header; UCKeyTranslate would read past it.
    if (layout.bytes == nullptr || layout.length == 0) {
        return paramErr;
    }
    UInt32 deadKeys = deadKeyState;
    UniCharCount produced = 0;
    const OSStatus status = UCKeyTranslate(
        static_cast<const UCKeyboardLayout*>(layout.bytes), virtualKeyCode, keyAction,
        modifierKeyState, keyboardType, keyTranslateOptions, &deadKeys,
        static_cast<UniCharCount>(capacity), &produced, reinterpret_cast<UniChar*>(output));
    deadKeyState = deadKeys;
    length = static_cast<std::size_t>(produced);
    return status;
}

EventSource eventSourceCreate(std::int32_t stateId) {
    // Create rule: the source is ours; NULL on failure.
    return adoptShared<EventSourceObject>(
        CGEventSourceCreate(static_cast<CGEventSourceStateID>(stateId)));
}

Event createKeyboardEvent(const EventSource& source, std::uint16_t virtualKeyCode, bool keyDown) {
    // A NULL source is allowed. Create rule: the event is ours; NULL on failure.
    return adoptShared<EventObject>(
        CGEventCreateKeyboardEvent(fromOpaque<CGEventSourceRef>(source.get()),
                                   static_cast<CGKeyCode>(virtualKeyCode), keyDown));
}

void eventPost(std::uint32_t tapLocation, EventRef event) {
    if (event != nullptr) {
        // CGEventPost does not take over the event; the caller still releases it.
        CGEventPost(static_cast<CGEventTapLocation>(tapLocation), fromOpaque<CGEventRef>(event));
    }
}

} // namespace desktop
