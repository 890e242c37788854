/*
 * Implements the desktop interface in memory, on one thread and with a virtual clock, so that
 * tests decide when time passes. A single world holds the settings a test makes, the log of calls,
 * the pasteboard and a queue of due work. Desktop functions read the settings, log themselves
 * where tests care, and put deferred work on the queue; nothing on it runs until a test runs the
 * main loop or advances the clock. Tests also play the system's part, by delivering key events to
 * the tap or reporting that the pasteboard was read. Reset the world before each test, since it is
 * shared by the whole process.
 */
#include "fake_desktop.h"

#include "paste_keystroke.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace desktop {

// Has no content: a queue is just the address of one static instance, because queued work runs at
// once.
struct QueueObject {};

struct TimerObject {
    double interval;
    // Receives the timer as an argument, so a tick can invalidate its own timer without capturing
    // the shared pointer, which would keep the timer alive through itself.
    std::function<void(TimerObject&)> tick;
    // Once cleared it stays cleared. The tick already queued is not removed; it finds the flag
    // down and ends the chain.
    bool valid = true;
};

struct EventObject {
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t timestamp = 0;
    // Integer fields by number: the code here stores the key code under 9 and the source's user
    // data under 42. A field that was never set reads as 0.
    std::map<std::uint32_t, std::int64_t> fields;
    // Set by createKeyboardEvent alone; events from makeEvent and deliver keep false whatever
    // their type, so go by type for those.
    bool keyDown = false;
    bool hadSource = false;
};

// A tap receives ordinary events only while it is enabled and its source is on the run loop; a new
// one is neither.
struct MachPortObject {
    TapCallback callback;
    void* userInfo;
    bool enabled = false;
    bool sourceAdded = false;
    // After loseTap sets this, eventTapEnable can no longer switch the tap on, so the code under
    // test has to create another.
    bool lost = false;
};

struct RunLoopSourceObject {
    // Weak, so that a source which is still held does not keep the tap alive and tapExists
    // reflects who owns the port itself.
    std::weak_ptr<MachPortObject> port;
};

struct PasteboardObject {};

struct PasteboardItemObject {
    fake::Item item;
};

struct InputSourceObject {
    // A copy taken when the source was made; KeyLayoutData points into it.
    fake::Layout layout;
};

struct EventSourceObject {};

struct TapProxyObject {};

} // namespace desktop

