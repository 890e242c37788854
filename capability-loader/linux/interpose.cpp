// setenv, unsetenv, putenv and clearenv of the processes the library is preloaded into: the C
// library's own, called with the loader's environment lock held, so that the host's changes and
// the loader's publications of new arrays (environment.cpp) never overlap. The C library's own
// lock is private to it; without this a host thread's unsetenv shifted entries under the loader's
// copy, its clearenv freed the array being copied, and either side's change could be lost.
//
// Only in the shared library: preloaded, its definitions come before the C library's in every
// lookup, and RTLD_NEXT finds the C library's. The real functions are looked up on first use,
// outside the lock (dlsym takes the dynamic loader's lock, which a thread inside dlopen holds
// while it may wait for ours), so a process that never changes its environment pays nothing.
#include "../environment.h"
#include "../system.h"

#include <cerrno>
#include <dlfcn.h>

namespace {

// The C library's function of that name, or null when there is none.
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

// Calls `function(arguments...)` under the environment lock, keeping its errno.
template <typename Function, typename... Arguments>
int locked(Function function, Arguments... arguments) {
    if (function == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    quarrow::lock_environment();
    const int result = function(arguments...);
    const int error = errno;
    quarrow::unlock_environment();
    errno = error;
    return result;
}

} // namespace

extern "C" {

[[gnu::visibility("default")]] int setenv(const char* name, const char* value, int overwrite) {
    return locked(next(&real_setenv, "setenv"), name, value, overwrite);
}

[[gnu::visibility("default")]] int unsetenv(const char* name) {
    return locked(next(&real_unsetenv, "unsetenv"), name);
}

[[gnu::visibility("default")]] int putenv(char* string) {
    return locked(next(&real_putenv, "putenv"), string);
}

[[gnu::visibility("default")]] int clearenv() {
    return locked(next(&real_clearenv, "clearenv"));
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
