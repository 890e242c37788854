/*
 * Reads the listed types one after another, each on a thread of its own, and gives up at the first
 * that fails or comes too late. copyItems sets the deadlines and collects the bytes; fetchUntil
 * starts the thread and waits for it. The two threads meet only in a Pending, whose mutex guards
 * the result.
 */
#include "pasteboard_copy.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pasteboard_copy {

namespace {

// One fetch's result, shared by the copy and the fetch's thread, which may outlive the copy.
struct Pending {
    std::mutex mutex;
    std::condition_variable arrived;
    // No value means the fetch is still running; a null pointer inside means it ended with
    // nothing.
    std::optional<desktop::SharedBytes> data;
};

// The fetch's bytes, or none when it did not return by `until`.
std::optional<desktop::SharedBytes> fetchUntil(const Fetch& fetch, std::size_t index,
                                               const std::string& type,
                                               std::chrono::steady_clock::time_point until) {
    // On the heap and held by both sides, since after a timeout the detached thread still locks
    // and fills it. The thread copies `fetch` and `type` for the same reason.
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, fetch, index, type] {
            desktop::SharedBytes data;
            try {
                // Runs before the lock is taken: the waiter needs the mutex to return from its
                // wait, so a hung fetch holding it would defeat the deadline.
                data = fetch(index, type);
            } catch (...) {
                // An exception leaving the thread's function would end the whole process.
                data = nullptr; // counts as nothing delivered
            }
            const std::lock_guard lock(pending->mutex);
            pending->data = std::move(data);
            pending->arrived.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt; // no thread to be had: the type is not read
    }
    std::unique_lock lock(pending->mutex);
    // The predicate also covers a result stored before the wait began, whose notification nobody
    // heard.
    if (!pending->arrived.wait_until(lock, until, [&] { return pending->data.has_value(); })) {
        return std::nullopt;
    }
    return pending->data;
}

} // namespace

Copied copyItems(const std::vector<std::vector<std::string>>& types, const Fetch& fetch,
                 Bounds bounds) {
    const auto budgetEnd = std::chrono::steady_clock::now() + bounds.budget;
    Copied copied;
    copied.items.reserve(types.size());
    for (std::size_t index = 0; index < types.size(); ++index) {
        auto& item = copied.items.emplace_back();
        for (const auto& type : types[index]) {
            // With the default bounds, a type begun at 1 s has until 3 s, but one begun at 7 s
            // only until 8 s.
            const auto until =
                std::min(budgetEnd, std::chrono::steady_clock::now() + bounds.perType);
            auto data = fetchUntil(fetch, index, type, until);
            if (!data || !*data) {
                copied.whole = false;
                return copied;
            }
            const auto listed = std::find_if(
                item.begin(), item.end(), [&](const auto& entry) { return entry.first == type; });
            if (listed != item.end()) {
                listed->second = std::move(*data);
            } else {
                item.emplace_back(type, std::move(*data));
            }
        }
    }
    return copied;
}

} // namespace pasteboard_copy
