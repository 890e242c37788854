// The configuration directory's watch on Linux: inotify, read by a thread that has a descriptor
// table of its own, so that a host that closes or reuses its descriptor numbers never meets the
// watch's; each change is handed to the queue as one pass.
#include "queue.h"

#include "own_table.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quarrow::platform {

using namespace detail;

namespace {

// The watch thread's descriptors are numbers in a table of its own: it works them with the
// system calls themselves, not through the C library's wrappers, which interposers and tools
// that model one descriptor table per process (ThreadSanitizer) would take for the host's.
// The directory's fingerprint is taken the same way on both threads, so that the two agree.
int raw_open_directory(const char* path) {
    return static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0));
}

void raw_close(int fd) {
    ::syscall(SYS_close, fd);
}

ssize_t raw_read(int fd, void* buffer, std::size_t size) {
    return static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, size));
}

int raw_add_watch(int inotify, const char* path, std::uint32_t mask) {
    return static_cast<int>(::syscall(SYS_inotify_add_watch, inotify, path, mask));
}

void raw_rm_watch(int inotify, int watch) {
    ::syscall(SYS_inotify_rm_watch, inotify, watch);
}

// How long after activation the inotify watch is installed. A process that ends while it has an
// inotify watch waits in the kernel for the watch's teardown (an RCU grace period, about a
// quarter of a millisecond here), which would make every short-lived program in an app
// container start and end 1.25 times as slowly; a program that lives past this delay pays it
// at less than 1%. Whatever changed in the directory meanwhile runs a pass when the watch is
// installed.
constexpr std::uint32_t watch_delay_ms = 50;

// The entries of the kernel's directory listing (getdents64).
struct listed_entry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

std::uint64_t entry_hash(const char* name, std::uint64_t inode) {
    std::uint64_t hash = 1469598103934665603u; // FNV-1a
    for (const char* c = name; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
    }
    return (hash ^ inode) * 1099511628211u;
}

directory_fingerprint fingerprint(const char* directory) {
    directory_fingerprint result{};
    const int fd = raw_open_directory(directory);
    if (fd < 0) {
        return result;
    }
    struct stat status;
    if (::syscall(SYS_newfstatat, fd, "", &status, AT_EMPTY_PATH) != 0) {
        raw_close(fd);
        return result;
    }
    alignas(listed_entry) char listing[8192];
    for (;;) {
        const long count = ::syscall(SYS_getdents64, fd, listing, sizeof listing);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            raw_close(fd);
            return result;
        }
        if (count == 0) {
            break;
        }
        for (long at = 0; at < count;) {
            const auto* entry = reinterpret_cast<const listed_entry*>(listing + at);
            result.entries += entry_hash(entry->name, entry->inode);
            at += entry->length;
        }
    }
    raw_close(fd);
    result.valid = true;
    result.device = status.st_dev;
    result.inode = status.st_ino;
    result.modified = status.st_mtim;
    result.changed = status.st_ctim;
    result.listed = true;
    return result;
}

} // namespace

namespace detail {

bool same(const directory_fingerprint& a, const directory_fingerprint& b) {
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec &&
           (!a.listed || !b.listed || a.entries == b.entries);
}

// The directory as the passes know it: as it was before the watch was in place, then as it was
// after each change the watch passed on. A watch made later (in a child of a fork) that finds it
// otherwise runs a pass. Under the queue's lock.
directory_fingerprint seen{};

} // namespace detail

