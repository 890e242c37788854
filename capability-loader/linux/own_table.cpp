// The loader's own reading (the configuration file, /proc) in a descriptor table the host cannot
// see: a task of this process made with clone() without CLONE_FILES gets a copy of the table
// rather than a share of it. Whatever it opens gets a number in that copy alone, so a host that
// closes descriptors it does not know (close_range, closefrom, a loop up to the limit) and opens
// its own on the same numbers can neither close the loader's nor have its own read or closed by
// the loader. No unshare: a sandbox that forbids it may kill the process for the attempt.
//
// The task is no thread of the C library's: it shares the calling thread's thread pointer, so the
// body makes its system calls itself (raw_syscall.h), touches no errno and calls no C library
// function, and the caller waits for it to end before it goes on (the kernel clears the task's id
// word and wakes the caller as the task exits, as pthread_join is woken). It starts with every
// signal blocked, so no handler of the host's ever runs on it.
#include "own_table.h"

#include "raw_syscall.h"

#include <cerrno>
#include <csignal>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

namespace quarrow::platform::detail {

namespace {

constexpr std::size_t stack_size = 64 * 1024;

} // namespace

bool system_call_filter() {
    return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) > 0;
}

void run_in_own_table(table_body body, void* argument) {
    // A filter in place may judge clone's flags too: then the reading happens on the calling
    // thread, in the host's table (the fallback the manual names).
    if (!raw_syscalls || system_call_filter()) {
        body(argument);
        return;
    }
    void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        body(argument);
        return;
    }
    const int saved_errno = errno;
    // Every signal blocked, the C library's own too, for the moment of the clone: the task
    // inherits that mask.
    unsigned long all = ~0ul;
    unsigned long previous = 0;
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all),
                reinterpret_cast<long>(&previous), sizeof all);
    // The task's id, set by the kernel before clone returns and cleared as the task exits.
    pid_t running = 0;
    const unsigned long flags = CLONE_VM | CLONE_FS | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                                CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    const long made = raw_clone(flags, static_cast<char*>(stack) + stack_size, &running, &running,
                                body, argument);
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&previous), 0,
                sizeof previous);
    if (made < 0) {
        // Refused (RLIMIT_NPROC, a sandbox): read here instead.
        ::munmap(stack, stack_size);
        errno = saved_errno;
        body(argument);
        return;
    }
    for (;;) {
        const pid_t id = __atomic_load_n(&running, __ATOMIC_ACQUIRE);
        if (id == 0) {
            break;
        }
        // A shared futex: the kernel's wake at the task's exit is not a private one.
        raw_syscall(SYS_futex, reinterpret_cast<long>(&running), FUTEX_WAIT, id, 0);
    }
    ::munmap(stack, stack_size);
    errno = saved_errno;
}

} // namespace quarrow::platform::detail
