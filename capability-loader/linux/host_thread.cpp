// The host's main thread as the queue sees it before each capability load: its signal mask and
// its name, read from /proc, put on the queue thread around the load.
#include "queue.h"

#include "own_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>

// The C++ ABI's registration behind atexit, which lives in libc_nonshared.a and needs the
// __dso_handle of start files this library does without (see queue.cpp).
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);

namespace quarrow::platform {

namespace detail {

pthread_cond_t loaded = PTHREAD_COND_INITIALIZER;

} // namespace detail

using namespace detail;

namespace {

// Under the queue's lock.
bool host_exiting = false; // set once, by the host's exit
pid_t loading_thread = 0;  // the queue thread, from its last look at host_exiting to the end of
                           // its dlopen

// Run by exit() among the host's atexit handlers, before the dynamic loader's finalisers: waits
// for a dlopen in progress (exit would wait for it anyway, in the finalisers' lock) and lets no
// other begin. Called from capability code on the queue itself, it only marks the exit.
void host_begins_exit(void*) {
    const pid_t self = thread_id();
    pthread_mutex_lock(&the_queue.lock);
    host_exiting = true;
    while (loading_thread != 0 && loading_thread != self) {
        pthread_cond_wait(&loaded, &the_queue.lock);
    }
    pthread_mutex_unlock(&the_queue.lock);
}

// Reads the /proc file at `path` into `text` (zero-terminated), in a descriptor table of the
// loader's own. False when it cannot be read.
bool read_proc(const char* path, char* text, std::size_t size) {
    std::size_t length = 0;
    const int result = read_unseen(path, text, size - 1, &length, false);
    text[result == -1 ? 0 : length] = '\0';
    return result != -1 && length != 0;
}

// The blocked signals that the main thread's /proc status does not show: while a thread waits in
// sigwait (rt_sigtimedwait) the signals it waits for are taken out of its blocked set, and
// sigsuspend, ppoll, pselect and epoll_pwait replace the set for the time of the call. Read from
// the system call it is in: the set sigwait waits for, from this process's own memory; for the
// others the mask at the queue's start stands in for the one that is put back afterwards.
std::uint64_t hidden_blocked(pid_t main_thread, std::uint64_t start_bits) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", main_thread);
    char text[512];
    if (!read_proc(path, text, sizeof text)) {
        return 0;
    }
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text) {
        return 0;
    }
    if (number == SYS_rt_sigtimedwait) {
        const unsigned long long set = std::strtoull(end, nullptr, 16);
        std::uint64_t bits = 0;
        // Read with the kernel's checks: a stale address gives an error, never a fault.
        iovec local{&bits, sizeof bits};
        iovec remote{reinterpret_cast<void*>(set), sizeof bits};
        return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) ==
                       static_cast<ssize_t>(sizeof bits)
                   ? bits
                   : 0;
    }
    const bool replaced = number == SYS_rt_sigsuspend || number == SYS_ppoll ||
                          number == SYS_pselect6 || number == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
                          || number == SYS_epoll_pwait2
#endif
        ;
    return replaced ? start_bits : 0;
}

std::uint64_t mask_bits(const sigset_t& mask) {
    std::uint64_t bits = 0;
    for (int signal = 1; signal <= 64; ++signal) {
        if (sigismember(&mask, signal) == 1) {
            bits |= std::uint64_t{1} << (signal - 1);
        }
    }
    return bits;
}

// The main thread's signal mask and name, read from /proc before each capability load. False
// when they cannot be had (the main thread has ended, /proc is not mounted).
bool main_thread_state(sigset_t* mask, char* name, std::size_t name_size) {
    const pid_t main_thread = ::getpid();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", main_thread);
    char text[4096];
    if (!read_proc(path, text, sizeof text)) {
        return false;
    }
    const char* blocked = std::strstr(text, "\nSigBlk:");
    const char* own_name = std::strncmp(text, "Name:", 5) == 0 ? text + 5 : nullptr;
    if (blocked == nullptr || own_name == nullptr || std::strstr(text, "\nState:\tZ") != nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    std::uint64_t bits = std::strtoull(blocked + 8, &end, 16);
    if (errno != 0 || end == blocked + 8) {
        return false;
    }
    bits |= hidden_blocked(main_thread, mask_bits(the_queue.start_mask));
    sigemptyset(mask);
    for (int signal = 1; signal <= 64; ++signal) {
        if ((bits >> (signal - 1)) & 1u) {
            sigaddset(mask, signal); // refused for the C library's own, which stay as they are
        }
    }
    while (*own_name == '\t' || *own_name == ' ') {
        ++own_name;
    }
    std::size_t size = 0;
    while (own_name[size] != '\n' && own_name[size] != '\0' && size + 1 < name_size) {
        name[size] = own_name[size];
        ++size;
    }
    name[size] = '\0';
    return true;
}

} // namespace

namespace detail {

void loading_after_fork(bool on_queue) {
    // On the queue thread the child goes on with the dlopen under its own thread id; elsewhere
    // the dlopen is the parent's, not the child's.
    loading_thread = on_queue && loading_thread != 0 ? thread_id() : 0;
}

bool main_thread_gone() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(::getpid()));
    char text[512];
    if (!read_proc(path, text, sizeof text)) {
        return false; // no /proc: the leader stays listed, as a zombie, until the process ends
    }
    // "pid (name) state ...": the name may hold anything, the state follows its last ')'.
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

} // namespace detail

bool run_with_host_signal_mask(work_function work, void* context) {
    pthread_mutex_lock(&the_queue.lock);
    const bool exiting = host_exiting;
    if (!exiting) {
        loading_thread = thread_id();
    }
    pthread_mutex_unlock(&the_queue.lock);
    if (exiting) {
        return false;
    }
    sigset_t host_mask = the_queue.start_mask;
    char name[16] = {};
    const bool named = main_thread_state(&host_mask, name, sizeof name);
    sigset_t own;
    pthread_sigmask(SIG_SETMASK, &host_mask, &own);
    if (named && name[0] != '\0') {
        pthread_setname_np(pthread_self(), name);
    }
    pthread_mutex_lock(&the_queue.lock);
    the_queue.in_capability = true;
    pthread_mutex_unlock(&the_queue.lock);
    pthread_mutex_unlock(&running);
    work(context);
    pthread_mutex_lock(&running);
    pthread_mutex_lock(&the_queue.lock);
    the_queue.in_capability = false;
    loading_thread = 0;
    pthread_cond_broadcast(&loaded);
    const bool orphaned = the_queue.orphaned;
    pthread_mutex_unlock(&the_queue.lock);
    if (named && name[0] != '\0') {
        pthread_setname_np(pthread_self(), "quarrow");
    }
    // In a child that capability code forked on this thread, the thread is all the process has:
    // blocking every signal again would make it one that SIGTERM cannot end.
    if (!orphaned) {
        pthread_sigmask(SIG_SETMASK, &own, nullptr);
    }
    return true;
}

namespace detail {

void watch_host_exit() {
    static bool registered = false;
    if (!registered) {
        registered = true;
        __cxa_atexit(host_begins_exit, nullptr, nullptr);
    }
}

} // namespace detail

} // namespace quarrow::platform
