// What the parts of the Linux backend share: the main loop, the one X connection, its helper
// window, atoms, bounded waits for events, the general pasteboard's object with the selection
// state it owns, the hooks through which the connection hands events to the tap and the
// pasteboard, and the positional key table. Main thread only.
#pragma once

#include "../desktop.h"
// The marker types the core writes: the backend serves them and the manager hints that go with
// them to other clients, and keeps contents marked as a secret out of the keeper.
#include "../pasteboard_markers.h"
#include "desktop_objects.h"
#include "keeper_process.h"

#include <X11/Xlib.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

// ---- Main loop (main_loop.cpp) ----------------------------------------------------------------

namespace linux_backend {

// The io_context that stands for the main dispatch queue and the main run loop. Everything
// posted to it runs on the main thread.
asio::io_context& mainContext();

} // namespace linux_backend

// A keyboard event, as the tap delivers it.
struct EventObject {
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::int64_t fields[64] = {};
};

namespace x11 {

// ---- The X connection (x11_connection.cpp) ----------------------------------------------------

using Clock = std::chrono::steady_clock;

// The open connection, or null. With `attempt`, a missing connection is opened first; without
// it, only the very first use opens one (later attempts come from the accessibility check).
Display* display(bool attempt = false);
// Whether the server offers what watching and typing need (XInput2 raw events and XTest).
bool canWatchAndType();
int xinputOpcode();
int xfixesEventBase(); // -1 without XFixes
int xkbEventBase();    // -1 without XKB
Window helperWindow();
Atom atom(const char* name);

// Whether the connection broke during the last calls; the backend then closes it at its next
// turn and behaves as if there were no display.
bool connectionBroken();

// Waits, at most until `deadline`, for a queued or arriving event that `match` accepts, and
// removes it from the queue; every other event stays queued for the main loop. False on
// timeout or a broken connection.
bool waitForEvent(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                  XEvent& event);

// A server timestamp for ownership changes, taken from a property change on the helper window;
// CurrentTime when the server does not answer in time.
Time serverTime();

// Makes the main loop look at events that Xlib has already read into its queue.
void scheduleEventDrain();

// ---- One window property -----------------------------------------------------------------------

// A property as XGetWindowProperty returns it, its buffer freed with the object. `length` is in
// 32-bit units, as Xlib counts; `remove` deletes the property once it has been read whole.
class WindowProperty {
public:
    WindowProperty(Display* display, Window window, Atom property, long length, bool remove = false,
                   Atom requestedType = AnyPropertyType);
    ~WindowProperty();
    WindowProperty(const WindowProperty&) = delete;
    WindowProperty& operator=(const WindowProperty&) = delete;

    // Whether the server answered; a window without the property still answers, with type None.
    bool read() const { return read_; }
    Atom type() const { return type_; }
    int format() const { return format_; }
    unsigned long count() const { return count_; } // items of `format` bits
    // Xlib's buffer, null when there is none: format-32 items are longs in it.
    unsigned char* data() const { return data_; }
    // The items as bytes, format-32 ones as the 32-bit values they are; empty without data.
    Bytes bytes() const;

private:
    bool read_ = false;
    Atom type_ = None;
    int format_ = 0;
    unsigned long count_ = 0;
    unsigned char* data_ = nullptr;
};

// ---- Pasteboard ---------------------------------------------------------------------------------
//
// The CLIPBOARD selection and its state (pasteboard.cpp), the helper as its owner and PRIMARY
// lent for a paste (x11_selection_owner.cpp), reading another owner's contents
// (x11_selection_reader.cpp), and the hand-over at exit (x11_clipboard_keeper.cpp).

// One type of an item; no data when the owner listed the type but did not deliver it. Shared,
// never changed once made, so that copies of large contents cost nothing.
struct Entry {
    std::string type;
    std::shared_ptr<const Bytes> data;
};

} // namespace x11

struct PasteboardItemObject {
    std::vector<x11::Entry> entries; // in order
};

