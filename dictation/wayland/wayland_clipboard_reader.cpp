// Reading another client's contents on Wayland: the requests go out on the main thread, as every
// Wayland request must, and the owner's pipes are read on queues of the helper's own, within the
// same bounds as on X11.
#include "backend.h"
#include "connection.h"
#include "data_control.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace desktop::wayland {

namespace {

using namespace std::chrono_literals;

// How long reading another client's contents may take in all, as on X11: the clipboard's
// snapshot, and the primary selection a Shift+Insert paste waits for.
constexpr auto readBudget = 2s;
constexpr auto primaryReadBudget = 1s;

ClipboardState& state() {
    return connection().clipboard;
}

struct Pending {
    std::string type;
    int fd;
};

// Reads every pipe to its end within `budget`; a type that is not complete by then has no data.
// Runs off the main thread.
std::vector<PasteboardEntry> readAll(const std::vector<Pending>& pending,
                                     std::chrono::steady_clock::duration budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::vector<PasteboardEntry> entries;
    for (const auto& [type, fd] : pending) {
        Bytes data;
        bool complete = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd ready{fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                break;
            }
            char buffer[65536];
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (count <= 0) {
                complete = count == 0;
                break;
            }
            data.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fd);
        entries.push_back(
            {type, complete ? std::make_shared<const Bytes>(std::move(data)) : nullptr});
    }
    return entries;
}

// Asks the owner of `offer` for every type; the pipes' read ends, in the offer's order.
std::vector<Pending> requestAll(void* offer) {
    std::vector<Pending> pending;
    const auto found = state().offerTypes.find(offer);
    if (found == state().offerTypes.end()) {
        return pending;
    }
    std::vector<std::string> seen;
    for (const auto& type : found->second) {
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
            continue;
        }
        seen.push_back(type);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            continue;
        }
        data_control::offerReceive(offer, type, fds[1]);
        ::close(fds[1]);
        pending.push_back({type, fds[0]});
    }
    flush();
    return pending;
}

// The owners write into the pipes at their own pace, so the pipes are read on queues of the
// helper's own, one per selection: a stalled clipboard owner holds up no paste's primary read.
Queue clipboardReaderQueue() {
    static Queue queue = createSerialQueue("dictation.clipboard-reader");
    return queue;
}
Queue primaryReaderQueue() {
    static Queue queue = createSerialQueue("dictation.primary-reader");
    return queue;
}

} // namespace

PasteboardItem itemOf(std::vector<PasteboardEntry> entries) {
    auto item = std::make_shared<PasteboardItemObject>();
    item->entries = std::move(entries);
    return item;
}

void readPrimary(std::function<void(std::vector<PasteboardItem>)> done) {
    if (state().device == nullptr || state().primary.offer == nullptr) {
        dispatchMain([done = std::move(done)] { done({}); });
        return;
    }
    // The requests go out on the main thread, as every Wayland request must.
    auto pending = requestAll(state().primary.offer);
    dispatchAsync(primaryReaderQueue(), [pending = std::move(pending), done = std::move(done),
                                         changes = state().primary.changeCount]() mutable {
        auto entries = readAll(pending, primaryReadBudget);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const PasteboardEntry& entry) { return !entry.data; }),
                      entries.end());
        dispatchMain([entries = std::move(entries), done = std::move(done), changes]() mutable {
            // The user selected something else meanwhile: that is what is to come back.
            if (state().primary.changeCount != changes && state().primary.source == nullptr) {
                readPrimary(std::move(done));
                return;
            }
            std::vector<PasteboardItem> saved;
            if (!entries.empty()) {
                saved.push_back(itemOf(std::move(entries)));
            }
            done(std::move(saved));
        });
    });
}

void readPasteboardItems(Pasteboard, PasteboardItemsHandler done) {
    if (state().device == nullptr) {
        dispatchMain([done = std::move(done)] { done(PasteboardContents{}); });
        return;
    }
    if (state().clipboard.source != nullptr) {
        std::vector<PasteboardItem> own;
        own.push_back(itemOf({}));
        for (const auto& item : state().clipboard.items) {
            own.back()->entries.insert(own.back()->entries.end(), item->entries.begin(),
                                       item->entries.end());
        }
        dispatchMain([done = std::move(done), own = std::move(own)]() mutable {
            done(PasteboardContents{std::move(own), true});
        });
        return;
    }
    if (state().clipboard.offer == nullptr) {
        dispatchMain([done = std::move(done)] {
            done(PasteboardContents{std::vector<PasteboardItem>{}, true});
        });
        return;
    }
    auto pending = requestAll(state().clipboard.offer);
    dispatchAsync(
        clipboardReaderQueue(), [pending = std::move(pending), done = std::move(done)]() mutable {
            auto entries = readAll(pending, readBudget);
            // A type the owner offered but did not deliver in time leaves the contents partial.
            const bool whole =
                std::all_of(entries.begin(), entries.end(),
                            [](const PasteboardEntry& entry) { return entry.data != nullptr; });
            dispatchMain([entries = std::move(entries), done = std::move(done), whole]() mutable {
                std::vector<PasteboardItem> items;
                items.push_back(itemOf(std::move(entries)));
                done(PasteboardContents{std::move(items), whole});
            });
        });
}

} // namespace desktop::wayland