namespace fake {
namespace {

struct World {
    State state;
    double now = 0;
    // Breaks ties between equal deadlines, so work due at the same moment runs in the order it was
    // submitted.
    std::uint64_t sequence = 0;
    // Due work by (deadline, submission order).
    std::multimap<std::pair<double, std::uint64_t>, std::function<void()>> work;
    // Weak, so the list does not prolong a timer's life; it serves only to count timers.
    std::vector<std::weak_ptr<desktop::TimerObject>> timers;
    std::weak_ptr<desktop::MachPortObject> tap;
    // Work waiting for a read of the contents at a change count; shared with its timeout job.
    struct ReadWaiter {
        std::int64_t changeCount;
        // Emptied when the work is handed on. An empty function therefore marks a finished waiter,
        // for both the read and the timeout.
        std::function<void(bool)> work;
    };
    std::vector<std::shared_ptr<ReadWaiter>> readWaiters;
    // The contents that another program has read, by their change count.
    std::optional<std::int64_t> readAtChangeCount;
    // The latest request of the paste target, by change count and virtual time.
    std::optional<std::pair<std::int64_t, double>> lastRequest;
    std::function<void(int)> termination;
};

// Created on first use. Resetting assigns into this same object, so a reference obtained from
// state() stays valid across a reset.
World& world() {
    static World instance;
    return instance;
}

void log(std::string call) {
    world().state.calls.push_back(std::move(call));
}

// Only queues the job, even when the deadline is now or already past; runNextDue runs it later.
void schedule(double deadline, std::function<void()> job) {
    world().work.emplace(std::make_pair(deadline, world().sequence++), std::move(job));
}

// The queued job owns the timer, so it goes on ticking even if the caller drops its handle, until
// it is invalidated. The next tick is counted from the deadline, not from the clock: with an
// interval of 0.5 started at 0, ticks fall at 0.5, 1.0 and 1.5. An interval of 0 stays due for
// ever, so runMain would not return until the tick invalidates the timer.
void scheduleTick(const std::shared_ptr<desktop::TimerObject>& timer, double deadline) {
    schedule(deadline, [timer, deadline] {
        if (!timer->valid) {
            return;
        }
        timer->tick(*timer);
        // Asked again because the tick may have invalidated the timer itself.
        if (timer->valid) {
            scheduleTick(timer, deadline + timer->interval);
        }
    });
}

// Runs at most one job, the earliest whose deadline is not beyond the limit, and says whether it
// did. Callers loop, so work that a job adds within the limit is run in the same pass.
bool runNextDue(double limit) {
    auto& w = world();
    if (w.work.empty() || w.work.begin()->first.first > limit) {
        return false;
    }
    // Taken out of the queue before it runs: the job may queue more work or advance the clock
    // itself, and must not be found and run a second time.
    auto node = w.work.extract(w.work.begin());
    // Keeps the clock from running backwards for overdue work, such as the next tick of a timer
    // whose last tick advanced the clock past it.
    w.now = std::max(w.now, node.key().first);
    node.mapped()();
    return true;
}

} // namespace

State& state() {
    return world().state;
}

void reset() {
    world() = World{};
}

double now() {
    return world().now;
}

// Runs what is due at the present moment, including work those jobs dispatch without delay; the
// clock does not move.
void runMain() {
    while (runNextDue(world().now)) {
    }
}

// Each job sees the clock at its own deadline. From 2.0, advance(1) runs a job due at 2.25 with
// the clock at 2.25, leaves one due at 3.5 queued, and ends at 3.0.
void advance(double seconds) {
    const double target = world().now + seconds;
    while (runNextDue(target)) {
    }
    world().now = target;
}

int activeTimers() {
    int count = 0;
    for (const auto& weak : world().timers) {
        // The valid check is needed besides the lock, since an invalidated timer lives on in its
        // queued tick until that comes due.
        if (auto timer = weak.lock(); timer && timer->valid) {
            ++count;
        }
    }
    return count;
}

bool tapExists() {
    return !world().tap.expired();
}

bool tapEnabled() {
    auto port = world().tap.lock();
    return port && port->enabled;
}

// Calls the tap's callback directly and returns true if it passed the same event on. False means
// that there is no tap, that it is not listening, or that the callback returned something else,
// such as null to swallow the event.
bool deliver(std::uint32_t type, std::int64_t keyCode, std::uint64_t flags,
             std::int64_t sourceUserData) {
    auto port = world().tap.lock();
    if (!port) {
        return false;
    }
    // These types announce that the system has switched the tap off. They reach the callback even
    // when the tap is disabled or has no source, unlike key events.
    const bool disabledBySystem = type == 0xFFFFFFFE || type == 0xFFFFFFFF;
    if (disabledBySystem) {
        // Done before the callback runs, so that it finds the tap disabled and its own attempt to
        // enable it again has the last word.
        port->enabled = false;
    } else if (!port->enabled || !port->sourceAdded) {
        return false;
    }
    // Lives on the stack, so the callback must not keep the pointer after it returns.
    desktop::EventObject event;
    event.type = type;
    event.flags = flags;
    event.timestamp = world().state.eventTimestamp;
    event.fields[9] = keyCode;
    event.fields[42] = sourceUserData;
    return port->callback(nullptr, type, &event, port->userInfo) == &event;
}

void loseTap() {
    if (auto port = world().tap.lock()) {
        // Marked before the notice goes out, so that enabling the tap from within the callback
        // already fails.
        port->lost = true;
        deliver(0xFFFFFFFE);
    }
}

// For tests that call event code directly: the event does not pass through the tap, and its
// timestamp stays 0.
desktop::Event makeEvent(std::uint32_t type, std::int64_t keyCode, std::uint64_t flags,
                         std::int64_t sourceUserData) {
    auto event = std::make_shared<desktop::EventObject>();
    event->type = type;
    event->flags = flags;
    event->fields[9] = keyCode;
    event->fields[42] = sourceUserData;
    return event;
}

// Notes a request without counting the contents as read, so waiters from whenPasteboardRead go on
// waiting.
void pasteboardRequested() {
    world().lastRequest = std::make_pair(world().state.changeCount, world().now);
}

const std::function<void(int)>& terminationHandler() {
    return world().termination;
}

// Plays another program reading the current contents. Waiters for this change count are told true;
// those for another count go back on the list until their timeout, and finished ones are dropped.
void pasteboardRead() {
    pasteboardRequested();
    world().readAtChangeCount = world().state.changeCount;
    auto waiters = std::move(world().readWaiters);
    // A vector that has been moved from has no guaranteed content, so it is cleared before waiters
    // are put back.
    world().readWaiters.clear();
    for (auto& waiter : waiters) {
        if (waiter->work && waiter->changeCount == world().state.changeCount) {
            // The exchange empties the waiter, so its timeout job later finds nothing to do. The
            // work itself is queued, not called from here.
            schedule(world().now, [work = std::exchange(waiter->work, nullptr)] { work(true); });
        } else if (waiter->work) {
            world().readWaiters.push_back(waiter);
        }
    }
}

// Throws if a recorded line is not valid JSON, which fails the test that asked.
std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> parsed;
    for (const auto& line : world().state.output) {
        parsed.push_back(nlohmann::json::parse(line));
    }
    return parsed;
}

