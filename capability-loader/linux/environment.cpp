// The environment part of the Linux backend: `environ`, and the hold that keeps the host's own
// environment changes and the loader's apart.
//
// The C library's environment lock is private to it, so the library's wrappers of setenv,
// unsetenv, putenv and clearenv (linux/interpose.cpp) count the host's changes in progress, and
// the loader makes its own change only once none is, new ones waiting meanwhile. Nobody holds a
// lock while a host's function runs: that may be another preloaded wrapper that waits for the
// dynamic loader's lock, which the loader's queue thread holds while a capability's initialiser
// runs, and that initialiser may call setenv itself.
#include "../environment.h"
#include "../system.h"
#include "host_environment.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

// The C library's registration behind pthread_atfork (see linux/system.cpp).
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* dso_handle);

// The library's setenv (linux/interpose.cpp), under a name of its own that binds within the
// library; null in a program that links the loader's core without the wrappers.
extern "C" [[gnu::weak, gnu::visibility("hidden")]] int
quarrow_wrapped_setenv(const char* name, const char* value, int overwrite);

namespace quarrow::platform {

namespace {

int host_changes_in_progress = 0;
int loader_changing = 0; // how many of the loader's changes hold the host's off

enum wrapper_state { unknown, interposing, not_interposing };
int wrappers = unknown;

int fork_handler_registered = 0;

// A child has only the thread that forked: no change of the host's or the loader's is in
// progress there.
void forget_in_child() {
    __atomic_store_n(&host_changes_in_progress, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&loader_changing, 0, __ATOMIC_RELAXED);
}

std::uint64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// A host change or a loader's change takes microseconds: yield at first, then sleep a little.
void pause_briefly(int round) {
    if (round < 64) {
        sched_yield();
        return;
    }
    timespec pause{0, 50000};
    nanosleep(&pause, nullptr);
}

// Whether the host's setenv is the library's wrapper: not when the library was opened with
// dlopen (its definitions then come after the C library's), nor in a program with environment
// functions of its own, such as bash, whose definitions come before every library's. Said once.
bool wrappers_interpose() {
    int state = __atomic_load_n(&wrappers, __ATOMIC_ACQUIRE);
    if (state == unknown) {
        // dlsym takes the dynamic loader's lock: called here, with no lock of the loader's held.
        void* first = ::dlsym(RTLD_DEFAULT, "setenv");
        state = first == reinterpret_cast<void*>(&quarrow_wrapped_setenv) ? interposing
                                                                          : not_interposing;
        int expected = unknown;
        if (__atomic_compare_exchange_n(&wrappers, &expected, state, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE) &&
            state == not_interposing) {
            std::fprintf(stderr,
                         "[quarrow] not setting capability variables: this process's setenv is "
                         "not the loader's (the loader was opened with dlopen rather than "
                         "preloaded, or the program defines its own, as shells do)\n");
        }
    }
    return state == interposing;
}

// Makes new host changes wait and waits for those in progress to end, in rounds of at most
// 10 ms between which they go on (one that waits for something the caller holds can then
// finish); false after about two seconds.
bool hold_off_host_changes() {
    const std::uint64_t deadline = now_ns() + 2000000000U;
    for (;;) {
        __atomic_add_fetch(&loader_changing, 1, __ATOMIC_SEQ_CST);
        const std::uint64_t round_end = now_ns() + 10000000U;
        for (int round = 0;; ++round) {
            if (__atomic_load_n(&host_changes_in_progress, __ATOMIC_SEQ_CST) == 0) {
                return true;
            }
            if (now_ns() > round_end) {
                break;
            }
            pause_briefly(round);
        }
        __atomic_sub_fetch(&loader_changing, 1, __ATOMIC_SEQ_CST);
        if (now_ns() > deadline) {
            return false;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

char*** process_environment() {
    return &environ;
}

bool with_host_environment_held(work_function work, void* context) {
    if (&quarrow_wrapped_setenv == nullptr) {
        // quarrow-check: its own process, which changes its environment on one thread.
        work(context);
        return true;
    }
    if (!wrappers_interpose()) {
        return false;
    }
    if (__atomic_exchange_n(&fork_handler_registered, 1, __ATOMIC_ACQ_REL) == 0) {
        __register_atfork(nullptr, nullptr, forget_in_child, nullptr);
    }
    quarrow::note_host_changes_counted();
    if (!hold_off_host_changes()) {
        std::fprintf(stderr, "[quarrow] a change of the host's environment has not ended in "
                             "two seconds; capability variables not set\n");
        return false;
    }
    // Changes of the loader's made on several threads at once take the loader's lock in `work`
    // one after the other; host changes wait for them all.
    work(context);
    __atomic_sub_fetch(&loader_changing, 1, __ATOMIC_SEQ_CST);
    return true;
}

void begin_host_change() {
    for (int round = 0;;) {
        __atomic_add_fetch(&host_changes_in_progress, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&loader_changing, __ATOMIC_SEQ_CST) == 0) {
            return;
        }
        __atomic_sub_fetch(&host_changes_in_progress, 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&loader_changing, __ATOMIC_ACQUIRE) != 0) {
            pause_briefly(round++);
        }
    }
}

void end_host_change() {
    quarrow::note_host_change();
    __atomic_sub_fetch(&host_changes_in_progress, 1, __ATOMIC_SEQ_CST);
}

} // namespace quarrow::platform
