// The desktop services the dictation helper reaches the system through.
//
// One header of free functions; exactly one backend defines them (darwin/, linux/, or the fake
// in tests/), chosen by the build. The vocabulary is the macOS one: virtual key codes, event
// types and CGEventFlags bits, pasteboard items and types, a main queue with delayed work. The
// Linux backend translates its desktop into this model. Where the platforms differ in kind, a
// declaration names the helper's own job instead (`postPaste`: how an application pastes).
//
// Unless a declaration says otherwise, a function is called on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// ---- Application, threads and I/O -------------------------------------------------------------

// Makes the process an agent that never becomes the active application (activation policy
// "prohibited") and runs the event loop on the calling (main) thread: main-queue work, timers
// and the event tap's run-loop source. Does not return in normal operation.
void runApplication();

// Runs `body` on a new detached thread; nobody joins it. Callable from any thread.
void detachNewThread(std::function<void()> body);

// Reads from standard input into `buffer`, blocking. Returns the number of bytes read, 0 at the
// end of input (errors other than an interruption count as the end). Called on the reader thread.
std::size_t readStandardInput(char* buffer, std::size_t capacity);

// Ends the process at once with `status`, from any thread, without draining any queue.
[[noreturn]] void exitProcess(int status);

// Ends the process at once as `signal`'s default action does, so that whoever waits for it sees
// it ended by that signal; from any thread, without draining any queue. Should the signal not
// end it, exits with 128 + `signal`.
[[noreturn]] void endBySignal(int signal);

// Submits `work` to the main queue; it runs on the main thread, in submission order.
// Callable from any thread.
void dispatchMain(std::function<void()> work);

// Submits `work` to the main queue to run not before now plus `seconds`; a deadline that has
// already passed (zero or negative) runs as soon as the main thread is free.
void dispatchMainAfter(double seconds, std::function<void()> work);

// A serial queue: one work item at a time, in submission order, off the main thread.
// The queue lives until the process ends; the handle is not owned.
struct QueueObject;
using Queue = QueueObject*;
Queue createSerialQueue(const char* label);
// Callable from any thread.
void dispatchAsync(Queue queue, std::function<void()> work);

// Writes all `size` bytes to standard output, unbuffered. Failures are ignored; a closed pipe
// (the host stopped reading) is reported to the `watchTermination` handler as SIGPIPE, once.
// Called on the output queue's thread.
void writeStandardOutput(const char* bytes, std::size_t size);

// Calls `stop` with the signal's number when the process is asked to end: SIGTERM, SIGINT or
// SIGHUP arrives, or a write finds standard output closed (SIGPIPE). None of these ends the
// process by itself: `stop` runs on a thread of the backend's own (never the main
// thread, which it may wait for), once for each such event, and ends the process in its own
// time. Called once, first thing in `main` after `runBackendProcess`, before any other thread
// starts, so that no thread of the helper's takes these signals itself.
void watchTermination(std::function<void(int signal)> stop);

// The wall-clock time as Unix time in milliseconds, for deadlines that the host sets.
// Callable from any thread.
double unixTimeMillis();

// A repeating timer on the main run loop. `tick` runs on the main thread every `interval`
// seconds with the timer itself, until `invalidateTimer`. The returned reference keeps the
// timer object alive; dropping it does not stop the timer, invalidating it does.
struct TimerObject;
using Timer = std::shared_ptr<TimerObject>;
Timer scheduledTimer(double interval, std::function<void(TimerObject&)> tick);
void invalidateTimer(TimerObject& timer);

// ---- Keyboard event tap -----------------------------------------------------------------------

// An event as the tap delivers it or as the helper creates it (a CGEventRef).
struct EventObject;
using EventRef = EventObject*;
// The owned form, released when the last reference goes.
using Event = std::shared_ptr<EventObject>;

struct TapProxyObject;
using TapProxy = TapProxyObject*;
using TapCallback = EventRef (*)(TapProxy proxy, std::uint32_t type, EventRef event,
                                 void* userInfo);

// The tap's port (CFMachPortRef) and its run-loop source; both released with the last reference.
struct MachPortObject;
using MachPort = std::shared_ptr<MachPortObject>;
struct RunLoopSourceObject;
using RunLoopSource = std::shared_ptr<RunLoopSourceObject>;

