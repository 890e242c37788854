// Changes to the process environment that cannot crash a thread reading it, and that no change
// of the host's can undo or be undone by.
//
// The loader changes the environment of a process whose other threads may be in getenv at the
// same moment, and the C library's setenv may reallocate the array that `environ` points to and
// free the old one under them. Here a change builds a new array and publishes it with one pointer
// store; strings once published are never freed or rewritten, and the arrays of the last few
// publications are kept, so that a reader that loaded an older `environ` reads intact memory.
//
// The host's own setenv, putenv, unsetenv and clearenv work on the array in place or copy it:
// one of them running while the loader copies the array would crash the copy or be lost when the
// copy is published. The C library's environment lock is private, so the two are made exclusive
// with the loader's own lock: the library defines those four functions as wrappers that hold it
// around the C library's (linux/interpose.cpp).
#pragma once

#include <cstddef>

namespace quarrow {

struct environment_assignment {
    const char* name; // not empty, without "="
    const char* value;
};

// Sets every assignment, in order (a later one for the same name wins), publishing at most one
// new array; nothing is published when every variable already has its value. The strings
// published stay allocated until the process ends (a host may keep what getenv returned), and a
// later setenv, putenv or unsetenv of the host works on the published array as on its own.
// Returns false when memory ran out; nothing is then changed. Callable from any thread; holds
// the environment lock.
bool set_environment(const environment_assignment* assignments, std::size_t count);

// The lock that makes every change of the environment exclusive: the loader's own and the host's
// through the wrappers. Not recursive. Held across fork by the fork handlers, so that a child
// never inherits it taken.
void lock_environment();
void unlock_environment();

// How many arrays of earlier publications are kept besides the current one; older ones are
// freed once `environ` no longer points to them.
inline constexpr std::size_t kept_array_count = 16;

} // namespace quarrow
