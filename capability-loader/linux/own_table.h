// The loader's own reading where the host's descriptor table cannot see it (own_table.cpp).
#pragma once

#include <cstddef>

namespace quarrow::platform::detail {

using table_body = void (*)(void* argument);

// Runs `body(argument)` on a task with a descriptor table of its own and waits for it to end.
// The body makes only raw system calls (raw_syscall.h): it may run on the calling thread instead
// (a system call filter in place, the task refused, no raw system calls on this processor), and
// then works in the host's table, where it must keep its descriptors above 2 and for no longer
// than it reads. Callable from any thread.
void run_in_own_table(table_body body, void* argument);

// Whether a seccomp filter may judge the loader's system calls. One that kills the process on
// a call the host itself never makes cannot be told from one that allows it, so with a filter in
// place the loader makes no call beyond those every threaded program makes.
bool system_call_filter();

// Reads the file at `path` into `buffer`, at most `limit` bytes, through run_in_own_table; a
// final symbolic link is not followed and a named pipe not waited for. -1 when it cannot be
// opened, is not `regular` when that is asked for, or cannot be read; else 1 when `limit` bytes
// were read before its end, 0 otherwise, with the count in `*length`.
int read_unseen(const char* path, char* buffer, std::size_t limit, std::size_t* length,
                bool regular);

// Writes `size` bytes to the file at `path` (a descriptor in another table of this process, by
// its /proc path), through run_in_own_table. False when it cannot be opened or written.
bool write_unseen(const char* path, const void* bytes, std::size_t size);

} // namespace quarrow::platform::detail