std::vector<nlohmann::json> takeEvents() {
    auto parsed = events();
    world().state.output.clear();
    return parsed;
}

} // namespace fake

namespace desktop {

using fake::log;
using fake::world;

void runApplication() {
    // Returns as soon as nothing more is due now, where a real application loop would go on.
    fake::runMain();
}

void detachNewThread(std::function<void()> body) {
    // Runs to completion on the caller's thread, so the body must come to an end by itself.
    body();
}

std::size_t readStandardInput(char*, std::size_t) {
    // Zero bytes means end of input, so a reading loop stops at its first read.
    return 0;
}

void exitProcess(int status) {
    log("exit " + std::to_string(status));
    // Really ends the test process, so a caller must be run in a death test that checks the
    // status.
    std::exit(status);
}

void endBySignal(int signal) {
    log("endBySignal " + std::to_string(signal));
    // Follows the shell convention for a process ended by a signal: 15 gives status 143.
    std::exit(128 + signal);
}

void dispatchMain(std::function<void()> work) {
    // Deferred even though the caller is already on the main thread, so the work never runs inside
    // the call that dispatched it.
    fake::schedule(world().now, std::move(work));
}

void dispatchMainAfter(double seconds, std::function<void()> work) {
    fake::schedule(world().now + std::max(0.0, seconds), std::move(work));
}

Queue createSerialQueue(const char* label) {
    log(std::string("createSerialQueue ") + label);
    static QueueObject queue;
    return &queue;
}

void dispatchAsync(Queue, std::function<void()> work) {
    // Runs before the call returns, so output written through a queue is there at once and in call
    // order.
    work();
}

void watchTermination(std::function<void(int)> stop) {
    log("watchTermination");
    world().termination = std::move(stop);
}

double unixTimeMillis() {
    // The virtual clock counts seconds: a start of 1000 and a clock of 2.5 give 3500.
    return world().state.unixTimeAtStart + world().now * 1000;
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    if (world().state.discardOutput) {
        return;
    }
    std::string text(bytes, size);
    auto& output = world().state.output;
    std::size_t start = 0;
    // Each complete line becomes an entry without its line feed: "a\nb\n" is recorded as "a" and
    // "b". An empty line is recorded too, as an empty string.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        output.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        output.push_back(text.substr(start)); // a write without its line feed shows as its own
    }
}

// The first tick comes one full interval from now, not immediately.
Timer scheduledTimer(double interval, std::function<void(TimerObject&)> tick) {
    log("scheduledTimer " + std::to_string(interval));
    auto timer = std::make_shared<TimerObject>(TimerObject{interval, std::move(tick)});
    world().timers.push_back(timer);
    fake::scheduleTick(timer, world().now + interval);
    return timer;
}

void invalidateTimer(TimerObject& timer) {
    log("invalidateTimer");
    timer.valid = false;
}

MachPort eventTapCreate(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                        std::uint64_t eventsOfInterest, TapCallback callback, void* userInfo) {
    char text[96];
    std::snprintf(text, sizeof text, "eventTapCreate %u %u %u 0x%llx", location, placement, options,
                  static_cast<unsigned long long>(eventsOfInterest));
    // Logged before the checks, so a refused attempt shows in the calls as well.
    log(text);
    if (!world().state.canListenToKeyboard || world().state.tapCreateFails) {
        return nullptr;
    }
    auto port = std::make_shared<MachPortObject>(MachPortObject{callback, userInfo});
    // The caller holds the only lasting reference, so dropping it makes the tap vanish. A later
    // tap takes the place of this one for delivery.
    world().tap = port;
    return port;
}