namespace {

// Tells the queue that the directory changed, and how it looks now: one pass for a burst of
// changes.
void report_change(const directory_fingerprint& now) {
    pthread_mutex_lock(&the_queue.lock);
    seen = now;
    the_queue.changed = true;
    pthread_cond_signal(&the_queue.wake);
    pthread_mutex_unlock(&the_queue.lock);
}

// The watch thread's own state; its descriptors are numbers in its own table.
struct watch_state {
    int inotify;
    int directory_watch; // -1 while the directory is missing
    int ancestor_watch;  // the nearest existing ancestor, watched while the directory is missing
};

// IN_CLOSE_WRITE too: a library written into the directory is looked at again once its writer
// closes it (see settle_ms in table.h).
constexpr std::uint32_t directory_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_ONLYDIR;
constexpr std::uint32_t ancestor_events =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Watches the directory when it is there, else its nearest existing ancestor for the entry that
// may bring it back. True when the directory is watched now.
bool arm(watch_state* watch, const char* directory) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int found = raw_add_watch(watch->inotify, directory, directory_events);
        if (found >= 0) {
            if (watch->ancestor_watch >= 0 && watch->ancestor_watch != found) {
                raw_rm_watch(watch->inotify, watch->ancestor_watch);
            }
            watch->ancestor_watch = -1;
            watch->directory_watch = found;
            return true;
        }
        if (attempt == 1) {
            break;
        }
        if (watch->ancestor_watch >= 0) {
            raw_rm_watch(watch->inotify, watch->ancestor_watch);
            watch->ancestor_watch = -1;
        }
        char ancestor[PATH_MAX];
        std::snprintf(ancestor, sizeof ancestor, "%s", directory);
        while (watch->ancestor_watch < 0) {
            char* last = std::strrchr(ancestor, '/');
            if (last == nullptr) {
                return false;
            }
            if (last == ancestor) {
                last[1] = '\0'; // "/"
            } else {
                *last = '\0';
            }
            watch->ancestor_watch = raw_add_watch(watch->inotify, ancestor, ancestor_events);
            if (last == ancestor) {
                break;
            }
        }
        // The directory may have come back between the two looks: look once more.
    }
    return false;
}

// Reads every pending event. True when a pass is due. False in `*alive` when the descriptor
// broke.
bool take_events(watch_state* watch, const char* directory, bool* alive) {
    alignas(inotify_event) char events[4096];
    bool change = false;
    bool rearm = false;
    for (;;) {
        const ssize_t count = raw_read(watch->inotify, events, sizeof events);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            *alive = count < 0 && errno == EAGAIN;
            break;
        }
        for (ssize_t at = 0; at < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                change = true;
                rearm = rearm || watch->directory_watch < 0;
            } else if (event->wd == watch->directory_watch) {
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                    // Gone, or moved away: what happens in it is no longer the configuration's.
                    if ((event->mask & IN_IGNORED) == 0) {
                        raw_rm_watch(watch->inotify, watch->directory_watch);
                    }
                    watch->directory_watch = -1;
                    rearm = true;
                }
                change = true;
            } else if (event->wd == watch->ancestor_watch) {
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                    if ((event->mask & IN_IGNORED) == 0) {
                        raw_rm_watch(watch->inotify, watch->ancestor_watch);
                    }
                    watch->ancestor_watch = -1;
                }
                rearm = true;
            }
        }
    }
    if (rearm && watch->directory_watch < 0 && arm(watch, directory)) {
        change = true; // the directory is back, perhaps with a configuration in it
    }
    return change;
}

// Gives the calling thread a descriptor table of its own, holding nothing of the host's.
bool own_descriptor_table() {
    if (::unshare(CLONE_FILES) != 0) {
        return false;
    }
    // The copy holds a reference to each of the host's open files: dropped at once, or a pipe
    // the host closes would not reach its end while this thread lives.
    if (::syscall(SYS_close_range, 0u, ~0u, 0u) != 0) {
        rlimit limit{};
        const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                              ? static_cast<long>(limit.rlim_cur)
                              : 1048576;
        for (long fd = 0; fd < last; ++fd) {
            raw_close(static_cast<int>(fd));
        }
    }
    return true;
}

