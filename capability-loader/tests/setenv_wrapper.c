/* A second preloaded library that wraps the environment functions the way tracing and sandbox
 * tools do: each call looks the next definition up with dlsym, which takes the dynamic loader's
 * lock. Preloaded after the loader, the loader's wrappers call these. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

__attribute__((visibility("default"))) int setenv(const char* name, const char* value,
                                                  int overwrite) {
    int (*next)(const char*, const char*, int) =
        (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(name, value, overwrite);
}

__attribute__((visibility("default"))) int unsetenv(const char* name) {
    int (*next)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(name);
}

__attribute__((visibility("default"))) int putenv(char* string) {
    int (*next)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(string);
}
