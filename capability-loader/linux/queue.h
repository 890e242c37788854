// The Linux backend's shared state: the serial queue, its work items and the watch's phase, and
// what the backend's files (queue, watch, fork, host thread) call in one another.
//
// Written against libc alone rather than with an Asio io_context, for what the library owes the
// processes it is preloaded into:
// - no C++ runtime: Asio needs libstdc++ and libgcc_s (exceptions, std::system_error,
//   std::thread); even linked in statically and hidden, that runtime made the start-up of a C++
//   host 1.05 times as long where 1.02 is the budget;
// - no descriptor of its own among the host's: a host may close every descriptor above 2
//   (closefrom, close_range, a shell's `exec 3<file`) and open new ones on the same numbers at
//   any moment, and a descriptor number is no proof of what it refers to. The queue thread holds
//   no descriptor at all: it sleeps on a condition variable. The watch thread unshares its
//   descriptor table (CLONE_FILES) before it opens anything, so its inotify instance and its
//   wake-up pipe are in no table the host can reach, and a fork of the host copies none of them.
// - threads that never keep the process alive: when the host's main thread ends with
//   pthread_exit both threads end too, and a process that forks gets both again in the child.
// Everything is built with hidden visibility.
#pragma once

#include "../system.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quarrow::platform::detail {

struct work_item {
    work_item* next;
    work_function work;
    void* context;
    std::uint64_t due_ns; // timers only
};

// What the queue thread runs next; `item` is freed after it, when set.
struct job {
    work_function work;
    void* context;
    work_item* item;
};

enum class watch_phase {
    none,      // no watch asked for, or it could not be had
    scheduled, // the watch thread starts when its timer comes
    running,
    polling, // no watch could be had: the queue looks at the directory once a second
};

// The queue's state. Plain zero-initialised data: nothing here runs before or after main.
struct serial_queue {
    pthread_mutex_t lock; // everything below
    pthread_cond_t wake;  // CLOCK_MONOTONIC; initialised when the queue starts
    work_item* ready_head;
    work_item* ready_tail;
    work_item* timers; // by due time, then submission order
    bool changed;      // the watch saw a change that no pass has taken yet
    bool ending;       // the host's main thread ended: the loader's threads end too
    bool started;      // the queue thread runs
    pthread_t thread;
    work_function on_change;
    void* change_context;
    char* directory; // the watched directory, kept for re-arming and for children
    watch_phase watch;
    pid_t watch_thread;  // its thread id, once it can be woken
    int watch_wake;      // the writing end of its wake-up pipe, a number in its own table
    sigset_t start_mask; // the mask of the thread that started the queue
    job current;         // the work the queue thread runs, when it runs one
    bool in_capability;  // ... and it is in capability code (the lock not held by the queue)
    bool orphaned;       // a child of fork made on the queue thread: no host thread of its own
    bool main_unseen;    // the queue was started off the main thread, whose end it then polls for
};

extern serial_queue the_queue;

// Held by the queue thread whenever it is not waiting for work, except while capability code
// runs (dlopen), so that a fork waits for the loader's state to be whole, yet a capability's
// initialiser, or a host thread waiting for one, may fork. Whole means every work item is still
// on the queue or has run and been freed: one taken off the queue but not yet run would be in
// neither the child's queue nor its thread, and the child would never run it (its first pass,
// or a delayed line, lost for good).
extern pthread_mutex_t running;

// Loader threads made but not yet in their own code. A thread's start allocates in the new
// thread before its body runs (the C library's pthread_getattr_np, a sanitizer's bookkeeping),
// and a fork meanwhile gives the child the allocator lock held at that moment, for good with an
// allocator that takes none of its locks across fork (AddressSanitizer's in GCC 12): the fork
// waits for them.
extern unsigned starting;

inline std::uint64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

inline pid_t thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Signalled, under the queue's lock, when the queue's dlopen ends: the host's exit waits for a
// dlopen in progress, and no capability initialiser starts once the host has begun to exit.
extern pthread_cond_t loaded;
// host_thread.cpp: the dlopen in progress as a child of fork sees it. Called in the child.
void loading_after_fork(bool on_queue);

// queue.cpp

// Starts the queue on the first call; whether it runs.
bool queue_started();
// Starts a loader thread with every signal blocked (see the definition). Writes the calling
// thread's mask to `previous` when it is given. False with errno set when it cannot.
bool start_thread(void* (*body)(void*), sigset_t* previous = nullptr);
void* run_queue(void*);
// (Re)initialises the queue's condition variable on the monotonic clock.
bool init_wake();
// Marks the calling thread, when it is the process's main thread, so that its end is noticed.
void watch_main_thread();
work_item* new_item(work_function work, void* context);
// Queues `item`; called with the queue's lock held.
void append_ready(work_item* item);

// watch.cpp

// Wakes the watch thread so that it looks at `ending`. Called with the queue's lock held.
void wake_watch_thread();
// Schedules the watch thread for its delay from now. Called on the queue.
bool schedule_watch();
// The work item a child of fork runs to get a watch of its own.
void restart_in_child(void*);

// host_thread.cpp: whether the process's main thread has ended (it is a zombie, or gone).
bool main_thread_gone();
// host_thread.cpp: registers the handler that notices the host's exit (once per process).
void watch_host_exit();

// watch.cpp: the directory as the passes know it, and how it looks.
// What the directory's entries look like: its identity and times, and an order-independent hash
// of its entries' names and inode numbers (times alone may be too coarse to tell two changes
// within one clock tick apart). Two fingerprints that differ mean an entry was created, removed
// or renamed in between.
struct directory_fingerprint {
    bool valid;
    dev_t device;
    ino_t inode;
    timespec modified;
    timespec changed;
    bool listed; // `entries` was taken: only by the watch thread, in its own table
    std::uint64_t entries;
};

extern directory_fingerprint seen; // under the queue's lock
bool same(const directory_fingerprint& a, const directory_fingerprint& b);
// directory_poll.cpp: the fingerprint without its entries, from stat alone.
directory_fingerprint status_fingerprint(const char* directory);

// directory_poll.cpp: the fallback when no watch can be had.
// What kept the watch from being had, for the one line that says so.
struct refusal {
    const char* call;
    int error;
};

// Looks at the directory once a second from now on, saying once why. Called on the queue.
void start_polling(const refusal& why);
// start_polling for the refusal it is given (malloc'ed; freed here), as a work item.
void fall_back_to_polling(void* context);

// fork.cpp: the handlers registered with the C library at the queue's start.
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

} // namespace quarrow::platform::detail
