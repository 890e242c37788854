// The Apple backend (iOS Simulator): _NSGetExecutablePath, the main dispatch queue for every
// pass, delayed load and dlopen, and vnode sources on the configuration directory and on each
// file in it.
//
// Plain C++: every call here is a C function of libSystem (dyld and libdispatch), so the work is
// handed over with the function variants (dispatch_async_f, dispatch_after_f,
// dispatch_source_set_event_handler_f), which take exactly the loader's function and context.
#include "../system.h"

#include <cerrno>
#include <crt_externs.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <limits>
#include <mach-o/dyld.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrow::platform {

namespace {

// At most this many files of the directory are watched for in-place changes, each with a
// descriptor of its own: a configuration directory holds the file and a few libraries.
constexpr int watched_file_limit = 64;

struct directory_watch;

// One watched file: its descriptor, owned by its source until the source is cancelled.
struct file_watch {
    int descriptor;
    directory_watch* watch;
};

// A directory watch, kept for the process's life, made zeroed by calloc. Everything in it is
// touched on the main queue only, where every source and the retry timer deliver.
struct directory_watch {
    char* path;
    work_function on_change;
    void* context;
    dispatch_source_t directory; // null while the directory is gone
    dispatch_source_t files[watched_file_limit];
    int file_count;
    dispatch_source_t retry; // while the directory is gone: a look once a second
};

void source_closed(void* context) {
    // A source may use its descriptor until it is cancelled, so closing belongs here.
    auto* watched = static_cast<file_watch*>(context);
    ::close(watched->descriptor);
    std::free(watched);
}

void file_changed(void* context) {
    // A file written in place changes no directory entry; the pass re-reads it all the same.
    auto* watched = static_cast<file_watch*>(context);
    watched->watch->on_change(watched->watch->context);
}

void cancel(dispatch_source_t* source) {
    if (*source != nullptr) {
        dispatch_source_cancel(*source);
        dispatch_release(*source);
        *source = nullptr;
    }
}

// A vnode source on the main queue for `descriptor`; the source owns it from here on (also
// when it cannot be made: the descriptor is closed then).
dispatch_source_t vnode_source(int descriptor, unsigned long mask, directory_watch* watch,
                               dispatch_function_t handler) {
    auto* watched = static_cast<file_watch*>(std::malloc(sizeof(file_watch)));
    if (watched == nullptr) {
        ::close(descriptor);
        return nullptr;
    }
    *watched = file_watch{descriptor, watch};
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE, static_cast<uintptr_t>(descriptor), mask,
                               dispatch_get_main_queue());
    if (source == nullptr) {
        source_closed(watched);
        return nullptr;
    }
    dispatch_set_context(source, watched);
    dispatch_source_set_event_handler_f(source, handler);
    dispatch_source_set_cancel_handler_f(source, source_closed);
    dispatch_resume(source);
    return source;
}

// Watches every regular file in the directory, as it holds them now, for changes in place.
void watch_files(directory_watch* watch) {
    for (int i = 0; i < watch->file_count; ++i) {
        cancel(&watch->files[i]);
    }
    watch->file_count = 0;
    DIR* directory = ::opendir(watch->path);
    if (directory == nullptr) {
        return;
    }
    while (watch->file_count < watched_file_limit) {
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            break;
        }
        const int descriptor =
            ::openat(::dirfd(directory), entry->d_name, O_EVTONLY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) {
            continue;
        }
        struct stat status;
        if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(descriptor);
            continue;
        }
        dispatch_source_t source = vnode_source(
            descriptor, DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND, watch, file_changed);
        if (source != nullptr) {
            watch->files[watch->file_count++] = source;
        }
    }
    ::closedir(directory);
}

void directory_changed(void* context);

