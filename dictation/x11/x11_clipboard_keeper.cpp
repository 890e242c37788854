// Handing the contents over at exit. When the helper ends while it owns the clipboard, the
// contents go to a clipboard manager (SAVE_TARGETS), or, with none running, to a small keeper
// process: this same executable started again with keeperVariable in its environment and the
// items on its standard input. The user's PRIMARY that the helper serves (given back after a
// terminal's paste) goes to the keeper either way, since managers save the CLIPBOARD only. The
// keeper serves what it was given until other clients own both selections or the X server goes
// away.
#include "backend.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace desktop::x11 {

using namespace std::chrono_literals;

namespace {

// The hand-over at exit: how long a clipboard manager may take to save, and how long the keeper
// may take to be started, receive the items and take the clipboard. Within
// pasteboardHandOverLimit together.
constexpr auto managerWait = 1000ms;
constexpr auto keeperWait = 400ms;

void appendItems(Bytes& out, const std::vector<PasteboardItem>& items) {
    linux_backend::appendKeeperNumber(out, items.size());
    for (const auto& item : items) {
        linux_backend::appendKeeperNumber(out, item->entries.size());
        for (const auto& entry : item->entries) {
            linux_backend::appendKeeperNumber(out, entry.type.size());
            out += entry.type;
            linux_backend::appendKeeperNumber(out, entry.data ? 1 : 0);
            if (entry.data) {
                linux_backend::appendKeeperNumber(out, entry.data->size());
                out += *entry.data;
            }
        }
    }
}

bool parseItems(const Bytes& in, std::size_t& at, std::vector<PasteboardItem>& items) {
    std::uint64_t itemCount = 0;
    if (!linux_backend::takeKeeperNumber(in, at, itemCount)) {
        return false;
    }
    for (std::uint64_t i = 0; i < itemCount; ++i) {
        auto item = std::make_shared<PasteboardItemObject>();
        std::uint64_t entryCount = 0;
        if (!linux_backend::takeKeeperNumber(in, at, entryCount)) {
            return false;
        }
        for (std::uint64_t j = 0; j < entryCount; ++j) {
            Entry entry;
            std::uint64_t hasData = 0;
            if (!linux_backend::takeKeeperString(in, at, entry.type) ||
                !linux_backend::takeKeeperNumber(in, at, hasData)) {
                return false;
            }
            if (hasData != 0) {
                std::string data;
                if (!linux_backend::takeKeeperString(in, at, data)) {
                    return false;
                }
                entry.data = std::make_shared<const Bytes>(std::move(data));
            }
            item->entries.push_back(std::move(entry));
        }
        items.push_back(std::move(item));
    }
    return true;
}

// The user's PRIMARY as the helper serves it: given back after a lending, or, while a lending is
// under way, what it saved (never the text it lent). Nothing when someone selected meanwhile, or
// for a password manager's secret, which its owner clears itself.
std::vector<PasteboardItem> primaryToKeep(const Selections& pasteboard) {
    if (!pasteboard.primary.owner) {
        return {};
    }
    auto items = pasteboard.lending.active ? pasteboard.lending.saved : pasteboard.primary.items;
    for (const auto& item : items) {
        for (const auto& entry : item->entries) {
            if (entry.data && pasteboard_markers::marksSecret(entry.type, *entry.data)) {
                return {};
            }
        }
    }
    return items;
}

} // namespace

Bytes serializeKeeperItems(const KeeperItems& kept) {
    Bytes out;
    linux_backend::appendKeeperNumber(out, kept.previousOwner);
    appendItems(out, kept.clipboard);
    appendItems(out, kept.primary);
    return out;
}

bool parseKeeperItems(const Bytes& in, KeeperItems& kept) {
    std::size_t at = 0;
    std::uint64_t owner = 0;
    if (!linux_backend::takeKeeperNumber(in, at, owner) || !parseItems(in, at, kept.clipboard) ||
        !parseItems(in, at, kept.primary)) {
        return false;
    }
    kept.previousOwner = static_cast<Window>(owner);
    return at == in.size();
}

void finishHandOver(HandOver& handOver) {
    if (handOver.phase == HandOver::Phase::none) {
        return;
    }
    handOver.phase = HandOver::Phase::none;
    if (handOver.timer) {
        handOver.timer->cancel();
    }
    if (auto done = std::exchange(handOver.done, nullptr)) {
        dispatchMain(std::move(done));
    }
}

namespace {

// Sends all of `bytes` before `deadline`; false if the keeper did not take them in time.
bool sendAll(int socket, const Bytes& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd descriptor{socket, POLLOUT, 0};
        ::poll(&descriptor, 1, static_cast<int>(left));
    }
    return true;
}

// Starts this executable again as the keeper and hands it the selections.
bool startKeeper(const KeeperItems& kept, Clock::time_point deadline) {
    const auto keeper = linux_backend::spawnKeeper(keeperVariable, keeperTokenLength);
    if (!keeper) {
        return false;
    }
    const bool sent = sendAll(keeper->socket, keeper->token + serializeKeeperItems(kept), deadline);
    ::close(keeper->socket);
    return sent;
}

