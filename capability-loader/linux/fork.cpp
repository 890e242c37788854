// Fork on Linux: the child inherits the loader's state whole and no lock taken, and gets the
// loader's threads again.
#include "queue.h"

#include "../environment.h"

#include <sched.h>

namespace quarrow::platform::detail {

// Fork: the child must inherit the loader's state whole, and no lock taken. So the fork waits
// for the work that runs (not for capability code) and for the loader's threads that are still
// starting, then takes the queue's lock and the environment lock; the child then gets a queue
// thread of its own (unless it was forked on the queue thread, which goes on as the child's)
// and, after the watch's delay, a watch.
void before_fork() {
    pthread_mutex_lock(&running);
    // Past the library's initialiser only work on the queue starts one: none can begin now.
    while (__atomic_load_n(&starting, __ATOMIC_ACQUIRE) != 0) {
        sched_yield();
    }
    pthread_mutex_lock(&the_queue.lock);
    lock_environment();
}

void after_fork_in_parent() {
    unlock_environment();
    pthread_mutex_unlock(&the_queue.lock);
    pthread_mutex_unlock(&running);
}

void after_fork_in_child() {
    unlock_environment();
    // The parent's queue thread may have been waiting on it: the copy counts a waiter that is
    // not in the child, who would take the wake-ups meant for the child's thread.
    init_wake();
    const bool on_queue = pthread_equal(pthread_self(), the_queue.thread) != 0;
    loading_after_fork(on_queue);
    if (on_queue) {
        // Capability code forked on the queue thread and the child goes on there: the child has
        // no host thread, so the queue finishes the work it is in and ends, and with it the
        // process, rather than living on as a process of loader threads alone.
        the_queue.orphaned = true;
        the_queue.ending = true;
    } else {
        // Its waiters, if any, are not in the child.
        pthread_cond_init(&loaded, nullptr);
        if (the_queue.in_capability && the_queue.current.work != nullptr) {
            // Forked while capability code ran on the queue (a host thread, or a thread the
            // capability started): the work it was in, a pass or a delayed load, is in neither
            // the child's queue nor its thread. Run again from its start, it resumes the pass;
            // the load that was under way is tried again (see load_one).
            const job resumed = the_queue.current;
            if (resumed.item != nullptr) {
                resumed.item->next = the_queue.ready_head;
                the_queue.ready_head = resumed.item;
                if (the_queue.ready_tail == nullptr) {
                    the_queue.ready_tail = resumed.item;
                }
            } else if (work_item* item = new_item(resumed.work, resumed.context)) {
                append_ready(item);
            }
        }
        the_queue.in_capability = false;
        the_queue.current = job{};
    }
    the_queue.watch_thread = 0;
    the_queue.watch_wake = -1;
    // A queue that polls goes on polling in the child, its timer copied with the queue.
    const bool watched = the_queue.watch != watch_phase::none &&
                         the_queue.watch != watch_phase::polling && the_queue.directory != nullptr;
    if (the_queue.watch != watch_phase::polling) {
        the_queue.watch = watch_phase::none;
    }
    if (watched && !the_queue.ending) {
        if (work_item* item = new_item(restart_in_child, nullptr)) {
            append_ready(item);
        }
    }
    pthread_mutex_unlock(&the_queue.lock);
    pthread_mutex_unlock(&running);
    watch_main_thread();
    if (!on_queue && !the_queue.ending) {
        the_queue.started = start_thread(run_queue);
    }
}

} // namespace quarrow::platform::detail
