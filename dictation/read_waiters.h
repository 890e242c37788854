// What the backends' `whenPasteboardRead` and hand-over are made of: work that runs exactly once,
// whichever of the read, the contents' end or the timeout comes first, and the waiters for reads
// of one pasteboard's contents by change count. Main thread only.
#pragma once

#include "desktop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Work that runs once. Copies share it: the first call runs it, every later one does nothing, so
// a timeout and the event it waits for can both hold it.
template <class... Arguments> class RunOnce {
public:
    explicit RunOnce(std::function<void(Arguments...)> work)
        : work_(std::make_shared<std::function<void(Arguments...)>>(std::move(work))) {}
    void operator()(Arguments... arguments) const {
        if (*work_) {
            std::exchange(*work_, nullptr)(arguments...);
        }
    }
    // Runs it on a later turn of the main queue, never inline: the code that learns of the event
    // must not be re-entered from it.
    void post(Arguments... arguments) const {
        desktop::dispatchMain([work = *this, arguments...] { work(arguments...); });
    }

private:
    std::shared_ptr<std::function<void(Arguments...)>> work_;
};

// Work told whether the contents were read.
using ReadWork = RunOnce<bool>;

// The work waiting for reads of the contents at some change count.
class ReadWaiters {
public:
    // Waits for `outcome`'s verdict on `changeCount` (see `settle`), at most `timeout` seconds,
    // after which the work learns that nothing was read.
    void wait(std::int64_t changeCount, double timeout, const ReadWork& work) {
        waiters_.push_back({changeCount, work});
        desktop::dispatchMainAfter(timeout, [work] { work(false); });
    }
    // Posts the work of every waiter for which `outcome(changeCount)` gives a verdict (whether
    // its contents were read) and keeps the others waiting.
    template <class Outcome> void settle(const Outcome& outcome) {
        std::vector<Waiter> waiting = std::exchange(waiters_, {});
        for (auto& waiter : waiting) {
            if (const std::optional<bool> read = outcome(waiter.changeCount)) {
                waiter.work.post(*read);
            } else {
                waiters_.push_back(std::move(waiter));
            }
        }
    }

private:
    struct Waiter {
        std::int64_t changeCount;
        ReadWork work;
    };
    std::vector<Waiter> waiters_;
};