// CGEventTapCreate. Returns no port when the process may not watch the keyboard.
MachPort eventTapCreate(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                        std::uint64_t eventsOfInterest, TapCallback callback, void* userInfo);
// CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, order).
RunLoopSource machPortCreateRunLoopSource(const MachPort& port, std::int64_t order);
// CFRunLoopAddSource / CFRunLoopRemoveSource on the main run loop, common modes. While the source
// is added, the tap's callback runs on the main thread.
void runLoopAddSource(const RunLoopSource& source);
void runLoopRemoveSource(const RunLoopSource& source);
// CGEventTapEnable: starts or stops delivery.
void eventTapEnable(const MachPort& port, bool enable);
// CGEventTapIsEnabled: whether the tap delivers events now. A tap that the system has taken
// away for good (on X11: the server went away) stays off whatever `eventTapEnable` asks.
bool eventTapIsEnabled(const MachPort& port);

// IsSecureEventInputEnabled: whether some program holds secure event input (a password field,
// Terminal's Secure Keyboard Entry), during which taps get modifier changes but no key-downs.
// False where there is no such mode (X11).
bool isSecureEventInputEnabled();

// Keeps the system from deferring the helper's timers and queue work (macOS App Nap, which a
// windowless agent is a candidate for) while `held`: from the trigger's "down" until it is
// released, so that what the host does with the key held is served at once. Calls nest by
// nothing: the last call counts. No effect where there is no such mode (Linux).
void holdTriggerActivity(bool held);

// CGEventGetIntegerValueField and CGEventSetIntegerValueField (field 9 is the key code,
// field 42 the event source's user data).
std::int64_t eventGetIntegerValueField(EventRef event, std::uint32_t field);
void eventSetIntegerValueField(EventRef event, std::uint32_t field, std::int64_t value);
// CGEventGetFlags / CGEventSetFlags (setting replaces every bit).
std::uint64_t eventGetFlags(EventRef event);
void eventSetFlags(EventRef event, std::uint64_t flags);
// CGEventGetTimestamp: when the event happened, in nanoseconds of the system's monotonic clock
// (macOS: the uptime clock; Linux: CLOCK_MONOTONIC), so that an event delivered late (the helper
// was stopped and continued) still tells its own time. 0 when the desktop does not say.
std::uint64_t eventGetTimestamp(EventRef event);

// ---- Accessibility and workspace --------------------------------------------------------------

// AXIsProcessTrusted: whether the process may watch and synthesise input. Never prompts.
bool isProcessTrusted();

// Why the process may not watch the keyboard now, or none when it may: the permission that is
// missing as the "tap" event names it ("input-monitoring": macOS's Input Monitoring, checked with
// CGPreflightListenEventAccess, which a listen-only tap needs and Accessibility does not give),
// or "" when it is refused for no permission (X11, Wayland: no display or compositor that
// serves the helper). On macOS the permission counts for the responsible process, the host
// application that started the helper. Never prompts.
std::optional<std::string> keyboardListenRefusal();

// CGPreflightPostEventAccess: whether synthetic key events that the helper posts reach
// applications (a trusted process may still be refused them). Never prompts; false on failure.
bool canPostKeystrokes();

// The application that receives keyboard input, with its display name and bundle identifier,
// each possibly missing. No application at all gives none. `window`: a number that names the
// focused window and no other window ever, where the backend can tell (Wayland, KWin, GNOME with
// the helper's extension); none elsewhere.
struct RunningApplication {
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::uint64_t> window = std::nullopt;
};
std::optional<RunningApplication> frontmostApplication();

// ---- Pasteboard -------------------------------------------------------------------------------

using Bytes = std::string; // raw bytes, not necessarily text
// Bytes that are passed on without being copied, never changed once made: pasteboard contents
// can be megabytes, and copying them would hold up the main thread.
using SharedBytes = std::shared_ptr<const Bytes>;

// The general pasteboard lives as long as the process; the handle is not owned.
struct PasteboardObject;
using Pasteboard = PasteboardObject*;
Pasteboard generalPasteboard();

