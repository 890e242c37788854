// setenv, unsetenv, putenv and clearenv of the processes the library is preloaded into: the next
// definition's (the C library's, or another preloaded library's), called as a host change that
// the loader's own changes wait for (linux/environment.cpp). The C library's own lock is private
// to it; without this a host thread's unsetenv shifted entries under the loader's copy, its
// clearenv freed the array being copied, and either side's change could be lost.
//
// No lock is held while the next definition runs: it may wait for the dynamic loader's lock
// (a wrapper that calls dlsym each time), which the loader's queue thread holds while a
// capability's initialiser runs, and that initialiser may call setenv too.
//
// Only in the shared library: preloaded, its definitions come before the C library's in every
// lookup, and RTLD_NEXT finds the next one. The next functions are looked up on first use (dlsym
// takes the dynamic loader's lock), so a process that never changes its environment pays
// nothing. setenv is defined under a hidden name of its own too, so that the backend can tell
// whether the host's setenv is this one.
#include "../system.h"
#include "host_environment.h"

#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>

namespace {

// The next function of that name, or null when there is none.
template <typename Function> Function next(Function* cache, const char* name) {
    Function function = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (function == nullptr) {
        function = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
        __atomic_store_n(cache, function, __ATOMIC_RELEASE);
    }
    return function;
}

using setenv_function = int (*)(const char*, const char*, int);
using unsetenv_function = int (*)(const char*);
using putenv_function = int (*)(char*);
using clearenv_function = int (*)();

setenv_function real_setenv = nullptr;
unsetenv_function real_unsetenv = nullptr;
putenv_function real_putenv = nullptr;
clearenv_function real_clearenv = nullptr;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's build alone: the C library's own lock runs its environment functions one
// at a time, which the sanitizer cannot see, so the host's calls take a lock of their own here
// as well. That is the lock held across the next definition which deadlocks with a second
// wrapper that calls dlsym (the host tests do not try that case in this build).
pthread_mutex_t c_library_environment_lock = PTHREAD_MUTEX_INITIALIZER;
#endif

// Calls `function(arguments...)` as a host change, keeping its errno.
template <typename Function, typename... Arguments>
int counted(Function function, Arguments... arguments) {
    if (function == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    quarrow::platform::begin_host_change();
#if defined(__SANITIZE_THREAD__)
    pthread_mutex_lock(&c_library_environment_lock);
#endif
    const int result = function(arguments...);
    const int error = errno;
#if defined(__SANITIZE_THREAD__)
    pthread_mutex_unlock(&c_library_environment_lock);
#endif
    quarrow::platform::end_host_change();
    errno = error;
    return result;
}

} // namespace

extern "C" {

[[gnu::visibility("hidden")]] int quarrow_wrapped_setenv(const char* name, const char* value,
                                                         int overwrite) {
    return counted(next(&real_setenv, "setenv"), name, value, overwrite);
}

[[gnu::visibility("default"), gnu::alias("quarrow_wrapped_setenv")]] int
setenv(const char* name, const char* value, int overwrite);

[[gnu::visibility("default")]] int unsetenv(const char* name) {
    return counted(next(&real_unsetenv, "unsetenv"), name);
}

[[gnu::visibility("default")]] int putenv(char* string) {
    return counted(next(&real_putenv, "putenv"), string);
}

[[gnu::visibility("default")]] int clearenv() {
    return counted(next(&real_clearenv, "clearenv"));
}

#if defined(__SANITIZE_THREAD__)
// For ThreadSanitizer alone. A reader of the environment is ordered after the loader's
// publication by the dependency of its loads on the `environ` pointer it read, which the C
// library's uninstrumented getenv does not show the sanitizer: told here, the sanitizer sees
// the acquire that pairs with the publication's release store.

void __tsan_acquire(void* address);

[[gnu::visibility("default")]] char* getenv(const char* name) {
    using getenv_function = char* (*)(const char*);
    static getenv_function real_getenv = nullptr;
    getenv_function function = next(&real_getenv, "getenv");
    __tsan_acquire(quarrow::platform::process_environment());
    return function != nullptr ? function(name) : nullptr;
}
#endif

} // extern "C"