RunLoopSource machPortCreateRunLoopSource(const MachPort& port, std::int64_t order) {
    log("machPortCreateRunLoopSource " + std::to_string(order));
    return std::make_shared<RunLoopSourceObject>(RunLoopSourceObject{port});
}

void runLoopAddSource(const RunLoopSource& source) {
    log("runLoopAddSource");
    if (auto port = source->port.lock()) {
        port->sourceAdded = true;
    }
}

void runLoopRemoveSource(const RunLoopSource& source) {
    log("runLoopRemoveSource");
    if (auto port = source->port.lock()) {
        port->sourceAdded = false;
    }
}

void eventTapEnable(const MachPort& port, bool enable) {
    log(enable ? "eventTapEnable true" : "eventTapEnable false");
    port->enabled = enable && !port->lost;
}

bool eventTapIsEnabled(const MachPort& port) {
    return port->enabled;
}

std::int64_t eventGetIntegerValueField(EventRef event, std::uint32_t field) {
    const auto found = event->fields.find(field);
    return found == event->fields.end() ? 0 : found->second;
}

void eventSetIntegerValueField(EventRef event, std::uint32_t field, std::int64_t value) {
    event->fields[field] = value;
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

bool isSecureEventInputEnabled() {
    log("isSecureEventInputEnabled");
    return world().state.secureEventInput;
}

void holdTriggerActivity(bool held) {
    world().state.triggerActivityHeld = held;
}

bool isProcessTrusted() {
    log("isProcessTrusted");
    return world().state.trusted;
}

std::optional<std::string> keyboardListenRefusal() {
    log("keyboardListenRefusal");
    // No value means that listening is allowed; a value names the reason for refusal.
    if (world().state.canListenToKeyboard) {
        return std::nullopt;
    }
    return std::string("input-monitoring");
}

bool canPostKeystrokes() {
    log("canPostKeystrokes");
    return world().state.canPostKeystrokes;
}

std::optional<RunningApplication> frontmostApplication() {
    log("frontmostApplication");
    return world().state.frontmost;
}

Pasteboard generalPasteboard() {
    static PasteboardObject pasteboard;
    return &pasteboard;
}

std::int64_t changeCount(Pasteboard) {
    return world().state.changeCount;
}

// Distinguishes an empty pasteboard, which gives an empty list, from one that cannot be listed or
// is denied, which gives no list. Even with a delay of 0 the handler runs from the queue and not
// inside this call.
void readPasteboardItems(Pasteboard, PasteboardItemsHandler done) {
    log("readPasteboardItems");
    std::optional<std::vector<PasteboardItem>> items;
    if (!world().state.pasteboardCannotList &&
        world().state.pasteboardAccess != PasteboardAccess::denied) {
        items.emplace();
        for (const auto& item : world().state.pasteboard) {
            items->push_back(std::make_shared<PasteboardItemObject>(PasteboardItemObject{item}));
        }
    }
    // The contents as they were asked for, delivered later as another program would.
    fake::schedule(world().now + world().state.pasteboardReadDelay,
                   [done = std::move(done), items = std::move(items),
                    whole = !world().state.pasteboardReadIncomplete]() mutable {
                       done({std::move(items), whole});
                   });
}

std::vector<std::string> itemTypes(const PasteboardItem& item) {
    std::vector<std::string> types;
    for (const auto& entry : item->item.entries) {
        types.push_back(entry.first);
    }
    return types;
}

// Null can mean that access is denied, that the type is absent, or that it is listed but has no
// data; itemTypes tells the last two apart. The bytes are copied, so they outlast later changes to
// the item.
SharedBytes itemDataForType(const PasteboardItem& item, const std::string& type) {
    SharedBytes data;
    if (world().state.pasteboardAccess == PasteboardAccess::denied) {
        return data;
    }
    for (const auto& entry : item->item.entries) {
        if (entry.first == type) {
            data = entry.second ? std::make_shared<const Bytes>(*entry.second) : nullptr;
        }
    }
    return data;
}

std::int64_t clearContents(Pasteboard) {
    log("clearContents");
    world().state.pasteboard.clear();
    // The new count makes an earlier read or paste request stale, since both are remembered by
    // count. writeObjects does not raise it, so a clear followed by a write is one change.
    return ++world().state.changeCount;
}

PasteboardItem createPasteboardItem() {
    return std::make_shared<PasteboardItemObject>();
}

namespace {

// Replaces the data of a type already present in its old position, so the order of types is that
// of their first setting.
void setEntry(const PasteboardItem& item, const Bytes& data, const std::string& type) {
    for (auto& entry : item->item.entries) {
        if (entry.first == type) {
            entry.second = data;
            return;
        }
    }
    item->item.entries.emplace_back(type, data);
}

} // namespace

bool itemSetData(const PasteboardItem& item, const SharedBytes& data, const std::string& type) {
    // Null data is stored as an empty value, not as a missing one, so reading it back yields zero
    // bytes and not null.
    setEntry(item, data ? *data : Bytes(), type);
    return true;
}

bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type) {
    if (world().state.setStringFails) {
        return false;
    }
    setEntry(item, text, type);
    return true;
}