// Changes whenever any program replaces the contents, not when they are only read.
std::int64_t changeCount(Pasteboard pasteboard);

// Pasteboard items (NSPasteboardItem), released with the last reference.
struct PasteboardItemObject;
using PasteboardItem = std::shared_ptr<PasteboardItemObject>;

// What reading the pasteboard gave. `items`: none when the pasteboard cannot list them. `whole`:
// false when the owner did not deliver everything it offered within the bounds (a hung or
// overloaded application); the items then hold only part of the contents, and the user's
// contents cannot be saved.
struct PasteboardContents {
    std::optional<std::vector<PasteboardItem>> items;
    bool whole = true;
};
// Reads the items in order and hands them to `done` on the main thread. The main thread stays
// free while another program delivers its contents (a stalled or slow owner, a large transfer);
// `done` never runs before this returns. The items own their bytes.
using PasteboardItemsHandler = std::function<void(PasteboardContents)>;
void readPasteboardItems(Pasteboard pasteboard, PasteboardItemsHandler done);
// The types an item lists, in its order.
std::vector<std::string> itemTypes(const PasteboardItem& item);
// The bytes of one type, or null when the item delivers no data for it.
SharedBytes itemDataForType(const PasteboardItem& item, const std::string& type);

// Empties the pasteboard and returns the new change count.
std::int64_t clearContents(Pasteboard pasteboard);
// A new, empty item of the helper's own.
PasteboardItem createPasteboardItem();
bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type);
bool itemSetData(const PasteboardItem& item, const SharedBytes& data, const std::string& type);
// Adds these items, in this order; after `clearContents` the pasteboard holds exactly them.
// False when the pasteboard refused them (X11: the server would not make the helper the owner).
bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items);

// Runs `work(true)` on the main thread once the application that the last paste (`postPaste`) was
// for has read the contents that the pasteboard holds at `changeCount` (not merely asked which
// types it offers), or `work(false)` once `timeout` seconds have passed or those contents are
// gone, whichever comes first. Before any paste, any program but the helper counts. A
// backend that cannot observe reads runs `work(false)` as soon as the main thread is free.
void whenPasteboardRead(Pasteboard pasteboard, std::int64_t changeCount, double timeout,
                        std::function<void(bool read)> work);

// Seconds since the application that the last paste was for last asked for the
// contents at `changeCount` (any request: types, data, a chunk of a large transfer): a target
// that is still asking has not finished its paste. None when it has not asked, when those
// contents are gone, or where the backend cannot observe requests.
std::optional<double> secondsSincePasteRequest(Pasteboard pasteboard, std::int64_t changeCount);

// Whether `whenPasteboardRead` learns of reads at all; where it does not, its work runs at once.
bool observesPasteboardReads();

// The longest `handOverPasteboard` takes, in seconds.
constexpr double pasteboardHandOverLimit = 1.5;

// Called once, when the process is about to end: lets contents that the helper itself serves
// outlive it (X11: a clipboard manager saves them, or a small process of the helper's own keeps
// serving them until another client takes the clipboard). `done` runs on the main thread when
// that is settled, at most `pasteboardHandOverLimit` seconds later, at once where nothing needs
// handing over. Calls no core code meanwhile.
void handOverPasteboard(Pasteboard pasteboard, std::function<void()> done);

// Where the backend started this executable as a process of its own (the X11 clipboard keeper),
// runs that process to its end and returns its exit status; otherwise returns none at once.
// Called first thing in `main`, before any other desktop service.
std::optional<int> runBackendProcess();

// Whether the helper may read the pasteboard's contents (NSPasteboard.accessBehavior, macOS 15.4
// and later): `allowed` without asking; `asks` when the system asks the user before a read (its
// default, until the user decides in System Settings); `denied` when every read by the helper
// is refused. Systems and backends without such a setting report `allowed`. Never prompts.
enum class PasteboardAccess { allowed, asks, denied };
PasteboardAccess pasteboardAccessBehavior(Pasteboard pasteboard);

// The type under which applications find plain UTF-8 text (NSPasteboardTypeString).
const std::string& pasteboardTypeString();

// ---- Paste ------------------------------------------------------------------------------------

