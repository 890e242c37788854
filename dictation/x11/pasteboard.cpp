// The general pasteboard on X11 is the CLIPBOARD selection. The change count follows the owner
// changes that XFixes reports and the helper's own writes; the helper serves what it wrote as the
// owner (x11_selection_owner.cpp) and reads other owners' contents on a thread of its own
// (x11_selection_reader.cpp). Without a display the pasteboard is the helper's own, so its rules
// still hold.
//
// Every target keeps the type and format it was delivered with: the pasteboard model has bytes
// per type only, so a target whose type or format is not the plain one (its own name, format 8)
// carries a second entry, formEntryPrefix + target, that says which; a restore serves it back the
// same way.
#include "backend.h"

#include "../linux/paste.h"

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/extensions/Xfixes.h>
#undef min
#undef max

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace desktop {

namespace x11 {

namespace {

XID clientOf(XID window) {
    // The server gives every client the same mask for the part of an id that the client picks;
    // the rest is the client's base.
    Display* display = x11::display();
    return display != nullptr ? (window & ~display->resource_mask) : window;
}

// Whether a request from `requestor` for the contents of ownership `generation` is the paste
// target's (or, for contents no keystroke went out for, anyone's but the helper's).
bool isTargetRequest(PasteTarget& target, Window requestor, std::uint64_t generation) {
    Display* display = x11::display();
    if (display == nullptr || clientOf(requestor) == clientOf(helperWindow())) {
        return false;
    }
    if (!target.pasted(generation)) {
        return true; // no keystroke went out for these contents: any reader counts
    }
    return isPasteTargetClient(target, requestor);
}

} // namespace

bool isPasteTargetClient(PasteTarget& target, Window requestor) {
    Display* display = x11::display();
    if (display == nullptr || !target.posted) {
        return false;
    }
    if (!target.clients.empty()) {
        return std::find(target.clients.begin(), target.clients.end(), clientOf(requestor)) !=
                   target.clients.end() ||
               isTargetProcess(target, requestor);
    }
    // No focus known: at least not the clipboard manager, which fetches every new clipboard.
    const Window manager = XGetSelectionOwner(display, atom("CLIPBOARD_MANAGER"));
    return manager == None || clientOf(manager) != clientOf(requestor);
}

void noteTargetRequest(PasteTarget& target, Window requestor, std::uint64_t generation) {
    if (target.pasted(generation) && isTargetRequest(target, requestor, generation)) {
        target.lastRequest = Clock::now();
    }
}

asio::steady_timer& timer(std::unique_ptr<asio::steady_timer>& slot) {
    if (!slot) {
        slot = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    return *slot;
}

void runWaiters(Clipboard& clipboard, bool all) {
    clipboard.waiters.settle([&clipboard, all](std::int64_t count) -> std::optional<bool> {
        if (all || count != clipboard.changeCount || clipboard.readByOther) {
            return count == clipboard.changeCount && clipboard.readByOther;
        }
        return std::nullopt;
    });
}

namespace {

void contentsChanged(Clipboard& clipboard) {
    ++clipboard.changeCount;
    runWaiters(clipboard, false);
}

} // namespace

void noteTextRead(Selections& pasteboard, std::uint64_t generation, Window requestor) {
    if (!isTargetRequest(pasteboard.pasteTarget, requestor, generation)) {
        return; // a clipboard manager's copy, or the helper's own
    }
    auto& clipboard = pasteboard.clipboard;
    auto& primary = pasteboard.primary;
    if (generation == clipboard.generation && clipboard.owner) {
        clipboard.readByOther = true;
        runWaiters(clipboard, false);
    } else if (generation == primary.generation && primary.owner && !primary.readByOther) {
        primary.readByOther = true;
        primaryTextRead(pasteboard, requestor);
    }
}

void noteServerTime(ServerSession& session, Time time) {
    if (time != CurrentTime && time > session.lastServerTime) {
        session.lastServerTime = time;
    }
}

// Asks for a fresh server time without waiting for it: the property change comes back as an
// event that the main loop takes note of.
void refreshServerTime() {
    if (Display* display = x11::display()) {
        XChangeProperty(display, helperWindow(), atom("VELTARA_TIMESTAMP"), XA_INTEGER, 32,
                        PropModeAppend, nullptr, 0);
    }
}

namespace {

void onOwnerChange(Selections& pasteboard, const XFixesSelectionNotifyEvent& event) {
    noteServerTime(pasteboard.session, event.timestamp);
    if (event.selection == atom("PRIMARY")) {
        ++pasteboard.primaryChanges;
        return;
    }
    auto& clipboard = pasteboard.clipboard;
    if (event.selection != atom("CLIPBOARD")) {
        return;
    }
    if (event.subtype == XFixesSetSelectionOwnerNotify) {
        if (event.owner == helperWindow() && event.owner != None) {
            return; // the helper's own write, counted when it was made
        }
        if (event.owner == None && clipboard.pendingOwnReleases > 0) {
            --clipboard.pendingOwnReleases;
            return;
        }
        // A change made before the helper's last one was already in what the helper read.
        if (clipboard.lastOwnChange != 0 && event.selection_timestamp < clipboard.lastOwnChange) {
            return;
        }
    }
    contentsChanged(clipboard);
}

void loseOwnership(Selections& pasteboard) {
    auto& clipboard = pasteboard.clipboard;
    clipboard.owner = false;
    clipboard.items.clear();
    clipboard.offers.clear();
    runWaiters(clipboard, true);
    selectionLost(pasteboard);
}

} // namespace

void clipboardConnected() {
    Display* display = x11::display();
    Selections& pasteboard = selections();
    // What the helper held before belongs to no display; the server's clipboard counts now. Its
    // change count and waiters carry on, so the CLIPBOARD's fields are reset one by one.
    auto& clipboard = pasteboard.clipboard;
    clipboard.items.clear();
    clipboard.owner = false;
    clipboard.offers.clear();
    clipboard.pendingOwnReleases = 0;
    clipboard.lastOwnChange = 0;
    pasteboard.session = {};
    if (xfixesEventBase() >= 0) {
        for (const char* selection : {"CLIPBOARD", "PRIMARY"}) {
            XFixesSelectSelectionInput(display, DefaultRootWindow(display), atom(selection),
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        }
    }
    // Lets the tests find the process that serves the clipboard.
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(display, helperWindow(), atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    refreshServerTime();
    contentsChanged(clipboard);
}

void clipboardDisconnected() {
    Selections& pasteboard = selections();
    if (pasteboard.keeper) {
        ::_exit(0); // the server is gone, and with it the clipboard
    }
    endLending(pasteboard);
    // PRIMARY is only ever lent on one server; the CLIPBOARD's contents stay the helper's own.
    pasteboard.primary = {};
    pasteboard.session = {};
    auto& clipboard = pasteboard.clipboard;
    if (!clipboard.owner) {
        ++clipboard.changeCount;
    }
    clipboard.owner = false;
    clipboard.offers.clear();
    runWaiters(clipboard, true);
    finishHandOver(pasteboard.handOver);
}

void clipboardHandleEvent(XEvent& event) {
    Selections& pasteboard = selections();
    auto& clipboard = pasteboard.clipboard;
    auto& primary = pasteboard.primary;
    auto& pasteTarget = pasteboard.pasteTarget;
    switch (event.type) {
    case SelectionRequest:
        answerRequest(pasteboard, event.xselectionrequest);
        return;
    case SelectionNotify:
        onSaveTargetsNotify(pasteboard, event.xselection);
        return;
    case SelectionClear:
        noteServerTime(pasteboard.session, event.xselectionclear.time);
        if (event.xselectionclear.selection == atom("PRIMARY") && primary.owner &&
            event.xselectionclear.time >= primary.ownedSince) {
            primary.owner = false; // a new selection of the user's: nothing to give back
            primary.items.clear();
            primary.offers.clear();
            selectionLost(pasteboard);
        }
        if (event.xselectionclear.selection == atom("CLIPBOARD") && clipboard.owner &&
            event.xselectionclear.time >= clipboard.ownedSince) {
            if (xfixesEventBase() < 0) {
                ++clipboard.changeCount;
            }
            loseOwnership(pasteboard);
        }
        return;
    case PropertyNotify:
        noteServerTime(pasteboard.session, event.xproperty.time);
        if (pasteTarget.stampPending && event.xproperty.window == helperWindow() &&
            event.xproperty.atom == atom("VELTARA_PASTE_TIME")) {
            pasteTarget.stamp = std::max(pasteTarget.stamp, event.xproperty.time);
            pasteTarget.stampPending = false;
        }
        if (event.xproperty.state == PropertyDelete) {
            onPropertyDeleted(pasteboard, event.xproperty);
        }
        return;
    default:
        if (xfixesEventBase() >= 0 && event.type == xfixesEventBase() + XFixesSelectionNotify) {
            onOwnerChange(pasteboard, reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
        }
        return;
    }
}

void takeOwnerChanges(Selections& pasteboard) {
    Display* display = x11::display();
    if (display == nullptr || xfixesEventBase() < 0) {
        return;
    }
    XEventsQueued(display, QueuedAfterReading);
    XEvent event;
    while (XCheckTypedEvent(display, xfixesEventBase() + XFixesSelectionNotify, &event)) {
        onOwnerChange(pasteboard, reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
    }
    scheduleEventDrain();
}

Selections& selections() {
    static Selections pasteboard;
    return pasteboard;
}

namespace {

Pasteboard generalPasteboard() {
    return &selections();
}

std::int64_t changeCount(Pasteboard handle) {
    Selections& pasteboard = selections(handle);
    takeOwnerChanges(pasteboard);
    return pasteboard.clipboard.changeCount;
}

void readPasteboardItems(Pasteboard handle, PasteboardItemsHandler done) {
    // Reads of the user's contents are no target's fetch of a paste.
    startRead(selections(handle), std::move(done));
}

std::int64_t clearContents(Pasteboard handle) {
    Selections& pasteboard = selections(handle);
    auto& clipboard = pasteboard.clipboard;
    clipboard.items.clear();
    clipboard.offers.clear();
    clipboard.writtenSinceClear = false;
    ++clipboard.changeCount;
    runWaiters(clipboard, false);
    // A write in the same turn keeps the ownership; a clear alone leaves the clipboard empty.
    if (!clipboard.releaseScheduled && clipboard.owner) {
        clipboard.releaseScheduled = true;
        dispatchMain([&pasteboard] { releaseIfStillCleared(pasteboard); });
    }
    return clipboard.changeCount;
}

bool writeObjects(Pasteboard handle, const std::vector<PasteboardItem>& items) {
    Selections& pasteboard = selections(handle);
    auto& clipboard = pasteboard.clipboard;
    for (const auto& item : items) {
        // A copy of the list; the bytes are shared.
        clipboard.items.push_back(std::make_shared<PasteboardItemObject>(*item));
    }
    clipboard.writtenSinceClear = true;
    Display* display = x11::display();
    if (display == nullptr) {
        return true;
    }
    const auto time = takeSelection(pasteboard.session, atom("CLIPBOARD"), clipboard);
    const bool owns = time.has_value();
    if (owns) {
        clipboard.owner = true;
        clipboard.ownedSince = *time;
        clipboard.lastOwnChange = *time;
        clipboard.generation = ++pasteboard.ownerships;
        clipboard.readByOther = false;
        buildOffers(clipboard);
        if (!pasteboard.keeper) {
            guardClipboard(clipboard.items);
        }
    }
    refreshServerTime();
    scheduleEventDrain();
    return owns;
}

} // namespace

void notePasteKeystroke(Selections& pasteboard, std::int64_t count) {
    const auto& clipboard = pasteboard.clipboard;
    Display* display = x11::display();
    if (display == nullptr || connectionBroken() || count != clipboard.changeCount) {
        return;
    }
    auto& pasteTarget = pasteboard.pasteTarget;
    pasteTarget = {};
    pasteTarget.posted = true;
    pasteTarget.clipboardGeneration = clipboard.generation;
    pasteTarget.primaryGeneration = pasteboard.primary.owner ? pasteboard.primary.generation : 0;
    const XID own = clientOf(helperWindow());
    std::vector<Window> windows;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    windows.push_back(focus);
    const WindowProperty active(display, DefaultRootWindow(display), atom("_NET_ACTIVE_WINDOW"), 1,
                                false, XA_WINDOW);
    if (active.read() && active.type() == XA_WINDOW && active.format() == 32 &&
        active.count() == 1 && active.data() != nullptr) {
        windows.push_back(static_cast<Window>(*reinterpret_cast<const long*>(active.data())));
    }
    std::erase_if(windows, [own](Window window) {
        return window == None || window == PointerRoot || clientOf(window) == own;
    });
    for (const Window window : windows) {
        if (std::find(pasteTarget.clients.begin(), pasteTarget.clients.end(), clientOf(window)) ==
            pasteTarget.clients.end()) {
            pasteTarget.clients.push_back(clientOf(window));
        }
    }
    noteTargetProcesses(pasteTarget, windows);
    // The property change comes back with a server time that the keystroke cannot be after.
    pasteTarget.stamp = pasteboard.session.lastServerTime;
    pasteTarget.stampPending = true;
    XChangeProperty(display, helperWindow(), atom("VELTARA_PASTE_TIME"), XA_INTEGER, 32,
                    PropModeAppend, nullptr, 0);
    XFlush(display);
    scheduleEventDrain();
}

void whenTextRead(Selections& pasteboard, std::int64_t count, double timeout,
                  std::function<void(bool)> work) {
    const ReadWork run(std::move(work));
    takeOwnerChanges(pasteboard);
    const auto& clipboard = pasteboard.clipboard;
    // Only a read of the helper's own contents can be waited for.
    if (!clipboard.owner || clipboard.readByOther || count != clipboard.changeCount ||
        connectionBroken()) {
        const bool read =
            clipboard.owner && clipboard.readByOther && count == clipboard.changeCount;
        run.post(read);
        return;
    }
    pasteboard.clipboard.waiters.wait(count, timeout, run);
}

namespace {

std::optional<double> secondsSincePasteRequest(Pasteboard handle, std::int64_t count) {
    const Selections& pasteboard = selections(handle);
    const auto& clipboard = pasteboard.clipboard;
    const auto& pasteTarget = pasteboard.pasteTarget;
    if (!clipboard.owner || count != clipboard.changeCount || !pasteTarget.lastRequest ||
        clipboard.generation != pasteTarget.clipboardGeneration) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - *pasteTarget.lastRequest).count();
}

void handOverPasteboard(Pasteboard handle, std::function<void()> done) {
    // After the work already queued, such as giving up a clipboard that a restore left empty.
    dispatchMain([&pasteboard = selections(handle), done = std::move(done)]() mutable {
        startHandOver(pasteboard, std::move(done));
    });
}

std::optional<int> runBackendProcess() {
    noteBackendProcessesAnswered();
    if (auto status = runKeyGuard()) {
        return status;
    }
    // The keeper is this executable started by the helper with a fresh token in the variable and
    // the same token first on its standard input, a socket. A variable that a host left behind
    // fails the first checks and is ignored; only the helper's own socket carries the token.
    const char* token = std::getenv(keeperVariable);
    if (token == nullptr || !linux_backend::isKeeperToken(token, keeperTokenLength)) {
        return std::nullopt;
    }
    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISSOCK(input.st_mode)) {
        return std::nullopt;
    }
    std::string opening;
    while (opening.size() < keeperTokenLength) {
        pollfd descriptor{STDIN_FILENO, POLLIN, 0};
        if (::poll(&descriptor, 1, 1000) <= 0) {
            return 1;
        }
        char buffer[keeperTokenLength];
        const ssize_t count = ::read(STDIN_FILENO, buffer, keeperTokenLength - opening.size());
        if (count <= 0) {
            return 1;
        }
        opening.append(buffer, static_cast<std::size_t>(count));
    }
    if (opening != token) {
        return 1;
    }
    return runKeeper();
}

void whenTextReadOperation(Pasteboard handle, std::int64_t count, double timeout,
                           std::function<void(bool)> work) {
    whenTextRead(selections(handle), count, timeout, std::move(work));
}

} // namespace

void fillPasteboardOperations(linux_backend::BackendOperations& operations) {
    operations.generalPasteboard = generalPasteboard;
    operations.changeCount = changeCount;
    operations.readPasteboardItems = readPasteboardItems;
    operations.clearContents = clearContents;
    operations.writeObjects = writeObjects;
    operations.whenTextRead = whenTextReadOperation;
    operations.secondsSincePasteRequest = secondsSincePasteRequest;
    operations.observesPasteboardReads = true;
    operations.handOverPasteboard = handOverPasteboard;
    operations.runBackendProcess = runBackendProcess;
    operations.pasteboardTypeString = &plainTextType;
}

} // namespace x11
} // namespace desktop
