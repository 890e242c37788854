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
#include "backend_choice.h"

#include "../wayland/backend.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace desktop {

struct PasteboardObject {};

namespace x11 {

Clipboard clipboard;
Clipboard primary;
std::uint64_t ownerships = 0;

asio::steady_timer& timer(std::unique_ptr<asio::steady_timer>& slot) {
    if (!slot) {
        slot = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    return *slot;
}

void runWaiters(bool all) {
    std::vector<Waiter> waiting;
    std::swap(waiting, clipboard.waiters);
    for (auto& waiter : waiting) {
        if (all || waiter.changeCount != clipboard.changeCount || clipboard.readByOther) {
            // Posted, never run inline: the owner code must not be re-entered.
            dispatchMain([work = waiter.work] {
                if (*work) {
                    auto job = std::move(*work);
                    *work = nullptr;
                    job();
                }
            });
        } else {
            clipboard.waiters.push_back(std::move(waiter));
        }
    }
}

void contentsChanged() {
    ++clipboard.changeCount;
    runWaiters(false);
}

void noteTextRead(std::uint64_t generation) {
    if (generation == clipboard.generation && clipboard.owner) {
        clipboard.readByOther = true;
        runWaiters(false);
    } else if (generation == primary.generation && primary.owner && !primary.readByOther) {
        primary.readByOther = true;
        primaryTextRead();
    }
}

void noteServerTime(Time time) {
    if (time != CurrentTime && time > clipboard.lastServerTime) {
        clipboard.lastServerTime = time;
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

void onOwnerChange(const XFixesSelectionNotifyEvent& event) {
    noteServerTime(event.timestamp);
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
    contentsChanged();
}

void loseOwnership() {
    clipboard.owner = false;
    clipboard.items.clear();
    clipboard.offers.clear();
    runWaiters(true);
    if (clipboard.keeper) {
        ::_exit(0); // someone else has the clipboard now: the keeper's work is done
    }
    if (clipboard.handOver.phase == HandOver::Phase::keeping) {
        finishHandOver();
    }
}

} // namespace

void clipboardConnected() {
    Display* display = x11::display();
    // What the helper held before belongs to no display; the server's clipboard counts now.
    clipboard.items.clear();
    clipboard.owner = false;
    clipboard.offers.clear();
    clipboard.pendingOwnReleases = 0;
    clipboard.lastOwnChange = 0;
    clipboard.lastServerTime = 0;
    if (xfixesEventBase() >= 0) {
        XFixesSelectSelectionInput(display, DefaultRootWindow(display), atom("CLIPBOARD"),
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    // Lets the tests find the process that serves the clipboard.
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(display, helperWindow(), atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    refreshServerTime();
    contentsChanged();
}

void clipboardDisconnected() {
    if (clipboard.keeper) {
        ::_exit(0); // the server is gone, and with it the clipboard
    }
    endLending();
    primary.owner = false;
    primary.items.clear();
    primary.offers.clear();
    clipboard.transfers.clear();
    if (clipboard.transferTimer) {
        clipboard.transferTimer->cancel();
    }
    if (!clipboard.owner) {
        ++clipboard.changeCount;
    }
    clipboard.owner = false;
    clipboard.offers.clear();
    runWaiters(true);
    finishHandOver();
}

void clipboardHandleEvent(XEvent& event) {
    switch (event.type) {
    case SelectionRequest:
        answerRequest(event.xselectionrequest);
        return;
    case SelectionNotify:
        onSaveTargetsNotify(event.xselection);
        return;
    case SelectionClear:
        noteServerTime(event.xselectionclear.time);
        if (event.xselectionclear.selection == atom("PRIMARY") && primary.owner &&
            event.xselectionclear.time >= primary.ownedSince) {
            primary.owner = false; // a new selection of the user's: nothing to give back
            primary.items.clear();
            primary.offers.clear();
        }
        if (event.xselectionclear.selection == atom("CLIPBOARD") && clipboard.owner &&
            event.xselectionclear.time >= clipboard.ownedSince) {
            if (xfixesEventBase() < 0) {
                ++clipboard.changeCount;
            }
            loseOwnership();
        }
        return;
    case PropertyNotify:
        noteServerTime(event.xproperty.time);
        if (event.xproperty.state == PropertyDelete) {
            onPropertyDeleted(event.xproperty);
        }
        return;
    default:
        if (xfixesEventBase() >= 0 && event.type == xfixesEventBase() + XFixesSelectionNotify) {
            onOwnerChange(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
        }
        return;
    }
}

void clipboardTakeOwnerChanges() {
    Display* display = x11::display();
    if (display == nullptr || xfixesEventBase() < 0) {
        return;
    }
    XEventsQueued(display, QueuedAfterReading);
    XEvent event;
    while (XCheckTypedEvent(display, xfixesEventBase() + XFixesSelectionNotify, &event)) {
        onOwnerChange(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
    }
    scheduleEventDrain();
}

} // namespace x11

using x11::clipboard;

Pasteboard generalPasteboard() {
    static PasteboardObject pasteboard;
    return &pasteboard;
}

std::int64_t changeCount(Pasteboard) {
    if (linux_backend::usesWayland())
        return wayland::changeCount({});
    x11::clipboardTakeOwnerChanges();
    return clipboard.changeCount;
}

void readPasteboardItems(Pasteboard, PasteboardItemsHandler done) {
    if (linux_backend::usesWayland())
        return wayland::readPasteboardItems({}, std::move(done));
    x11::startRead(std::move(done));
}

std::vector<std::string> itemTypes(const PasteboardItem& item) {
    std::vector<std::string> types;
    for (const auto& entry : item->entries) {
        types.push_back(entry.type);
    }
    return types;
}

SharedBytes itemDataForType(const PasteboardItem& item, const std::string& type) {
    for (const auto& entry : item->entries) {
        if (entry.type == type) {
            return entry.data;
        }
    }
    return nullptr;
}

std::int64_t clearContents(Pasteboard) {
    if (linux_backend::usesWayland())
        return wayland::clearContents({});
    clipboard.items.clear();
    clipboard.offers.clear();
    clipboard.writtenSinceClear = false;
    ++clipboard.changeCount;
    x11::runWaiters(false);
    // A write in the same turn keeps the ownership; a clear alone leaves the clipboard empty.
    if (!clipboard.releaseScheduled && clipboard.owner) {
        clipboard.releaseScheduled = true;
        dispatchMain([] { x11::releaseIfStillCleared(); });
    }
    return clipboard.changeCount;
}

PasteboardItem createPasteboardItem() {
    return std::make_shared<PasteboardItemObject>();
}

bool itemSetData(const PasteboardItem& item, const SharedBytes& data, const std::string& type) {
    auto shared = data ? data : std::make_shared<const Bytes>();
    for (auto& entry : item->entries) {
        if (entry.type == type) {
            entry.data = std::move(shared);
            return true;
        }
    }
    item->entries.push_back({type, std::move(shared)});
    return true;
}

bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type) {
    return itemSetData(item, std::make_shared<const Bytes>(text), type);
}

bool writeObjects(Pasteboard, const std::vector<PasteboardItem>& items) {
    if (linux_backend::usesWayland())
        return wayland::writeObjects({}, items);
    for (const auto& item : items) {
        // A copy of the list; the bytes are shared.
        clipboard.items.push_back(std::make_shared<PasteboardItemObject>(*item));
    }
    clipboard.writtenSinceClear = true;
    Display* display = x11::display();
    if (display == nullptr) {
        return true;
    }
    const auto time = x11::takeSelection(x11::atom("CLIPBOARD"), clipboard);
    const bool owns = time.has_value();
    if (owns) {
        clipboard.owner = true;
        clipboard.ownedSince = *time;
        clipboard.lastOwnChange = *time;
        clipboard.generation = ++x11::ownerships;
        clipboard.readByOther = false;
        x11::buildOffers();
    }
    x11::refreshServerTime();
    x11::scheduleEventDrain();
    return owns;
}

void whenPasteboardRead(Pasteboard, std::int64_t count, double timeout,
                        std::function<void()> work) {
    if (linux_backend::usesWayland())
        return wayland::whenPasteboardRead({}, count, timeout, std::move(work));
    auto job = std::make_shared<std::function<void()>>(std::move(work));
    auto run = [job] {
        if (*job) {
            auto work = std::move(*job);
            *job = nullptr;
            work();
        }
    };
    x11::clipboardTakeOwnerChanges();
    // Only a read of the helper's own contents can be waited for.
    if (!clipboard.owner || clipboard.readByOther || count != clipboard.changeCount ||
        x11::connectionBroken()) {
        dispatchMain(run);
        return;
    }
    clipboard.waiters.push_back({count, job});
    dispatchMainAfter(timeout, run);
}

bool observesPasteboardReads() {
    if (linux_backend::usesWayland())
        return wayland::observesPasteboardReads();
    return true;
}

void handOverPasteboard(Pasteboard, std::function<void()> done) {
    if (linux_backend::usesWayland())
        return wayland::handOverPasteboard({}, std::move(done));
    // After the work already queued, such as giving up a clipboard that a restore left empty.
    dispatchMain([done = std::move(done)]() mutable { x11::startHandOver(std::move(done)); });
}

std::optional<int> runBackendProcess() {
    if (linux_backend::usesWayland())
        return wayland::runBackendProcess();
    const char* role = std::getenv(x11::keeperVariable);
    if (role == nullptr || std::strcmp(role, "1") != 0) {
        return std::nullopt;
    }
    return x11::runKeeper();
}

const std::string& pasteboardTypeString() {
    if (linux_backend::usesWayland())
        return wayland::pasteboardTypeString();
    return x11::plainTextType;
}

// X11 has no access setting of its own: whoever can reach the display may read the selection.
PasteboardAccess pasteboardAccessBehavior(Pasteboard) {
    if (linux_backend::usesWayland())
        return wayland::pasteboardAccessBehavior({});
    return PasteboardAccess::allowed;
}

} // namespace desktop