bool writeObjects(Pasteboard, const std::vector<PasteboardItem>& items) {
    log("writeObjects " + std::to_string(items.size()));
    // Counts down: with 2 the next two writes fail and leave the pasteboard as it was, and the
    // third succeeds.
    if (world().state.failingWrites > 0) {
        --world().state.failingWrites;
        return false;
    }
    for (const auto& item : items) {
        // Appends copies to what is there, so contents are replaced only if clearContents came
        // first.
        world().state.pasteboard.push_back(item->item);
    }
    return true;
}

PasteboardAccess pasteboardAccessBehavior(Pasteboard) {
    log("pasteboardAccessBehavior");
    return world().state.pasteboardAccess;
}

// Answers through the queue in each case. It answers without waiting if reads cannot be observed
// (false), if this count was already read (true), or if the contents have since changed (false);
// otherwise it waits for pasteboardRead or the timeout.
void whenPasteboardRead(Pasteboard, std::int64_t changeCount, double timeout,
                        std::function<void(bool)> work) {
    log("whenPasteboardRead");
    const bool observes = world().state.observesPasteboardReads;
    if (!observes || world().readAtChangeCount == changeCount ||
        changeCount != world().state.changeCount) {
        const bool read = observes && world().readAtChangeCount == changeCount;
        fake::schedule(world().now, [work = std::move(work), read] { work(read); });
        return;
    }
    auto waiter = std::make_shared<fake::World::ReadWaiter>(
        fake::World::ReadWaiter{changeCount, std::move(work)});
    world().readWaiters.push_back(waiter);
    // The waiter is shared with the list, and whichever comes first empties it, so the work runs
    // once. A waiter that timed out stays on the list, empty, until the next read sweeps it away.
    fake::schedule(world().now + std::max(0.0, timeout), [waiter] {
        if (waiter->work) {
            std::exchange(waiter->work, nullptr)(false);
        }
    });
}

// Has a value only if the latest request was for this count and the contents are still the same. A
// request at 1.5 asked about at 2.0 gives 0.5.
std::optional<double> secondsSincePasteRequest(Pasteboard, std::int64_t changeCount) {
    const auto& last = world().lastRequest;
    if (!world().state.observesPasteboardReads || !last || last->first != changeCount ||
        changeCount != world().state.changeCount) {
        return std::nullopt;
    }
    return world().now - last->second;
}

bool observesPasteboardReads() {
    return world().state.observesPasteboardReads;
}

void handOverPasteboard(Pasteboard, std::function<void()> done) {
    log("handOverPasteboard");
    fake::schedule(world().now, std::move(done));
}

std::optional<int> runBackendProcess() {
    return std::nullopt;
}

const std::string& pasteboardTypeString() {
    static const std::string type = "public.utf8-plain-text";
    return type;
}

void releasePasteKeys() {
    log("releasePasteKeys");
}

bool keyboardTakenElsewhere() {
    log("keyboardTakenElsewhere");
    return world().state.keyboardTaken;
}

void postPaste(const PasteRequest& request) {
    const auto& application = request.application;
    // A missing application or bundle identifier is logged as "-", which keeps the entry at three
    // words.
    log("postPaste " + std::to_string(request.changeCount) + " " +
        (application && application->bundleIdentifier ? *application->bundleIdentifier : "-"));
    // As on macOS, where every application pastes with the layout's Command-V.
    postCommandV();
}

