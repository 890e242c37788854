// Event loop, threads, queues and timers on Asio (the process itself: posix/process.cpp).
#include "main_loop.h"
#include "../desktop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <thread>

namespace desktop {

namespace linux_backend {

asio::io_context& mainContext() {
    // Never destroyed: queued work may still reference it while the process exits.
    static auto* context = new asio::io_context(1);
    return *context;
}

} // namespace linux_backend

using linux_backend::mainContext;

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
    if (!(seconds > 0)) {
        return std::chrono::steady_clock::duration::zero();
    }
    // Clamp absurd delays instead of overflowing the clock.
    constexpr double limit = 100.0 * 365 * 24 * 3600;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < limit ? seconds : limit));
}

} // namespace

void runApplication() {
    auto guard = asio::make_work_guard(mainContext());
    for (;;) {
        // A handler that throws must not end the agent; nothing in the core throws on purpose.
        try {
            mainContext().run();
            return;
        } catch (...) {
        }
    }
}

void detachNewThread(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

void dispatchMain(std::function<void()> work) {
    asio::post(mainContext(), std::move(work));
}

void dispatchMainAfter(double seconds, std::function<void()> work) {
    auto timer = std::make_shared<asio::steady_timer>(mainContext(), toDuration(seconds));
    timer->async_wait([timer, work = std::move(work)](const asio::error_code&) { work(); });
}

struct QueueObject {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

Queue createSerialQueue(const char*) {
    // Lives until the process ends, like a dispatch queue nobody releases.
    auto* queue = new QueueObject;
    std::thread([queue] { queue->context.run(); }).detach();
    return queue;
}

void dispatchAsync(Queue queue, std::function<void()> work) {
    asio::post(queue->context, std::move(work));
}

struct TimerObject {
    TimerObject(double seconds, std::function<void(TimerObject&)> body)
        : timer(mainContext()), interval(toDuration(seconds)), tick(std::move(body)) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    std::function<void(TimerObject&)> tick;
    bool valid = true;
};

namespace {

void scheduleNextTick(const std::shared_ptr<TimerObject>& timer) {
    timer->timer.expires_at(timer->timer.expiry() + timer->interval);
    timer->timer.async_wait([timer](const asio::error_code& error) {
        if (error || !timer->valid) {
            return;
        }
        timer->tick(*timer);
        if (timer->valid) {
            scheduleNextTick(timer);
        }
    });
}

} // namespace

Timer scheduledTimer(double interval, std::function<void(TimerObject&)> tick) {
    auto timer = std::make_shared<TimerObject>(interval, std::move(tick));
    timer->timer.expires_at(std::chrono::steady_clock::now());
    scheduleNextTick(timer);
    return timer;
}

void invalidateTimer(TimerObject& timer) {
    timer.valid = false;
    timer.timer.cancel();
}

} // namespace desktop
