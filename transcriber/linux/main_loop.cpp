// The main loop, the worker, standard output and the process, on Asio.
#include "../speech.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cerrno>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace speech {

namespace {

// Never destroyed: work may still be queued on them when the process ends.
asio::io_context& mainContext() {
    static auto* context = new asio::io_context(1);
    return *context;
}

// The worker's loop, on a thread of its own; none when no thread could be started (a process
// limit), and then the main loop does the work.
asio::io_context* workerContext() {
    static auto* context = []() -> asio::io_context* {
        auto* created = new asio::io_context(1);
        try {
            std::thread([created] {
                auto guard = asio::make_work_guard(*created);
                created->run();
            }).detach();
        } catch (const std::system_error&) {
            delete created;
            return nullptr;
        }
        return created;
    }();
    return context;
}

} // namespace

void runMainLoop() {
    auto guard = asio::make_work_guard(mainContext());
    for (;;) {
        mainContext().run();
    }
}

void dispatchMain(std::function<void()> work) {
    asio::post(mainContext(), std::move(work));
}

void dispatchWorker(std::function<void()> work) {
    if (asio::io_context* worker = workerContext(); worker != nullptr) {
        asio::post(*worker, std::move(work));
    } else {
        asio::post(mainContext(), std::move(work));
    }
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void exitProcess(int status) {
    ::_exit(status);
}

} // namespace speech
