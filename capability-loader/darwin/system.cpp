// The Apple backend (iOS Simulator): _NSGetExecutablePath, the main dispatch queue for every
// pass, delayed load and dlopen, and a vnode write source on the configuration directory.
//
// Plain C++: every call here is a C function of libSystem (dyld and libdispatch), so the work is
// handed over with the function variants (dispatch_async_f, dispatch_after_f,
// dispatch_source_set_event_handler_f), which take exactly the loader's function and context.
#include "../system.h"

#include <cerrno>
#include <crt_externs.h>
#include <cstdlib>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <limits>
#include <mach-o/dyld.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrow::platform {

namespace {

// The context of a directory watch, owned by its dispatch source.
struct directory_watch {
    int descriptor;
    work_function on_change;
    void* context;
};

void watch_changed(void* context) {
    auto* watch = static_cast<directory_watch*>(context);
    watch->on_change(watch->context);
}

void watch_cancelled(void* context) {
    // The source may use its descriptor until it is cancelled, so closing belongs here. The
    // watch is never cancelled; this runs only should that change.
    auto* watch = static_cast<directory_watch*>(context);
    ::close(watch->descriptor);
    std::free(watch);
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
    // O_EVTONLY: a descriptor for event notification only, which does not keep the volume busy.
    // O_CLOEXEC keeps it out of processes the app starts.
    const int descriptor = ::open(directory, O_EVTONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    // Made before the source, so that no failure has to release a source that was never
    // resumed.
    auto* watch = static_cast<directory_watch*>(std::malloc(sizeof(directory_watch)));
    if (watch == nullptr) {
        ::close(descriptor);
        return false;
    }
    *watch = directory_watch{descriptor, on_change, context};
    // A write event on a directory: an entry was created, removed or renamed in it. The source
    // delivers on the main queue, like every other pass.
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE, static_cast<uintptr_t>(descriptor),
                               DISPATCH_VNODE_WRITE, dispatch_get_main_queue());
    if (source == nullptr) {
        std::free(watch);
        ::close(descriptor);
        return false;
    }
    // The function handlers receive the source's context.
    dispatch_set_context(source, watch);
    dispatch_source_set_event_handler_f(source, watch_changed);
    dispatch_source_set_cancel_handler_f(source, watch_cancelled);
    // Sources start suspended. The source is never cancelled or released: the watch, its
    // descriptor and the loader's context stay in use until the process ends.
    dispatch_resume(source);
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
