// The Apple backend (iOS Simulator): _NSGetExecutablePath, the main dispatch queue for every
// pass, delayed load and dlopen, a vnode write source on the configuration directory, and Libc's
// environment lock around the loader's changes of the environment.
//
// Plain C++: every call here is a C function of libSystem (dyld and libdispatch), so the work is
// handed over with the function variants (dispatch_async_f, dispatch_after_f,
// dispatch_source_set_event_handler_f), which take exactly the loader's function and context.
#include "../system.h"

#include <crt_externs.h>
#include <cstdlib>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <limits>
#include <mach-o/dyld.h>
#include <unistd.h>

// Libc's environment lock (macOS 10.12, iOS 10 and later), declared here in case the SDK's
// headers do not.
extern "C" void environ_lock_np(void);
extern "C" void environ_unlock_np(void);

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

bool with_host_environment_held(work_function work, void* context) {
    // Libc's setenv, unsetenv and putenv take this lock around their own changes. A library
    // cannot interpose them here (two-level namespace: they would need __DATA,__interpose), so
    // the loader takes the same lock around reading the array and publishing the new one, and
    // the host's changes wait for it, whichever way the library was loaded. `work` calls only
    // Libc's string and memory functions, none of which takes it.
    environ_lock_np();
    work(context);
    environ_unlock_np();
    return true;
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

void run_with_host_signal_mask(work_function work, void* context) {
    // The main queue runs on the app's main thread, whose mask is the host's own.
    work(context);
}

} // namespace quarrow::platform