InputSource copyCurrentKeyboardLayoutInputSource() {
    log("copyCurrentKeyboardLayoutInputSource");
    if (!world().state.layout) {
        return nullptr;
    }
    return std::make_shared<InputSourceObject>(InputSourceObject{*world().state.layout});
}

std::optional<KeyLayoutData> unicodeKeyLayoutData(const InputSource& source) {
    if (!world().state.layoutHasData) {
        return std::nullopt;
    }
    // The pointer leads into the source, so the data must not be used after the source is
    // released. A length of 0 makes keyTranslate refuse it.
    return KeyLayoutData{&source->layout, world().state.layoutDataEmpty ? 0 : sizeof(fake::Layout)};
}

std::uint8_t keyboardType() {
    return world().state.keyboardType;
}

// Looks the key and modifiers up in the test's layout. A dead key produces no text and sets the
// state; the next ordinary key gets U+00B4 put before its text and clears the state. So a dead key
// followed by a key for "e" gives an empty result, then two characters. A key the layout lacks
// succeeds with length 0.
std::int32_t keyTranslate(const KeyLayoutData& data, std::uint16_t virtualKeyCode,
                          std::uint16_t keyAction, std::uint32_t modifierKeyState,
                          std::uint32_t keyboardType, std::uint32_t, std::uint32_t& deadKeyState,
                          std::size_t capacity, std::size_t& length, char16_t* output) {
    // Counted before the arguments are checked, so refused translations are included.
    ++world().state.translations;
    length = 0;
    if (data.length == 0 || keyAction != 3 || keyboardType != world().state.keyboardType) {
        return -50; // paramErr
    }
    const auto& layout = *static_cast<const fake::Layout*>(data.bytes);
    const auto key = std::make_pair(virtualKeyCode, modifierKeyState);
    if (std::find(layout.deadKeys.begin(), layout.deadKeys.end(), key) != layout.deadKeys.end()) {
        deadKeyState = 1;
        return 0;
    }
    const auto found = layout.keys.find(key);
    std::u16string typed = found == layout.keys.end() ? u"" : found->second;
    if (deadKeyState != 0) {
        typed.insert(typed.begin(), u'\u00B4');
        deadKeyState = 0;
    }
    // Cuts the text to the caller's buffer and adds no terminator; length is the only mark of its
    // end.
    length = std::min(capacity, typed.size());
    std::copy_n(typed.begin(), length, output);
    return 0;
}

EventSource eventSourceCreate(std::int32_t stateId) {
    log("eventSourceCreate " + std::to_string(stateId));
    if (world().state.eventSourceFails) {
        return nullptr;
    }
    return std::make_shared<EventSourceObject>();
}

Event createKeyboardEvent(const EventSource& source, std::uint16_t virtualKeyCode, bool keyDown) {
    log("createKeyboardEvent " + std::to_string(virtualKeyCode) + (keyDown ? " down" : " up"));
    const auto& refused = world().state.keyboardEventFailsFor;
    // Refusals are matched by key and direction together, so a test can let a press succeed and
    // have just its release fail.
    if (world().state.keyboardEventFails ||
        std::find(refused.begin(), refused.end(), std::make_pair(virtualKeyCode, keyDown)) !=
            refused.end()) {
        return nullptr;
    }
    auto event = std::make_shared<EventObject>();
    event->type = keyDown ? 10 : 11;
    event->keyDown = keyDown;
    event->fields[9] = virtualKeyCode;
    // A null source is accepted and only noted, so a test can see that events were made without
    // one.
    event->hadSource = source != nullptr;
    return event;
}

void eventPost(std::uint32_t tapLocation, EventRef event) {
    log("eventPost " + std::to_string(tapLocation));
    auto& state = world().state;
    state.posted.push_back(
        fake::PostedEvent{tapLocation, static_cast<std::uint16_t>(event->fields[9]), event->keyDown,
                          event->flags, eventGetIntegerValueField(event, 42), event->hadSource});
    // Only presses are fed back to the tap, carrying their user data in field 42, so a callback
    // can recognise its own keystrokes. The event is recorded in posted whatever the tap answers.
    if (state.postedEventsReachTap && event->keyDown) {
        fake::deliver(10, event->fields[9], event->flags, eventGetIntegerValueField(event, 42));
    }
    // Runs last, so the hook already finds this event in posted and can change the state before
    // the next one is sent.
    if (state.onEventPost) {
        state.onEventPost();
    }
}

} // namespace desktop