// Starts the keeper for the user's PRIMARY, and for the CLIPBOARD `withClipboard` (when no
// manager saved it).
void keepContents(Selections& pasteboard, bool withClipboard) {
    auto& handOver = pasteboard.handOver;
    const auto deadline = std::min(handOver.deadline, Clock::now() + keeperWait);
    handOver.phase = HandOver::Phase::keeping;
    KeeperItems kept;
    if (withClipboard && pasteboard.clipboard.owner) {
        kept.clipboard = pasteboard.clipboard.items;
    }
    kept.primary = primaryToKeep(pasteboard);
    if (!kept.primary.empty()) {
        endLending(pasteboard); // the lending's end would take PRIMARY back from the keeper
    }
    handOver.keeperHasClipboard = !kept.clipboard.empty();
    handOver.keeperHasPrimary = !kept.primary.empty();
    if (kept.clipboard.empty() && kept.primary.empty()) {
        finishHandOver(handOver);
        return;
    }
    kept.previousOwner = helperWindow();
    if (!startKeeper(kept, deadline)) {
        finishHandOver(handOver);
        return;
    }
    // Done once the keeper has taken what it was given (the helper loses it) or the wait ran out.
    auto& handOverTimer = timer(handOver.timer);
    handOverTimer.expires_at(deadline);
    handOverTimer.async_wait([&handOver](const asio::error_code& error) {
        if (!error) {
            finishHandOver(handOver);
        }
    });
}

} // namespace

void onSaveTargetsNotify(Selections& pasteboard, const XSelectionEvent& event) {
    auto& handOver = pasteboard.handOver;
    if (handOver.phase != HandOver::Phase::saving || event.selection != atom("CLIPBOARD_MANAGER") ||
        event.target != atom("SAVE_TARGETS")) {
        return;
    }
    if (handOver.timer) {
        handOver.timer->cancel();
    }
    // With property None the manager did not save the clipboard; else it serves it now.
    keepContents(pasteboard, event.property == None);
}

void selectionLost(Selections& pasteboard) {
    const bool clipboardKept = pasteboard.clipboard.owner;
    const bool primaryKept = pasteboard.primary.owner;
    if (pasteboard.keeper) {
        if (!clipboardKept && !primaryKept) {
            ::_exit(0); // others own both now: the keeper's work is done
        }
        return;
    }
    auto& handOver = pasteboard.handOver;
    if (handOver.phase == HandOver::Phase::keeping &&
        !(handOver.keeperHasClipboard && clipboardKept) &&
        !(handOver.keeperHasPrimary && primaryKept)) {
        finishHandOver(handOver);
    }
}

void startHandOver(Selections& pasteboard, std::function<void()> done) {
    auto& handOver = pasteboard.handOver;
    const auto& clipboard = pasteboard.clipboard;
    handOver.done = std::move(done);
    handOver.deadline = Clock::now() + managerWait + keeperWait;
    handOver.phase = HandOver::Phase::saving;
    handOver.keeperHasClipboard = false;
    handOver.keeperHasPrimary = false;
    // Checked before the display is asked for, which would open one that was never used.
    if (connectionBroken()) {
        finishHandOver(handOver);
        return;
    }
    if (!clipboard.owner || clipboard.offers.empty()) {
        keepContents(pasteboard, false); // the user's PRIMARY, if the helper serves it
        return;
    }
    Display* display = x11::display();
    if (XGetSelectionOwner(display, atom("CLIPBOARD_MANAGER")) == None) {
        keepContents(pasteboard, true);
        return;
    }
    // The targets to save, as the manager would otherwise ask for them.
    std::vector<long> targets;
    for (const auto& offer : clipboard.offers) {
        targets.push_back(static_cast<long>(offer.target));
    }
    const Atom property = atom("VELTARA_SAVE_TARGETS");
    XChangeProperty(display, helperWindow(), property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()),
                    static_cast<int>(targets.size()));
    XConvertSelection(display, atom("CLIPBOARD_MANAGER"), atom("SAVE_TARGETS"), property,
                      helperWindow(), ownershipTime(pasteboard));
    XFlush(display);
    auto& handOverTimer = timer(handOver.timer);
    handOverTimer.expires_after(managerWait);
    handOverTimer.async_wait([&pasteboard](const asio::error_code& error) {
        if (!error && pasteboard.handOver.phase == HandOver::Phase::saving) {
            keepContents(pasteboard, true);
        }
    });
    scheduleEventDrain();
}

// The keeper process: takes the selections over from the helper that started it and serves the
// items until others own both or the server goes away.
int runKeeper() {
    // Nothing of the host's stays alive in the keeper: not a descriptor it let the helper inherit
    // (its pipe would never see the end), not its working directory (a mount it wants gone).
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    if (::chdir("/") != 0) {
        return 1;
    }
    Bytes input;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) {
            input.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            return 1;
        }
    }
    KeeperItems kept;
    if (!parseKeeperItems(input, kept) || (kept.clipboard.empty() && kept.primary.empty())) {
        return 1;
    }
    return serveKeptItems(std::move(kept));
}

int serveKeptItems(KeeperItems kept) {
    Display* display = x11::display(true);
    if (display == nullptr) {
        return 1;
    }
    // Contents someone copied or selected meanwhile are theirs; the keeper only follows the helper.
    auto followsHelper = [&](const char* selection) {
        const Window owner = XGetSelectionOwner(display, atom(selection));
        return owner == None || owner == kept.previousOwner;
    };
    Selections& pasteboard = selections();
    pasteboard.keeper = true;
    noteServerTime(pasteboard.session, serverTime());
    bool serving = false;
    if (!kept.clipboard.empty() && followsHelper("CLIPBOARD")) {
        serving = desktop::writeObjects(&pasteboard, kept.clipboard);
    }
    if (!kept.primary.empty() && followsHelper("PRIMARY")) {
        serving = ownPrimary(pasteboard, std::move(kept.primary)) || serving;
    }
    if (!serving) {
        return 0;
    }
    XFlush(display);
    runApplication();
    return 0;
}

} // namespace desktop::x11
