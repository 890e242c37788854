// Changes to the process environment that cannot crash a thread reading it, nor a host that
// manages `environ` itself, and that no change of the host's can undo or be undone by.
//
// The loader changes the environment of a process whose other threads may be in getenv at any
// moment, and whose own code may treat `environ` as its own (Perl reallocates the array and frees
// the strings it replaces; Tcl builds new arrays). So:
// - What the loader publishes is plain malloc blocks: each array, and each string in it (the
//   host's strings are copied when a new array is made; the ones the kernel put on the stack
//   could not be freed). The loader's own records (which blocks it made, what it left in
//   `environ`) are kept aside and never in a published block.
// - Nothing published is ever freed by the loader: a reader may still walk an array however
//   long ago it loaded `environ`, and the host may have freed or reallocated it. Instead fewer
//   arrays are made: a value replaced is one pointer store into the current array (as the C
//   library's setenv does), and variables added go into room left at the end of the loader's own
//   array while it is as the loader left it; a new array only when there is no room.
// - A string the loader made is reused for the same assignment where the host's changes are
//   counted (Linux, preloaded) and nothing suggests that the host frees environment strings
//   (see below).
// - The host's setenv, unsetenv, putenv and clearenv are held off while the loader reads and
//   changes the array (platform::with_host_environment_held). Where they cannot be (the library
//   opened with dlopen, or a shell's own functions), the loader sets no variables and says so
//   once. Where the host is seen changing `environ` by other means (between two of the loader's
//   changes, with no change through those functions, the array is not as the loader left it),
//   the loader stops changing the environment for good and says so once: such a host (Perl,
//   Tcl) writes with no lock the loader could take, and may free what the loader would read.
#pragma once

#include <cstddef>

namespace quarrow {

struct environment_assignment {
    const char* name; // not empty, without "="
    const char* value;
};

// Sets every assignment, in order (a later one for the same name wins), as one change; nothing
// is changed when every variable already has its value. Strings once published stay allocated
// until the process ends unless the host frees them. Returns false when memory ran out, or when
// the variables cannot be set safely in this process (said once on stderr); nothing is then
// changed. Callable from any thread; holds the environment lock.
bool set_environment(const environment_assignment* assignments, std::size_t count);

// The lock that makes the loader's changes of the environment exclusive with one another. Not
// recursive. Held across fork by the fork handlers, so that a child never inherits it taken.
void lock_environment();
void unlock_environment();

// Told by the Linux backend: every change the host makes through setenv, unsetenv, putenv and
// clearenv is counted with note_host_change (the wrappers interpose), so that a changed array
// with no change counted shows that the host writes `environ` itself.
void note_host_changes_counted();
void note_host_change();

} // namespace quarrow
