// The loader's serial queue on Linux: a thread of the loader's own that sleeps on a condition
// variable, holds no descriptor, and runs every pass, delayed load and dlopen one at a time.
#include "queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

// The C library's registration behind pthread_atfork, which lives in libc_nonshared.a and needs
// the __dso_handle of start files this library does without; a null handle is never unregistered,
// as the library is never unloaded. The name is the C library's own, reserved to it.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* dso_handle);

namespace quarrow::platform {

namespace detail {

// The queue's state. Plain zero-initialised data: nothing here runs before or after main.
serial_queue the_queue = {PTHREAD_MUTEX_INITIALIZER,
                          PTHREAD_COND_INITIALIZER,
                          nullptr,
                          nullptr,
                          nullptr,
                          false,
                          false,
                          false,
                          {},
                          nullptr,
                          nullptr,
                          nullptr,
                          watch_phase::none,
                          0,
                          -1,
                          {},
                          {nullptr, nullptr, nullptr},
                          false,
                          false,
                          false};

pthread_mutex_t running = PTHREAD_MUTEX_INITIALIZER;

unsigned starting = 0;

} // namespace detail

using namespace detail;

namespace {

// The queue starts once, on the first call that needs it. A mutex and a flag rather than
// pthread_once, whose completion always makes a futex wake-up system call on the host's thread.
pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;
bool start_tried = false; // set with release order once `started` is final

// Ends the loader's threads when the host's main thread ends (its value is set on that thread).
pthread_key_t main_thread_key;

constexpr std::uint64_t main_check_ns = 1000000000u;

// Takes the next work to run, waiting for it; false when the queue is to end. Called with
// `running` and the queue's lock held, returns with both held.
bool next_work(job* next) {
    for (;;) {
        if (the_queue.ending) {
            return false;
        }
        if (work_item* item = the_queue.ready_head) {
            the_queue.ready_head = item->next;
            if (the_queue.ready_head == nullptr) {
                the_queue.ready_tail = nullptr;
            }
            *next = job{item->work, item->context, item};
            return true;
        }
        if (the_queue.changed && the_queue.on_change != nullptr) {
            the_queue.changed = false;
            *next = job{the_queue.on_change, the_queue.change_context, nullptr};
            return true;
        }
        if (work_item* item = the_queue.timers; item != nullptr && item->due_ns <= now_ns()) {
            the_queue.timers = item->next;
            *next = job{item->work, item->context, item};
            return true;
        }
        // Idle, the thread lets a fork come; `running` is taken again before the queue's lock,
        // in the fork's own order.
        pthread_mutex_unlock(&running);
        // Started off the main thread, the queue cannot be told of the main thread's end: it
        // looks once a second, so that a host whose threads have all ended is not kept alive.
        std::uint64_t due = the_queue.timers != nullptr ? the_queue.timers->due_ns : 0;
        if (the_queue.main_unseen && (due == 0 || due > now_ns() + main_check_ns)) {
            due = now_ns() + main_check_ns;
        }
        if (due == 0) {
            pthread_cond_wait(&the_queue.wake, &the_queue.lock);
        } else {
            const timespec until{static_cast<time_t>(due / 1000000000u),
                                 static_cast<long>(due % 1000000000u)};
            pthread_cond_timedwait(&the_queue.wake, &the_queue.lock, &until);
        }
        const bool check_main = the_queue.main_unseen;
        pthread_mutex_unlock(&the_queue.lock);
        pthread_mutex_lock(&running);
        const bool main_gone = check_main && main_thread_gone();
        pthread_mutex_lock(&the_queue.lock);
        if (main_gone) {
            the_queue.ending = true;
        }
    }
}

void main_thread_ended(void*) {
    pthread_mutex_lock(&the_queue.lock);
    the_queue.ending = true;
    pthread_cond_signal(&the_queue.wake);
    pthread_mutex_unlock(&the_queue.lock);
}

} // namespace

namespace detail {

void* run_queue(void*) {
    __atomic_sub_fetch(&starting, 1u, __ATOMIC_RELEASE);
    // Named from within: naming another thread costs an open and a write of /proc, at start-up.
    pthread_setname_np(pthread_self(), "quarrow");
    pthread_mutex_lock(&running);
    pthread_mutex_lock(&the_queue.lock);
    // The monotonic clock is given to the condition variable here rather than by the thread that
    // starts the queue: four fewer calls into the C library on the host's thread at start-up.
    // Before this it is the static one, signalled only under this lock and never waited on. The
    // C library's pthread_cond_init does not fail.
    init_wake();
    pthread_mutex_unlock(&the_queue.lock);
    watch_host_exit();
    pthread_mutex_lock(&the_queue.lock);
    job next{};
    while (next_work(&next)) {
        // Kept where a child of a fork made during its capability code finds it, to run it again.
        the_queue.current = next;
        pthread_mutex_unlock(&the_queue.lock);
        next.work(next.context);
        std::free(next.item);
        pthread_mutex_lock(&the_queue.lock);
        the_queue.current = job{};
    }
    // The host's main thread ended: so does the watch, and nothing keeps the process alive.
    wake_watch_thread();
    pthread_mutex_unlock(&the_queue.lock);
    pthread_mutex_unlock(&running);
    return nullptr;
}

// Starts a thread with every signal blocked, so the host's handlers keep running on its own
// threads; capability code gets the host's mask back around its dlopen. The calling thread blocks
// them for the moment of the creation, and the new thread inherits that mask: each C library
// function first called costs the host a symbol lookup at start-up, and this way takes two
// (pthread_sigmask, pthread_detach) where a thread attribute with a mask takes six. The C
// library's pthread_sigmask leaves its own internal signals unblocked. Writes the calling
// thread's mask to `previous` when it is given.
bool start_thread(void* (*body)(void*), sigset_t* previous) {
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    sigset_t own;
    if (pthread_sigmask(SIG_BLOCK, &all, &own) != 0) {
        return false;
    }
    if (previous != nullptr) {
        *previous = own;
    }
    pthread_t thread;
    __atomic_add_fetch(&starting, 1u, __ATOMIC_RELAXED);
    const int error = pthread_create(&thread, nullptr, body, nullptr);
    pthread_sigmask(SIG_SETMASK, &own, nullptr);
    if (error != 0) {
        __atomic_sub_fetch(&starting, 1u, __ATOMIC_RELAXED);
        errno = error; // for the caller's message
        return false;
    }
    pthread_detach(thread);
    if (body == run_queue) {
        the_queue.thread = thread;
    }
    return true;
}

// Marks the calling thread, when it is the process's main thread, so that its end is noticed.
void watch_main_thread() {
    // Both through syscall(), which the thread id needs anyway: one symbol lookup fewer.
    if (thread_id() == static_cast<pid_t>(::syscall(SYS_getpid))) {
        pthread_setspecific(main_thread_key, &the_queue);
        the_queue.main_unseen = false;
    } else {
        the_queue.main_unseen = true;
    }
}

// (Re)initialises the queue's condition variable on the monotonic clock.
bool init_wake() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) {
        return false;
    }
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    const bool made = pthread_cond_init(&the_queue.wake, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return made;
}

work_item* new_item(work_function work, void* context) {
    auto* item = static_cast<work_item*>(std::malloc(sizeof(work_item)));
    if (item != nullptr) {
        *item = work_item{nullptr, work, context, 0};
    }
    return item;
}

void append_ready(work_item* item) {
    if (the_queue.ready_tail != nullptr) {
        the_queue.ready_tail->next = item;
    } else {
        the_queue.ready_head = item;
    }
    the_queue.ready_tail = item;
    pthread_cond_signal(&the_queue.wake);
}

namespace {

void start_queue() {
    if (pthread_key_create(&main_thread_key, main_thread_ended) == 0) {
        watch_main_thread();
    }
    __register_atfork(before_fork, after_fork_in_parent, after_fork_in_child, nullptr);
    the_queue.started = start_thread(run_queue, &the_queue.start_mask);
    if (!the_queue.started) {
        // A sandbox that refuses clone3, or RLIMIT_NPROC reached: said, as nothing will load.
        std::fprintf(stderr,
                     "[quarrow] could not start the loader's thread (%s); no capabilities loaded\n",
                     std::strerror(errno));
    }
}

} // namespace

bool queue_started() {
    if (!__atomic_load_n(&start_tried, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&start_lock);
        if (!__atomic_load_n(&start_tried, __ATOMIC_RELAXED)) {
            start_queue();
            __atomic_store_n(&start_tried, true, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&start_lock);
    }
    return the_queue.started;
}

} // namespace detail

bool queue_async(work_function work, void* context) {
    if (!queue_started()) {
        return false;
    }
    work_item* item = new_item(work, context);
    if (item == nullptr) {
        return false;
    }
    pthread_mutex_lock(&the_queue.lock);
    append_ready(item);
    pthread_mutex_unlock(&the_queue.lock);
    return true;
}

bool queue_after(std::uint32_t milliseconds, work_function work, void* context) {
    if (!queue_started()) {
        return false;
    }
    work_item* item = new_item(work, context);
    if (item == nullptr) {
        return false;
    }
    item->due_ns = now_ns() + static_cast<std::uint64_t>(milliseconds) * 1000000u;
    pthread_mutex_lock(&the_queue.lock);
    work_item** place = &the_queue.timers;
    while (*place != nullptr && (*place)->due_ns <= item->due_ns) {
        place = &(*place)->next;
    }
    item->next = *place;
    *place = item;
    pthread_cond_signal(&the_queue.wake);
    pthread_mutex_unlock(&the_queue.lock);
    return true;
}

} // namespace quarrow::platform
