// PRIMARY, lent for a Shift+Insert paste (x11/keyboard.cpp asks for it): the helper owns it with
// the CLIPBOARD's text until the terminal has fetched it, then gives the user's back.
#include "backend.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace desktop::x11 {

using namespace std::chrono_literals;

// ---- PRIMARY, lent for a paste ---------------------------------------------------------------
//
// xterm, urxvt and xfce4-terminal are pasted into with Shift+Insert, which pastes PRIMARY. For
// that paste the helper owns PRIMARY with what it put on the CLIPBOARD; once the terminal has
// fetched the text (or after a while) the user's earlier PRIMARY comes back, served by the
// helper as the CLIPBOARD's is, unless someone selected something in the meantime.

namespace {

// Long enough for a terminal that is busy; the user's selection must not stay away for long.
constexpr auto lendingLimit = 2s;

} // namespace

void endLending(Selections& pasteboard) {
    Lending& lending = pasteboard.lending;
    lending.active = false;
    lending.saved.clear();
    if (lending.timer) {
        lending.timer->cancel();
    }
}

bool ownPrimary(Selections& pasteboard, std::vector<PasteboardItem> items) {
    auto& primary = pasteboard.primary;
    const auto time = takeSelection(pasteboard.session, atom("PRIMARY"), primary);
    primary.owner = time.has_value();
    primary.items = primary.owner ? std::move(items) : std::vector<PasteboardItem>();
    primary.ownedSince = time.value_or(primary.ownedSince);
    primary.generation = ++pasteboard.ownerships;
    primary.readByOther = false;
    buildOffers(primary);
    refreshServerTime();
    return primary.owner;
}

namespace {

void givePrimaryBack(Selections& pasteboard) {
    Lending& lending = pasteboard.lending;
    if (!lending.active) {
        return;
    }
    auto saved = std::move(lending.saved);
    endLending(pasteboard);
    auto& primary = pasteboard.primary;
    Display* display = x11::display();
    if (display == nullptr || !primary.owner) {
        return; // the user selected something meanwhile, and that stays
    }
    if (saved.empty()) {
        primary.owner = false;
        primary.items.clear();
        primary.offers.clear();
        XSetSelectionOwner(display, atom("PRIMARY"), None,
                           std::max(pasteboard.session.lastServerTime, primary.ownedSince));
        XFlush(display);
    } else {
        ownPrimary(pasteboard, std::move(saved));
    }
    scheduleEventDrain();
}

} // namespace

void primaryTextRead(Selections& pasteboard, Window requestor) {
    const auto& clipboard = pasteboard.clipboard;
    const Lending& lending = pasteboard.lending;
    // The terminal fetched the text through PRIMARY: that is the read the CLIPBOARD's restore
    // waits for, too.
    if (lending.active && clipboard.generation == lending.clipboardGeneration) {
        noteTextRead(pasteboard, clipboard.generation, requestor);
    }
    dispatchMain([&pasteboard] { givePrimaryBack(pasteboard); });
}

std::optional<std::vector<PasteboardItem>> primaryToSave(Selections& pasteboard) {
    const auto& clipboard = pasteboard.clipboard;
    Display* display = x11::display();
    if (display == nullptr || !clipboard.owner || pasteboard.lending.active) {
        return std::vector<PasteboardItem>();
    }
    const Window owner = XGetSelectionOwner(display, atom("PRIMARY"));
    if (connectionBroken() || owner == None) {
        return std::vector<PasteboardItem>();
    }
    if (owner == helperWindow()) {
        return pasteboard.primary.items;
    }
    // Read beside the CLIPBOARD's snapshot, off the main thread; when PRIMARY changed since (or
    // the insertion continued a burst without a snapshot) the paste reads it anew.
    return takePrimaryPrefetch(pasteboard);
}

void lendPrimary(Selections& pasteboard, std::vector<PasteboardItem> saved) {
    const auto& clipboard = pasteboard.clipboard;
    Display* display = x11::display();
    if (display == nullptr || !clipboard.owner || connectionBroken()) {
        return;
    }
    Lending& lending = pasteboard.lending;
    if (!lending.active) {
        lending.saved = std::move(saved);
    }
    std::vector<PasteboardItem> items;
    for (const auto& item : clipboard.items) {
        items.push_back(std::make_shared<PasteboardItemObject>(*item));
    }
    lending.active = true;
    lending.clipboardGeneration = clipboard.generation;
    if (!ownPrimary(pasteboard, std::move(items))) {
        endLending(pasteboard);
        return;
    }
    if (!lending.timer) {
        lending.timer = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    lending.timer->expires_after(lendingLimit);
    lending.timer->async_wait([&pasteboard](const asio::error_code& error) {
        if (!error) {
            givePrimaryBack(pasteboard);
        }
    });
    scheduleEventDrain();
}

} // namespace desktop::x11