// One paste: the contents the helper has just written (`changeCount` as read back after
// `writeObjects`) and the application the core found frontmost right before (none when there is
// none). The pasteboard handle is not owned.
struct PasteRequest {
    Pasteboard pasteboard = nullptr;
    std::int64_t changeCount = 0;
    std::optional<RunningApplication> application;
};

// Has the frontmost application paste the pasteboard's contents the way that application pastes
// (macOS: Command-V on the key that types "v", `postCommandV`; X11: Control+V, Control+Shift+V,
// Control+Y, or Shift+Insert with the text lent to PRIMARY, by the window's WM_CLASS; Wayland the
// same by app_id), with exactly the paste's modifiers, marked as the helper's own so that the
// tap lets them by. From the keystroke on, a backend that observes reads counts only those of the
// application that had the keyboard focus (`whenPasteboardRead`, `secondsSincePasteRequest`): a
// clipboard manager that fetches every new clipboard is not the target, and contents written
// later are served to no request stamped before the keystroke.
// Returns at once. A backend may post its keys later, with the main thread free meanwhile (X11
// and Wayland read the user's primary selection first when they have no copy of it), and hold
// them down like a real keyboard's, but never posts them once another window has the focus or
// the contents at `changeCount` are gone: it then posts nothing, and the read the core waits for
// times out. Posting nothing (no display, no keyboard to post with) is not reported either.
void postPaste(const PasteRequest& request);

// Lets go at once of every key the helper holds down for a paste, and gives up a paste still
// waiting to post its keys: the helper is about to end, and no key of its own may stay down
// after it. Work that waits for the keys to be up runs as at their release. Main thread.
void releasePasteKeys();

// Whether keys posted now would reach another client than the frontmost application: another
// client holds the keyboard (a popup menu, a launcher, a screen locker) or the screen is locked.
// False where the backend cannot tell. Main thread; asked right before the paste keys go out.
bool keyboardTakenElsewhere();

// ---- Keyboard layout and synthetic keys, for the Command-V paste -----------------------------
//
// What `postCommandV` (paste_keystroke.cpp) finds and posts the Command-V with. Defined only by
// the backends whose `postPaste` goes through it: darwin and the fake. The Linux backends choose
// their paste keys in their own terms and define none of this.

// The current keyboard layout input source, released with the last reference; none when there
// is no current layout.
struct InputSourceObject;
using InputSource = std::shared_ptr<InputSourceObject>;
InputSource copyCurrentKeyboardLayoutInputSource();

// The source's Unicode key layout data (kTISPropertyUnicodeKeyLayoutData): bytes owned by the
// source, valid while the source is held; none when the source has none.
struct KeyLayoutData {
    const void* bytes = nullptr;
    std::size_t length = 0;
};
std::optional<KeyLayoutData> unicodeKeyLayoutData(const InputSource& source);

// LMGetKbdType: the current physical keyboard type.
std::uint8_t keyboardType();

// UCKeyTranslate. Returns 0 (noErr) on success and fills `output` with up to `capacity` UTF-16
// code units, their number in `length`. `modifierKeyState` is the Carbon modifier mask shifted
// right by 8 (Command is 1, Shift 2, Option 8, Control 16).
std::int32_t keyTranslate(const KeyLayoutData& layout, std::uint16_t virtualKeyCode,
                          std::uint16_t keyAction, std::uint32_t modifierKeyState,
                          std::uint32_t keyboardType, std::uint32_t keyTranslateOptions,
                          std::uint32_t& deadKeyState, std::size_t capacity, std::size_t& length,
                          char16_t* output);

// CGEventSourceCreate: an event source, or none.
struct EventSourceObject;
using EventSource = std::shared_ptr<EventSourceObject>;
EventSource eventSourceCreate(std::int32_t stateId);

// CGEventCreateKeyboardEvent: a key-down or key-up of one virtual key code, or none. The source
// may be none.
Event createKeyboardEvent(const EventSource& source, std::uint16_t virtualKeyCode, bool keyDown);

// CGEventPost: the focused application receives the event as if typed. Location 0 is the HID
// event tap.
void eventPost(std::uint32_t tapLocation, EventRef event);

} // namespace desktop
