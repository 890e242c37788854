// Changes to the process environment that cannot crash a thread reading it.
//
// The loader changes the environment of a process whose other threads may be in getenv at the
// same moment, and the C library's setenv may reallocate the array that `environ` points to and
// free the old one under them. Here a change builds a new array, publishes it with one pointer
// store, and never frees or rewrites an array or string that was ever published.
#pragma once

#include <cstddef>

namespace quarrow {

struct environment_assignment {
    const char* name; // not empty, without "="
    const char* value;
};

// Sets every assignment, in order (a later one for the same name wins), publishing at most one
// new array; nothing is published when every variable already has its value. The arrays and
// strings published stay allocated and reachable until the process ends: a reader that loaded an
// older `environ` keeps reading intact memory, and a later setenv, putenv or unsetenv of the host
// works on the published array as on its own. Returns false when memory ran out; nothing is then
// changed. Callable from any thread; calls of the loader's own are serialised, a concurrent
// setenv of the host is not (as between the host's own threads).
bool set_environment(const environment_assignment* assignments, std::size_t count);

} // namespace quarrow