namespace x11 {

inline const std::string plainTextType = "UTF8_STRING";
using pasteboard_markers::autoGeneratedType;
using pasteboard_markers::passwordManagerHint;
// CopyQ's own "hidden" marker, with the content "1": its 6.4 keeps contents marked this way out of
// its history, while it records those with only the password-manager hint.
inline const std::string copyqHiddenType = "application/x-copyq-hidden";
using pasteboard_markers::transientType;
// An entry named this plus a target holds "FORMAT TYPE" of that target's data.
inline const std::string formEntryPrefix = "x-veltara-x11-form:";
// Set in the environment of the keeper process to a token of the helper's making, which also
// opens the items on its standard input: a host that leaves the variable set by accident (or
// sets it to anything of its own) starts an ordinary helper.
inline const char* const keeperVariable = "VELTARA_DICTATION_CLIPBOARD_KEEPER";
constexpr std::size_t keeperTokenLength = linux_backend::keeperTokenLength;

struct Offer {
    Atom target;
    Atom type;
    int format; // 8, 16 or 32
    std::shared_ptr<const Bytes> data;
    bool isText; // fetching it counts as reading the pasted text
};

// An INCR transfer to one requestor, of either selection.
struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    bool finished = false;
    bool isText;
    std::uint64_t generation;
    Clock::time_point lastActivity;
};

struct Waiter {
    std::int64_t changeCount;
    std::shared_ptr<std::function<void(bool)>> work;
};

// The application that the last paste keystroke went to, by its X clients: the one whose window
// has the input focus and the one that _NET_ACTIVE_WINDOW names (usually the same). Only its
// reads count as the target's, and contents owned after the keystroke are served to no request
// stamped before it (the target's late request would otherwise paste the user's restored
// clipboard).
struct PasteTarget {
    bool posted = false;
    std::vector<XID> clients;              // resource-id bases; empty when no focus was known
    std::uint64_t clipboardGeneration = 0; // the CLIPBOARD ownership the keystroke pasted
    std::uint64_t primaryGeneration = 0;   // the PRIMARY lent for it, 0 for none
    Time stamp = 0;                        // a server time at or after the keystroke
    bool stampPending = false;
    std::optional<Clock::time_point> lastRequest; // its latest request of those contents
    bool pasted(std::uint64_t generation) const {
        return posted && generation != 0 &&
               (generation == clipboardGeneration || generation == primaryGeneration);
    }
    // Contents owned after the keystroke (a restore, PRIMARY given back).
    bool laterThanKeystroke(std::uint64_t generation) const {
        return posted && generation > std::max(clipboardGeneration, primaryGeneration);
    }
};

struct HandOver {
    enum class Phase { none, saving, keeping } phase = Phase::none;
    std::function<void()> done;
    Clock::time_point deadline;
    std::unique_ptr<asio::steady_timer> timer;
};

// One selection as the helper holds it. For PRIMARY, which the helper owns only while it lends
// it for a paste, the change count, the waiters and the releases are unused.
struct Clipboard {
    std::int64_t changeCount = 0;
    // What the helper holds (or offers as the owner); without a display, the pasteboard itself.
    std::vector<PasteboardItem> items;
    std::uint64_t generation = 0; // one per ownership of the helper's
    bool readByOther = false;
    bool releaseScheduled = false;
    bool writtenSinceClear = false;
    std::vector<Waiter> waiters;
    // The ownership on the current server: a new connection starts without one.
    bool owner = false;
    Time ownedSince = CurrentTime;
    Time lastOwnChange = 0;
    int pendingOwnReleases = 0;
    std::vector<Offer> offers;
};

// What the helper has of the X server it is connected to: the latest server time seen on an
// event and the INCR transfers under way. Built afresh with each connection and when it ends:
// times and windows of one server mean nothing on the next.
struct ServerSession {
    Time lastServerTime = 0;
    std::list<Transfer> transfers;
    std::unique_ptr<asio::steady_timer> transferTimer;
};

// The user's PRIMARY, read beside a CLIPBOARD snapshot for a lending to come.
struct PrimaryPrefetch {
    std::uint64_t changes; // `PasteboardObject::primaryChanges` when it was asked for
    std::vector<PasteboardItem> items;
};

} // namespace x11

