// The directory watch's fallback on Linux: when no inotify watch can be had (a system call
// filter in place, its calls or its thread refused), the queue looks at the configuration
// directory with stat, which needs no descriptor, once a second, and says once why.
#include "queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace quarrow::platform::detail {

// The directory's fingerprint without its entries, from stat alone: what the queue thread can
// take without a descriptor in the host's table.
directory_fingerprint status_fingerprint(const char* directory) {
    directory_fingerprint result{};
    struct stat status;
    if (::stat(directory, &status) != 0) {
        return result;
    }
    result.valid = true;
    result.device = status.st_dev;
    result.inode = status.st_ino;
    result.modified = status.st_mtim;
    result.changed = status.st_ctim;
    return result;
}

namespace {

directory_fingerprint polled{}; // on the queue only

constexpr std::uint32_t poll_interval_ms = 1000;

// Once a second on the queue, while no watch can be had: a pass when the directory changed.
void poll_directory(void*) {
    pthread_mutex_lock(&the_queue.lock);
    const bool polling = the_queue.watch == watch_phase::polling && !the_queue.ending;
    const char* directory = the_queue.directory;
    pthread_mutex_unlock(&the_queue.lock);
    if (!polling) {
        return;
    }
    const directory_fingerprint now = status_fingerprint(directory);
    if (now.valid != polled.valid || (now.valid && !same(now, polled))) {
        polled = now;
        the_queue.on_change(the_queue.change_context);
    }
    queue_after(poll_interval_ms, poll_directory, nullptr);
}

// Said once per process, whatever forks and fallbacks follow.
bool said_fallback = false;

} // namespace

void start_polling(const refusal& why) {
    pthread_mutex_lock(&the_queue.lock);
    const bool due = !the_queue.ending;
    if (due) {
        the_queue.watch = watch_phase::polling;
    }
    const char* directory = the_queue.directory;
    pthread_mutex_unlock(&the_queue.lock);
    if (!due) {
        return;
    }
    if (!said_fallback) {
        said_fallback = true;
        if (why.call == nullptr) {
            std::fprintf(stderr,
                         "[quarrow] a system call filter is in place; looking for changes in %s "
                         "once a second\n",
                         directory);
        } else {
            std::fprintf(stderr,
                         "[quarrow] %s refused (%s); looking for changes in %s once a second\n",
                         why.call, std::strerror(why.error), directory);
        }
    }
    // What the watch would have found changed since the directory was first looked at.
    const directory_fingerprint now = status_fingerprint(directory);
    pthread_mutex_lock(&the_queue.lock);
    const bool changed = !same(seen, now);
    pthread_mutex_unlock(&the_queue.lock);
    polled = now;
    if (changed) {
        the_queue.on_change(the_queue.change_context);
    }
    queue_after(poll_interval_ms, poll_directory, nullptr);
}

void fall_back_to_polling(void* context) {
    auto* why = static_cast<refusal*>(context);
    start_polling(*why);
    std::free(why);
}

} // namespace quarrow::platform::detail
