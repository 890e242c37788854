// Event loop, threads, queues, timers and standard I/O on Asio.
#include "main_loop.h"
#include "../desktop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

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

std::size_t readStandardInput(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, capacity);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

void exitProcess(int status) {
    ::_exit(status);
}

void endBySignal(int signal) {
    // The default action, delivered to this thread: the process ends as if the signal had never
    // been caught.
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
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

namespace {

// SIGTERM, SIGINT and SIGHUP from outside, and SIGPIPE, which the helper sends itself once it
// finds standard output closed: blocked in every thread and taken by the one that waits for them.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

std::atomic<bool> outputClosed{false};

} // namespace

void watchTermination(std::function<void(int signal)> stop) {
    // Before any other thread starts, so that every thread inherits the mask; a write to a closed
    // pipe then fails with EPIPE instead of ending the process.
    const sigset_t signals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, stop = std::move(stop)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) == 0) {
                stop(signal);
            }
        }
    }).detach();
}

double unixTimeMillis() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE && !outputClosed.exchange(true)) {
                // The host stopped reading: the helper ends, after its finishing, as for a stop.
                ::kill(::getpid(), SIGPIPE);
            }
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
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