// Opens the directory and sets up its sources; false when it cannot be opened (it is gone).
bool arm(directory_watch* watch) {
    // O_EVTONLY: a descriptor for event notification only, which does not keep the volume busy.
    // O_CLOEXEC keeps it out of processes the app starts.
    const int descriptor = ::open(watch->path, O_EVTONLY | O_CLOEXEC | O_DIRECTORY);
    if (descriptor < 0) {
        return false;
    }
    // A write event on a directory: an entry was created, removed or renamed in it. Delete,
    // rename and revoke: the directory itself went away.
    watch->directory = vnode_source(descriptor,
                                    DISPATCH_VNODE_WRITE | DISPATCH_VNODE_DELETE |
                                        DISPATCH_VNODE_RENAME | DISPATCH_VNODE_REVOKE,
                                    watch, directory_changed);
    if (watch->directory == nullptr) {
        return false;
    }
    watch_files(watch);
    return true;
}

void look_again(void* context) {
    auto* watch = static_cast<directory_watch*>(context);
    if (!arm(watch)) {
        return;
    }
    cancel(&watch->retry);
    watch->on_change(watch->context); // the directory is back, with whatever it now holds
}

void directory_changed(void* context) {
    auto* watch = static_cast<file_watch*>(context)->watch;
    const unsigned long events = dispatch_source_get_data(watch->directory);
    if ((events & (DISPATCH_VNODE_DELETE | DISPATCH_VNODE_RENAME | DISPATCH_VNODE_REVOKE)) == 0) {
        watch_files(watch); // entries came or went: watch the files there are now
        watch->on_change(watch->context);
        return;
    }
    // The directory was removed or moved away: its descriptor now names something else. The
    // path is looked at once a second until a directory is there again; the pass that then
    // runs finds what it holds. The loader's state stays as it is meanwhile.
    for (int i = 0; i < watch->file_count; ++i) {
        cancel(&watch->files[i]);
    }
    watch->file_count = 0;
    cancel(&watch->directory);
    watch->on_change(watch->context);
    watch->retry =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    if (watch->retry == nullptr) {
        return; // nothing to look with: the watch ends here
    }
    dispatch_set_context(watch->retry, watch);
    dispatch_source_set_event_handler_f(watch->retry, look_again);
    dispatch_source_set_timer(watch->retry, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC),
                              NSEC_PER_SEC, NSEC_PER_SEC / 10);
    dispatch_resume(watch->retry);
}

} // namespace

bool executable_path(char* buffer, std::size_t capacity) {
    if (capacity == 0) {
        return false;
    }
    // The size goes in and, when the buffer is too small, comes back as the size needed; the
    // result is then -1 and nothing usable is in the buffer.
    auto size = static_cast<std::uint32_t>(capacity < std::numeric_limits<std::uint32_t>::max()
                                               ? capacity
                                               : std::numeric_limits<std::uint32_t>::max());
    return _NSGetExecutablePath(buffer, &size) == 0;
}

char*** process_environment() {
    return _NSGetEnviron();
}

bool queue_async(work_function work, void* context) {
    // The main queue is serial and runs on the app's main thread; libdispatch cannot refuse
    // the work (it ends the process if it cannot allocate), so this never fails.
    dispatch_async_f(dispatch_get_main_queue(), context, work);
    return true;
}

bool queue_after(std::uint32_t milliseconds, work_function work, void* context) {
    const dispatch_time_t when =
        dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(milliseconds * NSEC_PER_MSEC));
    dispatch_after_f(when, dispatch_get_main_queue(), context, work);
    return true;
}

bool watch_directory(const char* directory, work_function on_change, void* context) {
    // Made before any source, so that no failure has to release a source that was never
    // resumed. Never freed: the watch lasts as long as the process.
    auto* watch = static_cast<directory_watch*>(std::calloc(1, sizeof(directory_watch)));
    char* path = ::strdup(directory);
    if (watch == nullptr || path == nullptr) {
        std::free(watch);
        std::free(path);
        return false;
    }
    watch->path = path;
    watch->on_change = on_change;
    watch->context = context;
    if (!arm(watch)) {
        std::free(path);
        std::free(watch);
        return false;
    }
    return true;
}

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
    // The main queue runs on the app's main thread, whose mask is the host's own. An exit on
    // another thread meanwhile is left to dyld's own rule.
    work(context);
    return true;
}

} // namespace quarrow::platform