void* run_watch(void*) {
    __atomic_sub_fetch(&starting, 1u, __ATOMIC_RELEASE);
    pthread_setname_np(pthread_self(), "quarrow-watch");
    pthread_mutex_lock(&the_queue.lock);
    const char* directory = the_queue.directory;
    pthread_mutex_unlock(&the_queue.lock);
    int wake[2] = {-1, -1};
    watch_state watch{-1, -1, -1};
    refusal refused{nullptr, 0};
    if (!own_descriptor_table()) {
        refused = refusal{"unshare", errno};
    } else if (::syscall(SYS_pipe2, wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        refused = refusal{"pipe2", errno};
    } else if ((watch.inotify =
                    static_cast<int>(::syscall(SYS_inotify_init1, IN_NONBLOCK | IN_CLOEXEC))) < 0) {
        refused = refusal{"inotify_init1", errno};
    }
    if (refused.call != nullptr) {
        // The queue takes over; this thread's table goes with it.
        auto* reason = static_cast<refusal*>(std::malloc(sizeof(refusal)));
        if (reason != nullptr) {
            *reason = refused;
        }
        if (reason == nullptr || !queue_async(fall_back_to_polling, reason)) {
            std::free(reason);
            pthread_mutex_lock(&the_queue.lock);
            the_queue.watch = watch_phase::none;
            pthread_mutex_unlock(&the_queue.lock);
        }
        return nullptr;
    }
    pthread_mutex_lock(&the_queue.lock);
    the_queue.watch_thread = thread_id();
    the_queue.watch_wake = wake[1];
    const bool ending = the_queue.ending;
    pthread_mutex_unlock(&the_queue.lock);
    // Armed first, compared second: a change from here on raises an event, one before it shows
    // in the fingerprint.
    const bool armed = arm(&watch, directory);
    const directory_fingerprint now = fingerprint(directory);
    pthread_mutex_lock(&the_queue.lock);
    const bool changed = !armed || !same(seen, now);
    pthread_mutex_unlock(&the_queue.lock);
    if (!ending && changed) {
        report_change(now);
    }
    bool alive = !ending;
    while (alive) {
        pollfd fds[2] = {{watch.inotify, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::syscall(SYS_ppoll, fds, 2, nullptr, nullptr, 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            char drained[64];
            while (raw_read(wake[0], drained, sizeof drained) > 0) {
            }
            pthread_mutex_lock(&the_queue.lock);
            alive = !the_queue.ending;
            pthread_mutex_unlock(&the_queue.lock);
        }
        if (alive && fds[0].revents != 0 && take_events(&watch, directory, &alive)) {
            report_change(fingerprint(directory));
        }
    }
    pthread_mutex_lock(&the_queue.lock);
    the_queue.watch_thread = 0;
    the_queue.watch_wake = -1;
    if (the_queue.watch == watch_phase::running && !the_queue.ending) {
        the_queue.watch = watch_phase::none; // the descriptor broke: no more passes on changes
    }
    pthread_mutex_unlock(&the_queue.lock);
    return nullptr; // its table, and everything in it, goes with it
}

void install_watch(void*) {
    pthread_mutex_lock(&the_queue.lock);
    const bool due = the_queue.watch == watch_phase::scheduled && !the_queue.ending;
    if (due) {
        the_queue.watch = watch_phase::running;
    }
    pthread_mutex_unlock(&the_queue.lock);
    if (!due) {
        return;
    }
    if (system_call_filter()) {
        start_polling(refusal{nullptr, 0});
        return;
    }
    // The inotify instance is made by the watch thread, not while the process starts: a process
    // that ends with one open waits at exit for the instance's teardown, and the programs that
    // end before the watch's delay then never have one.
    if (!start_thread(run_watch)) {
        start_polling(refusal{"pthread_create", errno});
    }
}

} // namespace

namespace detail {

// Wakes the watch thread through its own pipe, which lies in its own table: opened by path for
// the moment of one write, in a third table (own_table.h). Called with the queue's lock held.
void wake_watch_thread() {
    if (the_queue.watch_thread == 0 || the_queue.watch_wake < 0) {
        return;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/fd/%d", the_queue.watch_thread,
                  the_queue.watch_wake);
    const char byte = 1;
    write_unseen(path, &byte, 1);
}

// Schedules the watch thread for `watch_delay_ms` from now. Called on the queue.
bool schedule_watch() {
    pthread_mutex_lock(&the_queue.lock);
    the_queue.watch = watch_phase::scheduled;
    pthread_mutex_unlock(&the_queue.lock);
    return queue_after(watch_delay_ms, install_watch, nullptr);
}

void restart_in_child(void*) {
    schedule_watch();
}

} // namespace detail

bool watch_directory(const char* directory, work_function on_change, void* context) {
    if (!queue_started() || the_queue.on_change != nullptr) {
        return false;
    }
    char* copy = ::strdup(directory);
    if (copy == nullptr) {
        return false;
    }
    // Called on the queue, which reads these only after this work item returns.
    const directory_fingerprint before = status_fingerprint(copy);
    pthread_mutex_lock(&the_queue.lock);
    the_queue.on_change = on_change;
    the_queue.change_context = context;
    the_queue.directory = copy;
    seen = before;
    pthread_mutex_unlock(&the_queue.lock);
    if (!before.valid || !schedule_watch()) {
        pthread_mutex_lock(&the_queue.lock);
        the_queue.on_change = nullptr;
        the_queue.directory = nullptr;
        the_queue.watch = watch_phase::none;
        pthread_mutex_unlock(&the_queue.lock);
        std::free(copy);
        return false;
    }
    return true;
}

} // namespace quarrow::platform