// The general pasteboard on X11, and the owner of all the selection state: CLIPBOARD, PRIMARY,
// the paste target, the hand-over at exit. There is one, made by `generalPasteboard`, for the
// process's life. The desktop.h calls get it as their handle and pass it, or the part of it they
// work on, to the functions below. Only the entry points that are given no handle reach it
// through `generalPasteboard()`: the connection's hooks (`clipboardConnected` and the others,
// pasteboard.cpp), the paste keystroke (keyboard.cpp) and the keeper's start
// (x11_clipboard_keeper.cpp). The lending of PRIMARY keeps its own state in
// x11_selection_owner.cpp, the keystroke its own in keyboard.cpp.
struct PasteboardObject {
    x11::Clipboard clipboard;
    x11::Clipboard primary;
    // One number per ownership of either selection, so that a read names the one it was of.
    std::uint64_t ownerships = 0;
    x11::PasteTarget pasteTarget;
    // Owner changes of PRIMARY seen so far (XFixes), so that a prefetched PRIMARY is known current.
    std::uint64_t primaryChanges = 0;
    std::optional<x11::PrimaryPrefetch> primaryPrefetch;
    x11::ServerSession session;
    x11::HandOver handOver;
    bool keeper = false; // this process is the keeper
};

namespace x11 {

// The pasteboard's state (pasteboard.cpp).
asio::steady_timer& timer(std::unique_ptr<asio::steady_timer>& slot);
void runWaiters(Clipboard& clipboard, bool all);
void noteTextRead(PasteboardObject& pasteboard, std::uint64_t generation, Window requestor);
// Takes note of a request from the paste target, for `secondsSincePasteRequest`.
void noteTargetRequest(PasteTarget& target, Window requestor, std::uint64_t generation);
// Whether `requestor` belongs to the application the last paste keystroke went to.
bool isPasteTargetClient(const PasteTarget& target, Window requestor);
void noteServerTime(ServerSession& session, Time time);
// Called when the paste keystroke for the contents at `changeCount` goes out (and when a paste
// starts to wait for PRIMARY): from then on only the focused application's reads count, and
// contents owned later are served to no request stamped before it. Nothing when those contents
// are no longer the helper's.
void notePasteKeystroke(PasteboardObject& pasteboard, std::int64_t changeCount);
// `whenPasteboardRead` without waiting for the paste keystroke's keys to be up.
void whenTextRead(PasteboardObject& pasteboard, std::int64_t changeCount, double timeout,
                  std::function<void(bool)> work);
// Asks for a fresh server time without waiting for it: the property change comes back as an
// event that the main loop takes note of.
void refreshServerTime();
// Processes queued XFixes selection events at once, leaving other events queued.
void takeOwnerChanges(PasteboardObject& pasteboard);

// The helper as the owner (x11_selection_owner.cpp).
void buildOffers(Clipboard& board);
void answerRequest(PasteboardObject& pasteboard, const XSelectionRequestEvent& request);
void onPropertyDeleted(PasteboardObject& pasteboard, const XPropertyEvent& event);
// A server time for an ownership change that the server accepts: not before the helper's own
// last change, and never waited for.
Time ownershipTime(const PasteboardObject& pasteboard);
// Makes the helper the owner of `selection` for `board`; the time used, none when the server
// refused.
std::optional<Time> takeSelection(const ServerSession& session, Atom selection,
                                  const Clipboard& board);
void releaseIfStillCleared(PasteboardObject& pasteboard);
void endLending();
void primaryTextRead(PasteboardObject& pasteboard, Window requestor);

// Reading another owner's contents (x11_selection_reader.cpp).
// Reads the CLIPBOARD for a snapshot; where the frontmost application pastes PRIMARY, also the
// user's PRIMARY beside it, off the main thread, for the lending (`takePrimaryPrefetch`).
void startRead(PasteboardObject& pasteboard, PasteboardItemsHandler done);
// The user's PRIMARY as `startRead` read it, if it is still what PRIMARY holds; taken once.
std::optional<std::vector<PasteboardItem>> takePrimaryPrefetch(PasteboardObject& pasteboard);
// Reads `selection` from its owner on a connection of its own, off the main thread, within the
// short bounds of a read that a paste waits for, and hands the items to `done` on the main
// thread, never before this returns; none when the read failed or did not end within the bounds.
using SelectionHandler = std::function<void(std::optional<std::vector<PasteboardItem>>)>;
void readSelection(const char* selection, SelectionHandler done);

// The hand-over at exit (x11_clipboard_keeper.cpp).
void finishHandOver(HandOver& handOver);
void onSaveTargetsNotify(PasteboardObject& pasteboard, const XSelectionEvent& event);
void startHandOver(PasteboardObject& pasteboard, std::function<void()> done);
int runKeeper();

// ---- Hooks of the parts ------------------------------------------------------------------------

// Hooks of the parts, called by the connection on the main thread.
void tapConnected();
void tapDisconnected();
void tapHandleEvent(XEvent& event); // XInput2 and XKB events
void clipboardConnected();
void clipboardDisconnected();
void clipboardHandleEvent(XEvent& event); // selection, property and XFixes events

// Key events the helper posted itself, so that their echoes can be told apart.
void notePostedKey(unsigned xKeycode, bool press);

// How the frontmost application pastes the CLIPBOARD's text. Terminal emulators read Control+V
// as a literal ^V, some bind no key to the CLIPBOARD at all, and Emacs scrolls on it.
enum class PasteKeys {
    controlV,           // applications in general
    controlShiftV,      // most terminal emulators
    controlY,           // Emacs's yank
    shiftInsertPrimary, // Shift+Insert, which pastes PRIMARY: `lendPrimary` puts the text there
};
PasteKeys frontmostPasteKeys();
// The client window that _NET_ACTIVE_WINDOW names, if any.
std::optional<Window> activeClientWindow();

// The paste (x11_paste.cpp): `postPaste` of desktop.h for X11.
void postPaste(const PasteRequest& request);
// The lowest key that types `keysym` without modifiers in the keyboard's current group, as the
// paste's "v" is found: layouts move letters (Dvorak, QWERTZ swaps Y and Z), and shortcuts go by
// the letter typed. Else any key that has it, else the evdev key.
KeyCode keycodeTyping(Display* display, KeySym keysym, unsigned evdevFallback);

// Runs `work` once the paste keystroke's keys are up, which they are a short hold after they
// went down, and the target has made no selection request for a moment since; also after a
// paste that waits for PRIMARY has gone out or been given up; at once when no paste is under
// way. Clipboard changes that must not overtake a paste in progress go through it.
void afterPasteKeystroke(std::function<void()> work);
// Called for every selection request the helper answers: a target still at its paste.
void noteSelectionRequest();

// The user's PRIMARY to give back after a lending, where no read is needed: the helper's own,
// nothing (no owner, no lending possible, or a lending still under way, which keeps what it
// saved), or the snapshot's prefetch while PRIMARY has not changed since. None when it must be
// read first (`readSelection`).
std::optional<std::vector<PasteboardItem>> primaryToSave(PasteboardObject& pasteboard);
// Makes the helper's CLIPBOARD contents the PRIMARY selection for one paste; the user's PRIMARY,
// `saved`, comes back once another client has fetched the text, or after two seconds (nothing
// saved: PRIMARY is left without an owner). Nothing without a display or while the helper does
// not own the CLIPBOARD.
void lendPrimary(PasteboardObject& pasteboard, std::vector<PasteboardItem> saved);

// ---- The positional key table (x11_keycodes.cpp) ----------------------------------------------
//
// Evdev key codes (X keycode minus 8) to macOS virtual key codes, by physical position, so that a
// layout that turns right Alt into AltGr or moves the letters still shows the key where it sits.

// X keycodes of an evdev keymap are the kernel's codes plus this offset.
constexpr unsigned xKeycodeOffset = 8;

// The key code given to a key without a macOS counterpart: still a key, never Escape.
constexpr std::int64_t unmappedKeyCode = 0xFFFF;

std::optional<std::uint16_t> macKeyForEvdev(unsigned evdevCode);
std::optional<unsigned> evdevForMacKey(std::uint16_t macKey);

// A modifier key and the event-flags bits that are set while it is held: its own
// device-dependent bit and the device-independent bit it shares with its twin.
struct ModifierKey {
    std::uint16_t macKey;
    std::uint64_t deviceBit;
    std::uint64_t independentBit;
};
// None for keys that are not modifiers. Caps Lock is one, with the alpha-shift bit as a lock.
const ModifierKey* modifierForMacKey(std::uint16_t macKey);

constexpr std::uint16_t macCapsLock = 57;
constexpr std::uint64_t alphaShiftBit = 0x10000;

} // namespace x11
} // namespace desktop
