#include "fake_system.h"

#include "../system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

struct work_item {
    quarrow::platform::work_function work;
    void* context;
};

struct fake_state {
    std::uint64_t now = 0;
    std::uint64_t sequence = 0;
    // Keyed by due time, then submission order.
    std::map<std::pair<std::uint64_t, std::uint64_t>, work_item> queue;
    std::optional<std::string> executable = "/usr/bin/fake-host";
    bool queue_fails = false;
    bool watch_fails = false;
    bool host_exiting = false;
    std::optional<std::string> watched;
    work_item watch_handler{};
};

fake_state& fake() {
    static fake_state state;
    return state;
}

bool enqueue(std::uint64_t due, quarrow::platform::work_function work, void* context) {
    if (fake().queue_fails) {
        return false;
    }
    fake().queue.emplace(std::make_pair(due, fake().sequence++), work_item{work, context});
    return true;
}

void run_until(std::uint64_t time) {
    for (;;) {
        auto& state = fake();
        auto next = state.queue.begin();
        if (next == state.queue.end() || next->first.first > time) {
            break;
        }
        const work_item item = next->second;
        if (next->first.first > state.now) {
            state.now = next->first.first;
        }
        state.queue.erase(next);
        item.work(item.context);
    }
    fake().now = time;
}

} // namespace

namespace quarrow::platform {

bool executable_path(char* buffer, std::size_t capacity) {
    const auto& path = fake().executable;
    if (!path || path->size() >= capacity) {
        return false;
    }
    std::memcpy(buffer, path->c_str(), path->size() + 1);
    return true;
}

char*** process_environment() {
    return &environ; // the test process's own: the unit tests read it with getenv
}

bool queue_async(work_function work, void* context) {
    return enqueue(fake().now, work, context);
}

bool queue_after(std::uint32_t milliseconds, work_function work, void* context) {
    return enqueue(fake().now + milliseconds, work, context);
}

bool watch_directory(const char* directory, work_function on_change, void* context) {
    if (fake().watch_fails) {
        return false;
    }
    fake().watched = directory;
    fake().watch_handler = work_item{on_change, context};
    return true;
}

// The files themselves, as the Apple backend reads them.
int read_file(const char* path, char* buffer, std::size_t limit, std::size_t* length) {
    *length = 0;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    // In a process started with 0-2 closed the file would get one of those numbers, which the
    // host may fill with its own dup2 at any moment, closing ours; keep it above them.
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        if (moved < 0) {
            return -1;
        }
        fd = moved;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    std::size_t position = 0;
    int result = 0;
    for (;;) {
        const ssize_t count = ::read(fd, buffer + position, limit - position);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ::close(fd);
            return -1;
        }
        if (count == 0) {
            break;
        }
        position += static_cast<std::size_t>(count);
        if (position >= limit) {
            result = 1;
            break;
        }
    }
    ::close(fd);
    *length = position;
    return result;
}

bool run_with_host_signal_mask(work_function work, void* context) {
    if (fake().host_exiting) {
        return false;
    }
    work(context);
    return true;
}

} // namespace quarrow::platform

namespace fake_system {

void reset() {
    fake() = fake_state{};
}

void set_executable_path(std::optional<std::string> path) {
    fake().executable = std::move(path);
}

void set_queue_fails(bool fails) {
    fake().queue_fails = fails;
}

void set_watch_fails(bool fails) {
    fake().watch_fails = fails;
}

void set_host_exiting(bool exiting) {
    fake().host_exiting = exiting;
}

std::uint64_t now_ms() {
    return fake().now;
}

void run_due() {
    run_until(fake().now);
}

void advance(std::uint64_t ms) {
    run_until(fake().now + ms);
}

std::size_t queued() {
    return fake().queue.size();
}

std::string schedule() {
    std::string text;
    for (const auto& [key, item] : fake().queue) {
        (void)item;
        text += (text.empty() ? "" : " ") + std::to_string(key.first);
    }
    return text;
}

std::optional<std::string> watched_directory() {
    return fake().watched;
}

void change_directory() {
    const work_item handler = fake().watch_handler;
    if (handler.work != nullptr) {
        enqueue(fake().now, handler.work, handler.context);
    }
}

} // namespace fake_system
